/*
 * Carries datagrams between the cameras' UDP sockets and the derived class's OnDatagram, all
 * through one event loop. Start binds and watches the sockets, Receive drains whichever one woke
 * the loop, and replies go out through Send and SendNow. While the loop runs, slots_ and buffer_
 * belong to its thread, so an address change is posted there as a Rebind instead of being applied
 * by the caller. A camera's index in cameras_ is also its index in slots_, and the callbacks rely
 * on that.
 */
#include "emulator/front_udp.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zqemu {

namespace {

// An IPv4 UDP payload is at most 65507 bytes (65535 less 20 of IP header and 8 of UDP header), so
// this holds one whole.
constexpr size_t kMaxDatagram = 65536;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

}  // namespace

UdpFrontEnd::UdpFrontEnd(std::string name, uint16_t port, std::vector<CameraModel*> cameras, LogSink log,
                         bool listen_broadcast)
    : name_(std::move(name)),
      port_(port),
      cameras_(std::move(cameras)),
      log_(std::move(log)),
      listen_broadcast_(listen_broadcast),
      buffer_(kMaxDatagram) {}

// The derived part is already gone here and OnDatagram is pure in this class, so a derived class
// has to call Stop in its own destructor while its loop may still deliver.
UdpFrontEnd::~UdpFrontEnd() { Stop(); }

void UdpFrontEnd::Start() {
    broadcast_allowed_ = InTestNamespace();
    slots_.clear();
    for (size_t i = 0; i < cameras_.size(); ++i) {
        Slot slot;
        slot.ip = cameras_[i]->Ip();
        slot.fd = BindUdp(slot.ip, port_, false, true);
        slot.ifindex = InterfaceIndexOf(slot.ip);
        int fd = slot.fd.Get();
        // The callback keeps the descriptor's number and the camera's index, not a reference to
        // the slot, because the slot is moved into the vector on the next line.
        loop_.Watch(fd, [this, fd, i] { Receive(fd, i); });
        slots_.push_back(std::move(slot));
    }
    if (listen_broadcast_ && broadcast_allowed_ && !cameras_.empty()) {
        broadcast_listener_ = BindUdp(kLimitedBroadcast, port_, true, false);
        int fd = broadcast_listener_.Get();
        loop_.Watch(fd, [this, fd] { Receive(fd, std::nullopt); });
    }
    loop_.Start();
}

void UdpFrontEnd::Stop() {
    // The loop stops first because its callbacks index slots_. Each descriptor is then unwatched
    // before clear() closes it.
    loop_.Stop();
    for (Slot& slot : slots_) {
        loop_.Unwatch(slot.fd.Get());
    }
    slots_.clear();
    loop_.Unwatch(broadcast_listener_.Get());
    broadcast_listener_.Reset();
}

void UdpFrontEnd::OnAddressChanged(CameraModel& camera, uint32_t, uint32_t new_ip) {
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (cameras_[i] == &camera) {
            loop_.Post([this, i, new_ip] { Rebind(i, new_ip); });
        }
    }
}

void UdpFrontEnd::Rebind(size_t camera, uint32_t new_ip) {
    // A task may find no slot for its camera, or one already on this address; neither needs a new
    // socket.
    if (camera >= slots_.size() || slots_[camera].ip == new_ip) {
        return;
    }
    Slot slot;
    try {
        // Binding comes before the old socket is touched, so a failure leaves the camera answering
        // where it did.
        slot.fd = BindUdp(new_ip, port_, false, true);
    } catch (const std::exception& error) {
        Log(name_ + " " + Where(camera) + " keeps its socket: " + error.what());
        return;
    }
    slot.ip = new_ip;
    slot.ifindex = InterfaceIndexOf(new_ip);
    // The old descriptor must leave the loop before the assignment below closes it, as the system
    // may reuse its number.
    loop_.Unwatch(slots_[camera].fd.Get());
    int fd = slot.fd.Get();
    loop_.Watch(fd, [this, fd, camera] { Receive(fd, camera); });
    slots_[camera] = std::move(slot);
    Log(name_ + " " + Where(camera) + " now serves its new address");
}

void UdpFrontEnd::RecordDatagram(size_t camera, const Datagram& datagram, uint16_t port) {
    RecordedDatagram record;
    record.from = datagram.from;
    record.port = port;
    // The bytes are copied because datagram.data points into buffer_, which the next recvmsg
    // overwrites.
    record.bytes.assign(datagram.data, datagram.data + datagram.size);
    record.received = std::chrono::system_clock::now();
    Camera(camera).Record(std::move(record));
}

std::string UdpFrontEnd::Where(size_t camera) const {
    uint32_t ip = camera < slots_.size() ? slots_[camera].ip : cameras_[camera]->Ip();
    return FormatIpv4(ip) + ":" + std::to_string(port_);
}

void UdpFrontEnd::Log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

void UdpFrontEnd::Receive(int fd, std::optional<size_t> camera) {
    for (;;) {
        // The message is rebuilt on each round because recvmsg overwrites its name length, control
        // length and flags.
        sockaddr_in from{};
        iovec io{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
        if (got < 0) {
            return;  // drained (EAGAIN) or a passing error: the next datagram wakes us again
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            continue;  // larger than any request of ours
        }
        Datagram datagram;
        datagram.data = buffer_.data();
        datagram.size = static_cast<size_t>(got);
        datagram.from = from;
        if (camera) {
            OnDatagram(*camera, datagram);
            continue;
        }
        // Zero means the interface is unknown, and on either side it matches everything. With
        // slots on interfaces 2, 3 and 0, a broadcast arriving on 2 reaches the first and third
        // cameras.
        int ifindex = 0;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(header), sizeof(info));
                ifindex = info.ipi_ifindex;
            }
        }
        datagram.broadcast = true;
        // Only the cameras on the segment the broadcast came from hear it.
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].ifindex == 0 || ifindex == 0 || slots_[i].ifindex == ifindex) {
                OnDatagram(i, datagram);
            }
        }
    }
}

void UdpFrontEnd::Send(size_t camera, const sockaddr_in& to, std::vector<uint8_t> bytes, bool broadcast,
                       std::chrono::milliseconds delay, std::optional<uint32_t> from_ip) {
    if (delay.count() <= 0) {
        SendNow(camera, to, bytes, broadcast, from_ip);
        return;
    }
    // The slot is looked up when the timer fires, so a delayed reply leaves from the camera's new
    // address if a Rebind came in between.
    loop_.RunAfter(delay, [this, camera, to, bytes = std::move(bytes), broadcast, from_ip] {
        SendNow(camera, to, bytes, broadcast, from_ip);
    });
}

void UdpFrontEnd::SendNow(size_t camera, const sockaddr_in& to, const std::vector<uint8_t>& bytes, bool broadcast,
                          std::optional<uint32_t> from_ip) {
    if (broadcast && !broadcast_allowed_) {
        Log(name_ + " " + Where(camera) + ": broadcast refused outside a test network namespace");
        return;
    }
    sockaddr_in destination = broadcast ? MakeSockaddr(kLimitedBroadcast, SockaddrPort(to)) : to;
    int fd = slots_[camera].fd.Get();
    UniqueFd own;
    if (from_ip) {
        try {
            // Port 0 lets the system pick the source port, so this datagram does not come from
            // port_. The socket lives until the function returns, after sendto.
            own = BindUdp(*from_ip, 0, false, true);
        } catch (const std::exception& error) {
            Log(name_ + " " + Where(camera) + ": " + error.what());
            return;
        }
        fd = own.Get();
    }
    if (sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
               sizeof(destination)) < 0) {
        Log(name_ + " " + Where(camera) + ": send to " + FormatEndpoint(destination) + " failed, errno=" + ErrnoText());
    }
}

}  // namespace zqemu
