// Streams of FQAPI::DeviceGige: the channel set-up, stream start and stop,
// the receive callback, the synchronised fetch and the frame stores' readers.
//
// Slots: 0 amplitude and raw (every stream on a one-channel camera), 1
// depth, 2 colour, 3 algorithm data; slot 4 (dToF) is configured when open
// but never bound.  Each bound slot has a SocketUdp connected to the
// camera's stream port and one GvspAssembly fed by that socket's receive
// thread, or, on the ring path, by the one packet ring thread of every slot
// (the sockets stay bound but keep nothing); all of them share
// `stream_shared_` (the stores and settings).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "api/common/callback_scope.h"
#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/manager/device_types.h"
#include "api/platform/win_firewall.h"

namespace FQAPI {

namespace {

constexpr uint32_t kStartStreamReg = 0x10000000;  // START_STREAM_REG
constexpr uint32_t kRecvPortReg = 0x0D00;         // GVSP_RECV_PORT_REG, + 0x40 per channel
constexpr uint32_t kRecvSizeReg = 0x0D04;         // GVSP_RECV_SIZE_REG
constexpr uint32_t kRecvIpReg = 0x0D18;           // GVSP_RECV_IP_REG
constexpr uint32_t kChannelStride = 0x40;
constexpr int kCameraStreamPort = 3959;
constexpr int kRequestMs = 2000;
constexpr int kStopMs = 1000;
constexpr int kStopReconnectingMs = 50;
constexpr int kBindMs = 1000;
constexpr unsigned kImageRecvMs = 50;
constexpr unsigned kAlgorithmRecvMs = 2000;
constexpr int kLoopPacketSize = 9000;  // the local-loop camera's packet size
constexpr int kIpUdpHeaders = 28;
// The receive threads take datagrams up to a jumbo frame whatever the
// configured size, so a camera that reads back a larger size still arrives
// whole (a smaller buffer would turn its datagrams into failed receives).
constexpr int kMinBufferPacketSize = 9000;

// Whether the last call of each reader got past its device-state checks:
// an outage is logged once.
std::atomic<bool> g_fetchStatePassed{true};
std::atomic<bool> g_imgDataStatePassed{true};
std::atomic<bool> g_imgDataExStatePassed{true};
std::atomic<bool> g_syncFrameLogged{false};
std::atomic<bool> g_noStreamLogged{false};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The one image type a slot carries with these streams on, or 0 when it
// carries several: what its stream names a lost frame by when nothing of the
// frame does.
int SlotImageType(int slot, bool one_channel, const ByImageKind<bool>& on) {
    if (one_channel) {
        int only = 0;
        for (const ImageKind kind : kImageKinds) {
            if (on[kind]) {
                if (only != 0) {
                    return 0;
                }
                only = WireImageType(kind);
            }
        }
        return only;
    }
    switch (slot) {
        case 0:
            if (on[ImageKind::kAmplitude] == on[ImageKind::kRaw]) {
                return 0;
            }
            return WireImageType(on[ImageKind::kAmplitude] ? ImageKind::kAmplitude : ImageKind::kRaw);
        case 1:
            return WireImageType(ImageKind::kDepth);
        case 2:
            return WireImageType(ImageKind::kColour);
        case 3:
            return WireImageType(ImageKind::kAlgorithm);
        default:
            return 0;
    }
}

// The socket receive thread's aim for a slot: each payload packet the
// assembly expects next read straight into its place in the frame.  Shares
// the assembly, as the receive function does.
ReceivePlacement PayloadPlacement(const std::shared_ptr<GvspAssembly>& assembly) {
    ReceivePlacement placement;
    placement.predict = [assembly](ReceivePlace* places, unsigned count) {
        std::array<GvspAssembly::PayloadPlace, GvspAssembly::kMaxPlaces> predicted;
        const unsigned n = assembly->PredictPayloads(predicted.data(), std::min(count, GvspAssembly::kMaxPlaces));
        for (unsigned i = 0; i < n; ++i) {
            places[i] = ReceivePlace{reinterpret_cast<char*>(predicted[i].at), predicted[i].head, predicted[i].room};
        }
        return n;
    };
    placement.take = [assembly](unsigned index, const char* head, int len) {
        return assembly->TakePlacedPayload(index, reinterpret_cast<const uint8_t*>(head), len);
    };
    return placement;
}

// The message of a store that has not received a frame yet.
const char* MissingStoreText(int image_type, bool ex) {
    switch (ImageKindOfWire(image_type).value_or(ImageKind::kDtof)) {
        case ImageKind::kDepth:
            return " start success, but depth stream has not recv complete, depth_ is null";
        case ImageKind::kAmplitude:
            return " start success, but amp stream has not recv complete, amp_ is null";
        case ImageKind::kRaw:
            return " start success, but raw stream has not recv complete, raw_ is null";
        case ImageKind::kColour:
            return " start success, but rgb stream has not recv complete, rgb_ is null";
        case ImageKind::kAlgorithm:
            return ex ? " start success, but algor stream has not recv complete, algordata_ is null"
                      : " start success, but algordata_ stream has not recv complete, algordata_ is null";
        case ImageKind::kDtof:
            break;
    }
    return " start success, but dtof stream has not recv complete, dtofdata_ is null";
}

}  // namespace

// --- Channel set-up -------------------------------------------------------

bool DeviceGige::set_start_param() {
    uint32_t local = 0;
    if (!ParseIpv4(device_info()->local_ip, local)) {
        LOG(ERROR) << Tag() << " set_start_param failed. because get localip failed";
        return false;
    }
    const int packet_size =
        device_info()->local_ip.find("127.0.0.1") != std::string::npos ? kLoopPacketSize : gvsp_packet_size_.load();
    unsigned int read_back = 0;
    std::string ports;
    bool ok = true;
    for (int i = 0; i < 5 && ok; ++i) {
        const int port = stream_ports_[static_cast<size_t>(i)].load();
        if (port <= 0 || !stream_socket_open(i)) {
            continue;
        }
        const uint32_t offset = kChannelStride * static_cast<uint32_t>(i);
        unsigned int value = 0;
        ok = set_reg(kRecvIpReg + offset, local, kRequestMs) && get_reg(kRecvIpReg + offset, value, kRequestMs) &&
             value == local;
        ok = ok && set_reg(kRecvPortReg + offset, static_cast<uint32_t>(port), kRequestMs) &&
             get_reg(kRecvPortReg + offset, value, kRequestMs) && value == static_cast<unsigned int>(port);
        ok = ok && set_reg(kRecvSizeReg + offset, static_cast<uint32_t>(packet_size), kRequestMs) &&
             get_reg(kRecvSizeReg + offset, read_back, kRequestMs);
        ports += " recv_port:" + std::to_string(port);
    }
    if (!ok) {
        LOG(ERROR) << Tag() << " set_start_param failed. because set recv ip or port or recv_size failed";
        return false;
    }
    // A size the receive threads could not take whole would lose every
    // datagram as a failed receive: refuse it here, where it can be said.
    const size_t buffer = stream_buffer_bytes_.load();
    if (buffer != 0 && static_cast<int64_t>(read_back) - kIpUdpHeaders > static_cast<int64_t>(buffer)) {
        LOG(ERROR) << Tag() << " set_start_param failed. because response recv_size:" << read_back
                   << " is larger than the receive buffer:" << buffer;
        return false;
    }
    stream_shared_.real_data_size.store(static_cast<int>(static_cast<int64_t>(read_back) - kIpUdpHeaders));
    LOG(INFO) << Tag() << " set_start_param recv_ip:" << device_info()->local_ip << ports
              << " set recv_size:" << packet_size << " response recv_size:" << read_back;
    if (frame_push_.load() && stream_shared_.callback.load() != nullptr) {
        stream_shared_.part_delivered.store(false);
    }
    return set_h264_param();
}

// --- Sockets --------------------------------------------------------------

int DeviceGige::stream_port(int slot) const {
    return slot >= 0 && slot < 5 ? stream_ports_[static_cast<size_t>(slot)].load() : 0;
}

bool DeviceGige::stream_socket_open(int slot) const {
    if (slot < 0 || slot >= 5) {
        return false;
    }
    MutexLock lock(stream_sockets_mutex_);
    const auto& socket = stream_sockets_[static_cast<size_t>(slot)];
    return socket != nullptr && socket->handle() >= 0;
}

uint32_t DeviceGige::lost_frames(int image_type) const {
    return image_type >= 0 && image_type < kLostFrameCounters
               ? stream_shared_.lost_frames[static_cast<size_t>(image_type)].load()
               : 0;
}

bool DeviceGige::bind_stream_slot(int slot) {
    const size_t index = static_cast<size_t>(slot);
    auto socket = std::make_unique<SocketUdp>();
    int port = stream_ports_[index].load();
    int camera_port = kCameraStreamPort;
    if (!socket->InitWithBindConn(device_info()->local_ip, device_info()->ip, port, camera_port, kBindMs)) {
        return false;
    }
    stream_ports_[index].store(port);
    MutexLock lock(stream_sockets_mutex_);
    stream_sockets_[index] = std::move(socket);
    return true;
}

void DeviceGige::start_stream_socket_threads(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies) {
    MutexLock lock(stream_sockets_mutex_);
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        SocketUdp* socket = stream_sockets_[slot].get();
        if (slots[slot] == 0 || socket == nullptr) {
            continue;
        }
        // The receive function owns the assembly and a lease of this object,
        // so both outlive the thread, whoever ends it.
        std::shared_ptr<GvspAssembly> assembly = assemblies[slot];
        const ThreadLeases::Lease lease = leases_.Take();
        socket->StartSyncRecvCharMsg(
            [assembly, lease](const char* /*ip*/, const char* data, int& len, SocketUdp* /*from*/, void* /*user*/) {
                return assembly->deal_gvsp_data(reinterpret_cast<const uint8_t*>(data), len);
            },
            nullptr, slots[slot], stream_buffer_bytes_.load(), stream_gather_us_.load(),
            stream_scatter_.load() ? PayloadPlacement(assembly) : ReceivePlacement{});
        lease.HeldBy(socket->receive_thread_id());
    }
}

bool DeviceGige::start_stream_ring(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies) {
    PacketRing::Options options;
    options.local_ip = device_info()->local_ip;
    options.remote_ip = device_info()->ip;
    options.remote_port = static_cast<uint16_t>(kCameraStreamPort);
    options.datagram_bytes = stream_buffer_bytes_.load();
    options.packet_bytes = static_cast<size_t>(stream_packet_bytes_.load());
    StreamAssemblies by_channel;  // the ring's channels in slot order
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        if (slots[slot] != 0) {
            by_channel[options.channels.size()] = assemblies[slot];
            options.channels.push_back({static_cast<uint16_t>(stream_ports_[slot].load()), slots[slot]});
        }
    }
    auto ring = std::make_unique<PacketRing>();
    std::string why;
    if (!ring->Open(options, &why)) {
        LOG(WARNING) << Tag() << " stream receive: no packet ring (" << why << ")";
        return false;
    }
    MutexLock lock(stream_sockets_mutex_);
    // A socket whose filter fails only fills its buffer, unread: the ring
    // reads its datagrams either way.
    for (auto& socket : stream_sockets_) {
        if (socket != nullptr) {
            socket->DropEveryDatagram();
        }
    }
    // As a socket's: the ring's receive function owns every slot's assembly
    // and a lease of this object, given back when the thread ends.
    const ThreadLeases::Lease lease = leases_.Take();
    ring->Start([by_channel, lease](int channel, const uint8_t* data, int len) {
        by_channel[static_cast<size_t>(channel)]->deal_gvsp_data(data, len);
    });
    lease.HeldBy(ring->receive_thread_id());
    LOG(INFO) << Tag() << " packet ring " << why;
    stream_ring_ = std::move(ring);
    return true;
}

bool DeviceGige::start_stream_receive(const std::array<unsigned, 5>& slots, const StreamAssemblies& assemblies) {
    const int chosen = stream_receive_override_.load();
    const GvspReceivePath path = chosen >= 0 ? static_cast<GvspReceivePath>(chosen) : GvspReceivePathFromEnvironment();
    const bool ring = path != GvspReceivePath::kSocket && start_stream_ring(slots, assemblies);
    if (!ring && path == GvspReceivePath::kRing) {
        LOG(ERROR) << Tag() << " stream receive: ZQ_GVSP_RECEIVE=ring, but no packet ring could be opened";
        return false;
    }
    if (!ring) {
        start_stream_socket_threads(slots, assemblies);
    }
    LOG(WARNING) << Tag() << " stream receive: " << (ring ? "packet ring" : "sockets") << " ("
                 << GvspReceivePathName(path) << ")";
    return true;
}

bool DeviceGige::stream_ring_active() const {
    MutexLock lock(stream_sockets_mutex_);
    return stream_ring_ != nullptr;
}

void DeviceGige::close_stream_sockets() {
    std::array<std::unique_ptr<SocketUdp>, 5> closing;
    std::unique_ptr<PacketRing> ring;
    {
        MutexLock lock(stream_sockets_mutex_);
        closing.swap(stream_sockets_);
        ring.swap(stream_ring_);
    }
    // Every loop told to end first, then each joined as it goes (a ring or
    // socket closed from its own receive thread leaves that thread to end
    // by itself).
    if (ring != nullptr) {
        ring->Stop();
    }
    for (auto& socket : closing) {
        if (socket != nullptr) {
            socket->CloseSock();
        }
    }
    ring.reset();
    for (auto& socket : closing) {
        socket.reset();
    }
}

void DeviceGige::set_stream_hold(bool hold) {
    MutexLock lock(stream_sockets_mutex_);
    if (stream_ring_ != nullptr) {
        stream_ring_->SetReceiveHold(hold);
    }
    for (auto& socket : stream_sockets_) {
        if (socket != nullptr && socket->handle() >= 0) {
            socket->SetReceiveHold(hold);
        }
    }
}

void DeviceGige::set_new_frame_callback(NewFrameFunc callback, void* owner) {
    stream_shared_.callback_owner.store(owner);
    stream_shared_.callback.store(callback);
    set_new_frame_callback_bound(callback != nullptr);
    // As at open and at a sync-frame write: parts go out one by one while a
    // callback is bound and synchronised frames are off.
    frame_push_.store(callback != nullptr && !sync_frame_.load());
    stream_shared_.frame_push.store(frame_push_.load());
}

// --- Start and stop ---------------------------------------------------------

ZQ_STATE DeviceGige::start_stream() {
    // The receive threads of a stop still being joined end first (a start
    // from inside a callback goes on: one of them may be its own thread).
    WaitForStreamStops();
    if (opened_.load() && stream_started_.load()) {
        // Running (a frame callback of the first frames may ask again while
        // the start that runs waits for them: it must not wait for that start).
        LOG(WARNING) << Tag() << " has start_stream before";
        return ZQ_SUCCESS;
    }
    MutexLock start_lock(stream_start_mutex_);
    if (!opened_.load()) {
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} start_stream " << Tag()
                   << " start_stream failed, not open";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (stream_started_.load()) {
        LOG(WARNING) << Tag() << " has start_stream before";
        return ZQ_SUCCESS;
    }
    update_stream_flags();
    const ByImageKind<bool> on = stream_flags();
    LOG(WARNING) << Tag() << " begin start stream. depth " << on[ImageKind::kDepth] << " amp "
                 << on[ImageKind::kAmplitude] << " rgb " << on[ImageKind::kColour] << " app "
                 << on[ImageKind::kAlgorithm];

    // What the receive threads read, set while none runs.
    close_stream_sockets();
    stream_shared_.device_type = device_type_.load();
    stream_shared_.idle_multiplier = stream_idle_multiplier_;
    stream_shared_.camera_tag = Tag();
    stream_shared_.rgb_enc_type.store(static_cast<int>(rgb_enc_type_.load()));
    stream_shared_.frame_push.store(frame_push_.load());
    stream_shared_.stream_confirmed.store(false);
    stream_shared_.stream_silent.store(false);
    stream_shared_.empty_reads.store(0);
    {
        WinFirewall firewall;
        bool firewall_on = false;
        firewall.IsFirewallOn(firewall_on);
        stream_shared_.firewall_on = firewall_on;
        stream_shared_.user_admin = firewall.IsUserAdmin();
    }
    if (!stream_shared_.trigger_mode) {
        stream_shared_.trigger_mode = [this] {
            unsigned int mode = 0;
            get_one_param(ZQ_INT_TRIGGER_MODE, mode, true);
            return static_cast<int>(mode);
        };
    }
    const int configured =
        device_info()->local_ip.find("127.0.0.1") != std::string::npos ? kLoopPacketSize : gvsp_packet_size_.load();
    stream_buffer_bytes_.store(static_cast<size_t>(std::max(configured, kMinBufferPacketSize) - kIpUdpHeaders));
    stream_packet_bytes_.store(configured);

    // Slots and their receive time-outs.
    std::array<unsigned, 5> slots{};  // 0: not bound
    StreamAssemblies assemblies;      // each bound slot's, given to its receive function
    // This start's assemblies take the stores over from the last one's,
    // whose receive thread may still be ending.
    stream_shared_.NewStart();
    if (stream_channels_ <= 1) {
        slots[0] = on[ImageKind::kDepth] || on[ImageKind::kAmplitude] || on[ImageKind::kRaw] || on[ImageKind::kColour]
                       ? kImageRecvMs
                       : kAlgorithmRecvMs;
    } else {
        slots[0] = on[ImageKind::kAmplitude] || on[ImageKind::kRaw] ? kImageRecvMs : 0;
        slots[1] = on[ImageKind::kDepth] ? kImageRecvMs : 0;
        slots[2] = on[ImageKind::kColour] ? kImageRecvMs : 0;
        slots[3] = on[ImageKind::kAlgorithm] ? kAlgorithmRecvMs : 0;
    }
    for (int slot = 0; slot < 5; ++slot) {
        if (slots[static_cast<size_t>(slot)] == 0) {
            continue;
        }
        assemblies[static_cast<size_t>(slot)] =
            std::make_shared<GvspAssembly>(stream_shared_, SlotImageType(slot, stream_channels_ <= 1, on));
        if (!bind_stream_slot(slot)) {
            // What was bound so far is closed too, so a failed start leaves
            // no socket or receive thread behind.
            close_stream_sockets();
            LOG(ERROR) << "{" << ZQ_E_NETWORK_ERROR << "} start_stream " << Tag() << " InitWithBindConn failed";
            return ZQ_E_NETWORK_ERROR;
        }
    }
    bool receiving = false;
    try {
        receiving = start_stream_receive(slots, assemblies);
    } catch (const std::system_error& error) {
        LOG(ERROR) << Tag() << " stream receive thread not started: " << error.what();
    }
    if (!receiving) {
        close_stream_sockets();
        LOG(ERROR) << "{" << ZQ_E_NETWORK_ERROR << "} start_stream " << Tag() << " no stream receive";
        return ZQ_E_NETWORK_ERROR;
    }

    // A close during the start closes the control channel under it: its
    // requests then fail as the close's doing, not the camera's.
    auto failure = [this] { return force_close_.load() ? ZQ_E_DEVICE_NOT_CONNECTED : ZQ_ERROR; };
    if (!set_start_param()) {
        close_stream_sockets();
        const ZQ_STATE result = failure();
        LOG(ERROR) << "{" << result << "} start_stream " << Tag() << " start stream failed.";
        return result;
    }
    if (before_stream_started_) {
        before_stream_started_();
    }
    // Started before the camera is told: a callback of its first frames may
    // stop or close the device, and that stop must find the stream to end.
    stream_started_.store(true);
    // A close that began before the line above found no stream to stop, so
    // this start ends what it began (the close may have finished already).
    if (force_close_.load()) {
        start_lock.unlock();
        stop_stream();
        LOG(ERROR) << "{" << ZQ_E_DEVICE_NOT_CONNECTED << "} start_stream " << Tag() << " closed during the start";
        return ZQ_E_DEVICE_NOT_CONNECTED;
    }
    if (!set_reg(kStartStreamReg, 1, kRequestMs)) {
        const ZQ_STATE result = failure();
        LOG(ERROR) << "{" << result << "} start_stream " << Tag() << " start stream failed.";
        start_lock.unlock();
        stop_stream();
        return result;
    }
    unsigned int trigger_mode = 0;
    get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, true);
    if (trigger_mode == 0) {
        SleepMs(100);
        ZQ_STATE fetched = get_one_frame(1000);
        for (int tries = 0; fetched == ZQ_E_TIME_OUT; ++tries) {
            if (tries >= frame_wait_retries_) {
                LOG(ERROR) << "{" << ZQ_E_NOT_RECEIVE_STREAM << "} start_stream " << Tag()
                           << " gvcp start success, but not receive any stream, now stream enable:"
                           << " depth:" << on[ImageKind::kDepth] << " amp:" << on[ImageKind::kAmplitude]
                           << " rgb:" << on[ImageKind::kColour] << " raw:" << on[ImageKind::kRaw]
                           << " algor:" << on[ImageKind::kAlgorithm] << " dtof:" << on[ImageKind::kDtof]
                           << " so auto stop stream";
                // Not under the start lock: a receive thread being joined may
                // be in a callback that starts the stream.
                start_lock.unlock();
                stop_stream();
                return ZQ_E_NOT_RECEIVE_STREAM;
            }
            SleepMs(200);
            fetched = get_one_frame(1000);
        }
        if (fetched == ZQ_E_NOT_RECEIVE_STREAM) {
            LOG(ERROR) << "{" << ZQ_E_NOT_RECEIVE_STREAM << "} start_stream " << Tag()
                       << " gvcp start success, but not receive stream data, please enable any stream";
        }
    }
    if (stream_started_.load()) {  // not stopped meanwhile by a callback
        stream_shared_.stream_confirmed.store(true);
    }
    LOG(WARNING) << Tag() << " device start stream success. current trigger_mode:" << trigger_mode;
    return ZQ_SUCCESS;
}

bool DeviceGige::stop_stream() {
    std::array<std::unique_ptr<SocketUdp>, 5> closing;
    std::unique_ptr<PacketRing> ring;
    {
        MutexLock rearm(stream_rearm_mutex_);
        if (!stream_started_.load()) {
            // Stopped already, or being stopped by another thread (a start
            // that a close overtook stops its stream after the close).
            rearm.unlock();
            WaitForStreamStops();
            return true;
        }
        LOG(WARNING) << Tag() << " stop_stream";
        {
            MutexLock lock(stream_stop_mutex_);
            ++stream_stops_;
        }
        stream_started_.store(false);
        stream_shared_.stores.WakeWaiters();  // a fetch waiting for a frame sees the stop now
        {
            MutexLock lock(stream_sockets_mutex_);
            closing.swap(stream_sockets_);
            ring.swap(stream_ring_);
        }
        if (ring != nullptr) {
            ring->Stop();  // the thread ends after the datagram it is in
        }
        for (auto& socket : closing) {
            if (socket != nullptr) {
                socket->CloseSock();  // the loop ends after the datagram it is in
            }
        }
        if (!set_reg(kStartStreamReg, 0, reconnecting_.load() ? kStopReconnectingMs : kStopMs)) {
            LOG(INFO) << "recv stop response failed";
        }
        stream_shared_.stream_confirmed.store(false);
        stream_shared_.stream_silent.store(false);
        if (frame_push_.load() && stream_shared_.callback.load() != nullptr) {
            stream_shared_.part_delivered.store(false);
        }
    }
    // Joined with no lock held: a receive thread may be in a frame callback
    // that stops, closes or starts this device (a thread closed from its own
    // callback is released and ends by itself).
    ring.reset();
    for (auto& socket : closing) {
        socket.reset();
    }
    // The frames of this stream go, unless a start from a callback has begun
    // the next one meanwhile.
    {
        MutexLock rearm(stream_rearm_mutex_);
        if (!stream_started_.load()) {
            clear_buf_data();
        }
    }
    {
        MutexLock lock(stream_stop_mutex_);
        --stream_stops_;
    }
    stream_stops_done_.notify_all();
    WaitForStreamStops();
    LOG(WARNING) << Tag() << " Device stop_stream success";
    return true;
}

void DeviceGige::WaitForStreamStops() {
    if (CallbackScope::Inside()) {
        return;  // the stop being joined may be waiting for this very thread
    }
    MutexLock lock(stream_stop_mutex_);
    stream_stops_done_.wait(lock.native(), [this]() REQUIRES(stream_stop_mutex_) { return stream_stops_ == 0; });
}

// --- Frame stores ------------------------------------------------------------

ZQ_STATE DeviceGige::check_stream_state(std::atomic<bool>& passed) const {
    const bool opened = opened_.load();
    if (opened && stream_started_.load()) {
        passed.store(true);
        return ZQ_SUCCESS;
    }
    if (passed.exchange(false)) {
        LOG(ERROR) << Tag() << (opened ? " device not start" : " device not open");
    }
    return opened ? ZQ_E_FUNCTION_CALL_LOGIC_ERROR : ZQ_E_DEVICE_NOT_CONNECTED;
}

void DeviceGige::clear_buf_data() {
    stream_shared_.stores.ResetAll();
    clear_h264_queue();
    LOG(INFO) << " clear_buf_data when stop...";
}

void DeviceGige::reset_frame_ring(int image_type) {
    if (TImgData* store = stream_shared_.stores.Get(image_type)) {
        store->reset_frame_ring();
    }
}

bool DeviceGige::frame_store_fps(int image_type, float& fps) const {
    const TImgData* store = stream_shared_.stores.Get(image_type);
    if (store == nullptr) {
        return false;
    }
    fps = store->fps();
    return true;
}

bool DeviceGige::get_img_data(uint8_t** data, int& width, int& height, int image_type, unsigned int& pixel_format,
                              unsigned short& payload_type) {
    if (check_stream_state(g_imgDataStatePassed) != ZQ_SUCCESS) {
        return false;
    }
    const std::optional<ImageKind> kind = ImageKindOfWire(image_type);
    if (!kind || *kind == ImageKind::kDtof) {  // dToF frames only through get_img_data_ex
        if (data != nullptr) {
            *data = nullptr;
        }
        return false;
    }
    TImgData* store = stream_shared_.stores.Get(image_type);
    if (store == nullptr) {
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(ERROR) << Tag() << MissingStoreText(image_type, false);
        }
        return false;
    }
    uint8_t* bytes = nullptr;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t format = 0;
    uint16_t payload = 0;
    if (!store->take_latest(&bytes, &w, &h, &format, &payload)) {
        if (data != nullptr) {
            *data = nullptr;
        }
        return false;
    }
    if (data != nullptr) {
        *data = bytes;
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    pixel_format = format;
    payload_type = payload;
    return true;
}

bool DeviceGige::get_img_data_ex(int image_type, Data& out) {
    if (check_stream_state(g_imgDataExStatePassed) != ZQ_SUCCESS) {
        return false;
    }
    if (!ImageKindOfWire(image_type)) {
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(ERROR) << "imgtype= " << image_type;
        }
        return false;
    }
    TImgData* store = stream_shared_.stores.Get(image_type);
    if (store == nullptr) {
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(ERROR) << Tag() << MissingStoreText(image_type, true);
        }
        return false;
    }
    return store->take_latest_img(out);
}

// --- Synchronised fetch --------------------------------------------------------

// What one store's wait took.
struct DeviceGige::StoreTake {
    bool taken = false;
    bool matched = true;  // false when the number fixed before could not be found
    uint64_t sensor_time = 0;
    int32_t multi_machine_flag = 0;
    std::chrono::steady_clock::time_point published_at{};
};

// What the waits of one fetch found, store by store.
struct DeviceGige::FrameFetch {
    int timeout_ms = 0;
    bool sync = false;
    uint32_t frame = 0;  // the number to match: 0 any, then fixed to the first taken
    bool any_store = false;
    int matched_enabled = 0;  // of depth, amplitude and colour
    int image_enabled = 0;
    bool image_taken = false;
    bool other_taken = false;
    int32_t multi_machine = 0;
    // When the next store's wait began: a wait of its own that was woken
    // at once by every frame would have begun when the frame taken before
    // was published (or when the fetch did).  Unset: when it looks first.
    std::chrono::steady_clock::time_point since{};
    // Each matched store's wait limit, once the set wait has read it; -1
    // read when its wait begins.
    ByImageKind<int64_t> limits = UnreadLimits();

    static ByImageKind<int64_t> UnreadLimits() {
        ByImageKind<int64_t> limits;
        for (int64_t& limit : limits) {
            limit = -1;
        }
        return limits;
    }
};

namespace {

// The stores whose frames are taken with one frame number, in the order
// their waits come.
constexpr ImageKind kMatchedKinds[] = {ImageKind::kDepth, ImageKind::kAmplitude, ImageKind::kColour};

// Depth and colour wait a longer share of the time-out than amplitude.
bool LongWait(ImageKind kind) { return kind != ImageKind::kAmplitude; }

}  // namespace

ZQ_STATE DeviceGige::get_one_frame(int timeout_ms) {
    const ZQ_STATE state = check_stream_state(g_fetchStatePassed);
    if (state != ZQ_SUCCESS) {
        return state;
    }
    if (!g_syncFrameLogged.exchange(true)) {
        LOG(WARNING) << Tag() << " is_enable_sync_frame " << sync_frame_.load();
    }
    const ByImageKind<bool> on = stream_flags();
    const bool algorithm_fetchable =
        on[ImageKind::kAlgorithm] && !DeviceTypeTraitsOf(device_type_.load()).algorithm_beside_stream;
    if (!on[ImageKind::kDepth] && !on[ImageKind::kAmplitude] && !on[ImageKind::kColour] && !algorithm_fetchable &&
        !on[ImageKind::kRaw] && !on[ImageKind::kDtof]) {
        if (!g_noStreamLogged.exchange(true)) {
            LOG(WARNING) << Tag() << " not recv stream data, please enable any stream";
        }
        return ZQ_E_NOT_RECEIVE_STREAM;
    }
    if (frame_push_.load()) {
        return WaitForDeliveredPart(timeout_ms);
    }
    FrameFetch fetch;
    fetch.timeout_ms = timeout_ms;
    fetch.sync = sync_frame_.load();
    FetchMatchedImages(fetch, on);
    FetchOtherStream(fetch, algorithm_fetchable, ImageKind::kAlgorithm, false);
    FetchOtherStream(fetch, on[ImageKind::kRaw], ImageKind::kRaw, false);
    FetchOtherStream(fetch, on[ImageKind::kDtof], ImageKind::kDtof, true);
    return FetchResult(fetch);
}

ZQ_STATE DeviceGige::WaitForDeliveredPart(int timeout_ms) {
    // Parts go to the per-part callback: the fetch only sees that one went.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    while (!stream_shared_.part_delivered.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ZQ_E_TIME_OUT;
        }
        SleepMs(1);
    }
    return ZQ_SUCCESS;
}

void DeviceGige::FetchMatchedImages(FrameFetch& fetch, const ByImageKind<bool>& on) {
    // With synchronised frames a failed depth wait leaves the others alone.
    FrameStores& stores = stream_shared_.stores;
    const bool encoded_colour = DecodedColourEncoding(stream_shared_.rgb_enc_type.load());
    WaitForMatchedSet(fetch, on, !encoded_colour);
    const bool depth_taken = FetchImage(fetch, on[ImageKind::kDepth], ImageKind::kDepth);
    if (fetch.sync && !depth_taken) {
        fetch.image_enabled += (on[ImageKind::kAmplitude] ? 1 : 0) + (on[ImageKind::kColour] ? 1 : 0);
        fetch.any_store = fetch.any_store ||
                          (on[ImageKind::kAmplitude] && stores.Get(ImageKind::kAmplitude) != nullptr) ||
                          (on[ImageKind::kColour] && stores.Get(ImageKind::kColour) != nullptr);
        return;
    }
    FetchImage(fetch, on[ImageKind::kAmplitude], ImageKind::kAmplitude);
    if (on[ImageKind::kColour] && encoded_colour) {
        ++fetch.image_enabled;
        const bool got = WaitForDecodedColour();
        fetch.any_store = fetch.any_store || got || stores.Get(ImageKind::kColour) != nullptr;
        fetch.image_taken = fetch.image_taken || got;
        fetch.matched_enabled += got ? 1 : 0;
    } else {
        FetchImage(fetch, on[ImageKind::kColour], ImageKind::kColour);
    }
}

void DeviceGige::WaitForMatchedSet(FrameFetch& fetch, const ByImageKind<bool>& on, bool colour_in_store) {
    // One wake-up for the set, when its last store has a frame, instead of
    // one per store, for at most the shortest of the stores' waits.  The
    // store waits that follow, with limits as they would have had, count
    // from here: they take what is ready and wait (for a number, or for a
    // store the set wait ended without) only as long as they would have.
    FrameStores& stores = stream_shared_.stores;
    uint32_t wanted = 0;
    int in_set = 0;
    int64_t shortest = 0;
    for (const ImageKind kind : kMatchedKinds) {
        TImgData* store = on[kind] && (kind != ImageKind::kColour || colour_in_store) ? stores.Get(kind) : nullptr;
        if (store == nullptr) {
            continue;
        }
        const int64_t limit = StoreWaitLimit(*store, fetch.timeout_ms, LongWait(kind), false);
        fetch.limits[kind] = limit;
        shortest = in_set == 0 ? limit : std::min(shortest, limit);
        wanted |= FrameStores::ReadyBit(kind);
        ++in_set;
    }
    if (in_set < 2) {
        return;
    }
    fetch.since = std::chrono::steady_clock::now();
    stores.signal().WaitForSet(wanted, fetch.since + std::chrono::milliseconds(shortest),
                               [this] { return !stream_started_.load(); });
}

bool DeviceGige::FetchImage(FrameFetch& fetch, bool enabled, ImageKind kind) {
    // Depth, amplitude and colour: enabled ones count for the match.
    if (!enabled) {
        return true;
    }
    ++fetch.image_enabled;
    TImgData* store = stream_shared_.stores.Get(kind);
    if (store == nullptr) {
        return true;
    }
    fetch.any_store = true;
    const bool long_wait = LongWait(kind);
    const int64_t limit =
        fetch.limits[kind] >= 0 ? fetch.limits[kind] : StoreWaitLimit(*store, fetch.timeout_ms, long_wait, false);
    const StoreTake take = WaitForStoreFrame(*store, fetch.frame, limit, long_wait, fetch.since);
    if (fetch.since != std::chrono::steady_clock::time_point{}) {
        fetch.since = std::max(fetch.since, take.published_at);  // published before it was taken, so not ahead
    }
    if (kind == ImageKind::kDepth) {
        fetch.multi_machine = take.multi_machine_flag;
    }
    fetch.image_taken = fetch.image_taken || take.taken;
    fetch.matched_enabled += take.taken && take.matched ? 1 : 0;
    return take.taken;
}

void DeviceGige::FetchOtherStream(FrameFetch& fetch, bool enabled, ImageKind kind, bool no_wait) {
    // Algorithm data, raw and dToF: each its own newest frame, no number to match.
    TImgData* store = enabled ? stream_shared_.stores.Get(kind) : nullptr;
    if (store == nullptr) {
        return;
    }
    fetch.any_store = true;
    uint32_t own = 0;
    const int64_t limit = StoreWaitLimit(*store, fetch.timeout_ms, false, no_wait);
    fetch.other_taken = WaitForStoreFrame(*store, own, limit, false).taken || fetch.other_taken;
}

ZQ_STATE DeviceGige::FetchResult(const FrameFetch& fetch) {
    if (!fetch.any_store) {
        unsigned int trigger_mode = 0;
        get_one_param(ZQ_INT_TRIGGER_MODE, trigger_mode, true);
        if (trigger_mode == 0 && ZQ_LOG_EVERY_N(50)) {
            LOG(WARNING) << Tag() << "[50] not recv stream data, please retry it after";
        }
        SleepMs(50);
        return ZQ_E_TIME_OUT;
    }
    if (!fetch.image_taken && !fetch.other_taken) {
        return ZQ_E_TIME_OUT;
    }
    if (fetch.sync && fetch.image_enabled > 0 && fetch.matched_enabled < fetch.image_enabled) {
        return ZQ_E_FRAME_ID_NOT_MATCH;
    }
    if (fetch.multi_machine != 0) {
        return ZQ_E_FRAME_MULTI_MACHINE;
    }
    return ZQ_SUCCESS;
}

DeviceGige::StoreTake DeviceGige::WaitForStoreFrame(TImgData& store, uint32_t& frame, int64_t limit, bool long_wait,
                                                    std::chrono::steady_clock::time_point since) {
    StoreTake take;
    auto start = since;
    for (;;) {
        // Looked at under the store's lock, which the stop takes to wake
        // this wait: a stop between the look and the wait is not missed.
        auto lock = store.Lock();
        if (!stream_started_.load()) {
            return take;
        }
        // A frame ready with the number (or any, when none is fixed yet) is
        // taken before the clock is read.
        if (TakeStoreEntry(store, frame, false, long_wait, take)) {
            return take;
        }
        const auto now = std::chrono::steady_clock::now();
        if (start == std::chrono::steady_clock::time_point{}) {
            start = now;
        }
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        if (elapsed >= limit - 1 && TakeStoreEntry(store, frame, true, long_wait, take)) {
            return take;
        }
        if (elapsed >= limit) {
            return take;
        }
        // Until a frame is published in this store (or the stream stops),
        // or until the moment a frame number not found gives way to the
        // newest frame, then until the limit.
        const int64_t until = elapsed < limit - 1 ? limit - 1 : limit;
        store.WaitForPublish(lock, start + std::chrono::milliseconds(until));
    }
}

int64_t DeviceGige::StoreWaitLimit(TImgData& store, int timeout_ms, bool long_wait, bool no_wait) {
    // A share of the time-out; once the store has lost a frame, one frame
    // time at its rate (the camera's when it has none yet) and a margin.
    int lost = 0;
    float fps = 0.0f;
    {
        auto lock = store.Lock();
        lost = store.lost_count();
        fps = store.fps();
    }
    int64_t limit = timeout_ms / (long_wait ? 10 : 20);
    if (lost < 0) {
        int rate = static_cast<int>(fps);
        if (rate < 1) {
            unsigned int tof = 0;
            unsigned int rgb = 0;
            get_one_param(ZQ_INT_TOF_FPS, tof, true);
            get_one_param(ZQ_INT_RGB_FPS, rgb, true);
            rate = static_cast<int>(std::min(tof, rgb));
            if (rate < 1) {
                rate = 10;
            }
        }
        limit = 1000 / rate + 50;
    }
    return no_wait ? 0 : limit;
}

bool DeviceGige::TakeStoreEntry(TImgData& store, uint32_t& frame, bool give_way, bool long_wait, StoreTake& take) {
    const TImgData::NumberedEntry found = store.FindNumberedLocked(frame, give_way);
    if (found.index == -1) {
        return false;
    }
    const Data& entry = store.Entry(found.index);
    if (!found.matched) {
        LOG(INFO) << Tag() << " found no matched frame_id:" << frame
                  << " in recv buff, use max_frame_id:" << static_cast<uint32_t>(entry.leader_word24)
                  << " max_index:" << found.index << " is_rgb:" << long_wait;
        take.matched = false;
    } else if (found.index != store.ready_index()) {
        LOG(INFO) << Tag() << " found matched frame_id in recv buff, frameid:" << frame;
    }
    frame = static_cast<uint32_t>(entry.leader_word24);
    take.sensor_time = entry.sensor_time;
    take.multi_machine_flag = entry.multi_machine_flag;
    take.published_at = entry.published_at;
    store.TakeLocked(found.index);
    take.taken = true;
    return true;
}

bool DeviceGige::WaitForDecodedColour() {
    // The newest decoded frame not taken yet, with no number to match.  A
    // frame once taken is not handed out again, so the next one is waited
    // for as long as a store's frame would be.
    std::shared_ptr<const H264Data> decoded;
    if (get_rgb_data(&decoded, true)) {
        return true;
    }
    const TImgData* store = stream_shared_.stores.Get(ImageKind::kColour);
    int rate = store != nullptr ? static_cast<int>(store->fps()) : 0;
    if (rate < 1) {
        unsigned int rgb = 0;
        get_one_param(ZQ_INT_RGB_FPS, rgb, true);
        rate = rgb >= 1 ? static_cast<int>(std::min(rgb, 1000u)) : 10;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 / rate + 50);
    while (stream_started_.load() && std::chrono::steady_clock::now() < deadline) {
        SleepMs(1);
        if (get_rgb_data(&decoded, true)) {
            return true;
        }
    }
    return false;
}

}  // namespace FQAPI
