// Discovery: one search thread per local address sends the requests of both
// families and files every reply for 500 ms; the search then takes what was
// filed as the device list.  Searches take turns.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/manager/device_manager.h"
#include "api/manager/discovery_replies.h"
#include "api/manager/gvcp_header.h"
#include "api/manager/zq_globals.h"
#include "api/network/socket_udp.h"

namespace FQAPI {

namespace {

constexpr int kSelectorBoth = 0;
constexpr int kSelectorGvcp = 3956;
constexpr int kSelectorSecond = 8088;
// The window opens in search_thread only after the requests are out, while kSearchWait runs from
// the moment RunSearch has started its threads. A thread can therefore still be receiving when its
// search returns, and the next search joins it first.
constexpr unsigned kReceiveMs = 500;
constexpr auto kSearchWait = std::chrono::milliseconds(500);
constexpr auto kBroadcastRequestGap = std::chrono::milliseconds(30);
constexpr uint8_t kBroadcastAckFlags = kGvcpFlagAckRequired | kGvcpFlagAllowBroadcastAck;

// The fields whose change makes a new search result worth a log line.
bool SameListing(const DeviceInfo& a, const DeviceInfo& b) {
    // local_ip is not compared, so a camera that is merely seen through another adapter causes no
    // new log block.
    return a.handle == b.handle && a.device_type == b.device_type && a.control_port == b.control_port &&
           a.mac == b.mac && a.ip == b.ip && a.camera_id == b.camera_id && a.serial_number == b.serial_number &&
           a.firmware_version == b.firmware_version && a.model_code == b.model_code &&
           a.algorithm_version == b.algorithm_version && a.netmask == b.netmask && a.gateway == b.gateway;
}

// With equal sizes, one walk is enough: if each searched handle is also in `found`, the two key
// sets are the same. For handles {1, 2} against {1, 3} the sizes match, 3 is not found and the
// result is true.
bool ResultChanged(const std::map<uint64_t, DeviceInfo>& found, const std::map<uint64_t, DeviceInfo>& searched) {
    if (found.size() != searched.size()) {
        return true;
    }
    for (const auto& [handle, info] : searched) {
        auto before = found.find(handle);
        if (before == found.end() || !SameListing(before->second, info)) {
            return true;
        }
    }
    return false;
}

// `ip` (dotted, checked by the caller) at `port`; 255.255.255.255 for "".
sockaddr_in Endpoint(const std::string& ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (!ip.empty()) {
        inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    }
    return address;
}

}  // namespace

void DeviceManager::MultiThreadSearch(const std::string& target, int selector, std::string& last_error, bool clear) {
    last_error = kNoErrorText;
    if (LibraryEnded()) {
        last_error = kEndedText;
        return;
    }
    // An aimed search speaks to that address only: a text that is no address
    // must not become a broadcast.
    if (!target.empty() && !IsDottedIpv4(target)) {
        LOG(ERROR) << "search target is not an IPv4 address:" << target;
        return;
    }
    // Two searches at once would empty each other's finds and take the
    // other's half-filed map as their result.
    if (!BeginSearch(target, selector, clear, last_error)) {
        return;
    }
    // Gives the turn back on every way out of RunSearch, an exception included; otherwise
    // search_running_ would stay true and later searches would wait out their deadline. It is
    // declared only after BeginSearch returned true, so a caller without the turn cannot end
    // someone else's.
    struct Turn {
        DeviceManager& manager;
        ~Turn() { manager.EndSearch(); }
    } turn{*this};
    RunSearch(target, selector, clear);
}

// True means the caller holds the turn and owes an EndSearch. False means either that it waited on
// an equal search already running, or that no turn came free before the deadline; only the latter
// sets last_error.
bool DeviceManager::BeginSearch(const std::string& target, int selector, bool clear, std::string& last_error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSearchQueueWaitMs);
    MutexLock lock(search_turn_mutex_);
    if (search_running_ && clear && running_target_ == target && running_selector_ == selector) {
        // Searches run one at a time, so the count begun is the number of the running one. If the
        // third is running, 3 have begun and 2 have ended, and the wait is for 3 ended. Waiting
        // for search_running_ to turn false could miss that moment when a fourth search starts at
        // once.
        const uint64_t awaited = searches_begun_;
        search_turn_cv_.wait_until(lock.native(), deadline,
                                   [&]() REQUIRES(search_turn_mutex_) { return searches_ended_ >= awaited; });
        return false;
    }
    if (!search_turn_cv_.wait_until(lock.native(), deadline,
                                    [&]() REQUIRES(search_turn_mutex_) { return !search_running_; })) {
        last_error = "search not made, the searches before it still run; the list stays as it is";
        LOG(WARNING) << last_error;
        return false;
    }
    // Set under the same lock that saw the flag false, so of several waiters woken together only
    // one takes the turn; the rest find it true and wait on.
    search_running_ = true;
    running_target_ = target;
    running_selector_ = selector;
    ++searches_begun_;
    return true;
}

void DeviceManager::EndSearch() {
    {
        MutexLock lock(search_turn_mutex_);
        search_running_ = false;
        ++searches_ended_;
    }
    // Two kinds of waiter share this condition variable: callers awaiting the result of an equal
    // search and callers queued for a turn. Waking just one could pick the former and leave the
    // queue asleep.
    search_turn_cv_.notify_all();
}

// The caller must hold the turn. Replies reach search_devices_ through FileFound on the search
// threads, and found_devices_ is replaced from it once the wait is over. Without `clear`, records
// of earlier searches stay and are listed again.
void DeviceManager::RunSearch(const std::string& target, int selector, bool clear) {
    if (clear) {
        // Holding the turn does not keep out threads of an earlier search that are still receiving
        // and may be in FileFound; this lock does.
        WriterLock lock(search_mutex_);
        search_devices_.clear();
        search_dropped_ = 0;
    }
    AdapterMacMap macs;
    AdapterAddressMap addresses;
    GetLocalAdapterInfo(macs, addresses);
    {
        MutexLock lock(search_threads_mutex_);
        for (const auto& [local_ip, adapter_value] : addresses) {
            if (local_ip == "127.0.0.1" || local_ip == "0.0.0.0") {
                continue;
            }
            std::thread& slot = search_threads_[local_ip];
            // The search of an earlier call from this address may still be
            // receiving: its socket holds the port.
            JoinThread(slot);
            try {
                // Assigning to a std::thread that is still joinable terminates the process, so the
                // join above has to come first. The thread gets its own copies of the strings, as
                // it can outlive this loop and this call. If one address fails to start, the
                // others are still searched.
                slot = std::thread(&DeviceManager::search_thread, this, local_ip, adapter_value, target, selector);
            } catch (const std::system_error& error) {
                LOG(ERROR) << "start search thread failed, localip:" << local_ip << " " << error.what();
            }
        }
    }
    // search_threads_mutex_ is released by now, so JoinSearchThreads need not sit out this sleep.
    std::this_thread::sleep_for(kSearchWait);
    // The finds are not taken over in this case: found_devices_ keeps the list of the search
    // before.
    if (force_ips_running_.load() > 0) {
        LOG(WARNING) << " is force ip now";
        return;
    }

    WriterLock lock(search_mutex_);
    if (search_dropped_ > 0) {
        LOG(WARNING) << "search kept " << search_devices_.size() << " devices, dropped " << search_dropped_
                     << " replies of further devices";
        search_dropped_ = 0;
    }
    // Compared before the assignment below, after which both maps would be equal and no change
    // could be seen.
    const bool changed = ResultChanged(found_devices_, search_devices_);
    // Copied, not moved: a later search without `clear` builds on search_devices_.
    found_devices_ = search_devices_;
    if (!changed) {
        return;
    }
    // One block per device, for as many as a list can hold.
    std::ostringstream line;
    line << "Find device count " << found_devices_.size();
    size_t written = 0;
    for (auto& [handle, info] : found_devices_) {
        if (written == static_cast<size_t>(kMaxListedDevices)) {
            line << "\n ... and " << found_devices_.size() - written << " more";
            break;
        }
        // The texts are the camera's own: escaped, so no reply can write
        // bytes or lines of its own into the log.
        line << "\n handle: " << handle << "\n cameraid: " << EscapeForLog(info.camera_id)
             << "\n serial_number: " << EscapeForLog(info.serial_number)
             << "\n firmware_ver: " << EscapeForLog(info.firmware_version) << "\n mac: " << EscapeForLog(info.mac)
             << "\n netmask: " << EscapeForLog(info.netmask) << "\n gateway: " << EscapeForLog(info.gateway)
             << "\n localip: " << info.local_ip << "\n info: " << EscapeForLog(info.GetCameraTag(false));
        ++written;
    }
    line << "\n";
    LOG(WARNING) << line.str();
}

void DeviceManager::search_thread(std::string local_ip, std::string adapter_value, std::string target, int selector) {
    auto socket = std::make_shared<SocketUdp>();
    // The socket stays unconnected: a search aimed at one camera gets the
    // GVCP reply from its port 3956 and the second family's from 8088.
    auto set_up = [&](int port) {
        const bool made = socket->InitSock(target, port, 1000);
        int local_port = local_port_;
        // BindSock stands first so that it runs even when InitSock reported failure; with the
        // operands swapped it would be skipped. The sends below put the call first for the same
        // reason.
        return socket->BindSock(local_ip, local_port) && made;
    };
    bool gvcp_ok = true;
    bool second_ok = true;
    if (selector == kSelectorBoth || selector == kSelectorGvcp) {
        gvcp_ok = set_up(kGvcpControlPort);
        const GvcpHeader request = MakeGvcpHeader(kGvcpDiscoveryCmd, 0, kGvcpFlagAckRequired);
        gvcp_ok = socket->Send(reinterpret_cast<const char*>(request.bytes), sizeof(request.bytes)) && gvcp_ok;
        std::this_thread::sleep_for(kBroadcastRequestGap);
        if (target.empty()) {
            GvcpHeader again = MakeGvcpHeader(kGvcpDiscoveryCmd, 0, kGvcpFlagAckRequired);
            // The repeat differs from the first request only in this flags byte, which now also
            // allows a device to acknowledge by broadcast. That can reach this host when the
            // camera's own address lies in another subnet. A camera answering both requests under
            // one handle is still one record.
            again.bytes[1] = kBroadcastAckFlags;
            socket->Send(reinterpret_cast<const char*>(again.bytes), sizeof(again.bytes));
        }
    }
    int default_type = kGvcpDefaultType;
    if (selector == kSelectorBoth || selector == kSelectorSecond) {
        default_type = kSecondFamilyType;
        // With both families selected, the socket set up for GVCP is used again, so replies of
        // both arrive on one local port. Only when there is no socket yet is one made here.
        if (socket->handle() == -1) {
            second_ok = set_up(kSecondControlPort);
        }
        const sockaddr_in to = Endpoint(target, kSecondControlPort);
        second_ok = socket->SendTo(kTrgetRequest, kTrgetRequestSize, &to) && second_ok;
    }
    if (!gvcp_ok && !second_ok) {
        LOG(ERROR) << "udp_client Send param_cmdmsg error, localip:" << local_ip;
        return;
    }
    // Carries the local address and default type to onRecvMessage through the callback's untyped
    // `user` pointer. The text lives in this local string, so the pointer is good only until this
    // function returns.
    std::string context = MakeSearchContext(local_ip, adapter_value, default_type);
    // The socket is not connected, so the system lets every sender's
    // datagrams through: a search aimed at one address takes only that
    // address's (a reply from another camera, late to a search before it,
    // is not part of this one).
    in_addr aimed{};
    const bool aimed_search = !target.empty() && inet_pton(AF_INET, target.c_str(), &aimed) == 1;
    auto on_datagram = [this, aimed_search, aimed](const char* ip, const char* data, int& len, SocketUdp* from,
                                                   void* user) {
        in_addr sender{};
        // Compared as binary addresses, not as text. A dropped datagram gives the same false as a
        // filed one, so receiving goes on alike for both.
        if (aimed_search && ip != nullptr && (inet_pton(AF_INET, ip, &sender) != 1 || sender.s_addr != aimed.s_addr)) {
            return false;
        }
        return onRecvMessage(ip, data, len, from, user);
    };
    socket->StartAsyncRecvCharMsg(kReceiveMs, on_datagram, context.data());
}

// Do not call with search_mutex_ held: a thread being joined may be waiting for it in FileFound.
void DeviceManager::JoinSearchThreads() {
    MutexLock lock(search_threads_mutex_);
    for (auto& entry : search_threads_) {
        JoinThread(entry.second);
    }
}

bool DeviceManager::onRecvMessage(const char* ip, const char* data, int& len, SocketUdp* /*socket*/, void* user) {
    if (ip == nullptr || data == nullptr || user == nullptr || len <= 0) {
        return false;
    }
    std::string local_ip;
    int default_type = 0;
    if (!ParseSearchContext(static_cast<const char*>(user), local_ip, default_type)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const size_t size = static_cast<size_t>(len);
    // Type 0 marks a context made for a force-IP acknowledgement rather than a search; such a
    // reply goes to OnForceIpAck and is never filed as a device.
    if (default_type == 0) {
        return OnForceIpAck(ip, bytes, size, nullptr);
    }
    DeviceInfo info;
    switch (ClassifyDiscoveryReply(bytes, size)) {
        case DiscoveryReplyForm::kGvcpAck:
            if (deal_dev_search_result_gige(data, len, info, local_ip, default_type)) {
                FileFound(info);
            }
            break;
        case DiscoveryReplyForm::kFfReply: {
            // The answer goes out before the reply is parsed, so a sender whose reply is then
            // rejected has been answered too.
            sockaddr_in sender = Endpoint(ip, kFfAnswerPort);
            SocketUdp::SendOnce(reinterpret_cast<const char*>(kFfAnswer), sizeof(kFfAnswer), sender);
            FfReplyResult reply = ParseFfReply(bytes, size, ip, default_type);
            if (!reply.accepted) {
                LOG(WARNING) << "recv info.cameraid: " << EscapeForLog(reply.info.camera_id)
                             << ", recv broadcast response msg:" << reply.drop_text;
                break;
            }
            FileFound(reply.info);
            break;
        }
        case DiscoveryReplyForm::kTextReply:
            if (ParseSecondFamilyReply(bytes, size, local_ip, info)) {
                FileFound(info);
            }
            break;
        case DiscoveryReplyForm::kIgnored:
            break;
    }
    return false;
}

bool DeviceManager::deal_dev_search_result_gige(const char* data, int len, DeviceInfo& info,
                                                const std::string& local_ip, int default_type) {
    if (data == nullptr || len <= 0) {
        return false;
    }
    uint32_t code = 0;
    if (!ParseGvcpDiscoveryAck(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), local_ip, default_type,
                               info, &code)) {
        return false;
    }
    if (IsNewGvcpTypeCode(code) && ZQ_LOG_FIRST_N_AND_EVERY(2, 50)) {
        LOG(WARNING) << " maybe found an new type device, type:" << code;
    }
    return true;
}

// One record per handle, the latest reply replacing the earlier. At kMaxSearchRecords known
// devices are still updated and only new handles are turned away. search_dropped_ counts replies,
// so one such camera answering twice adds 2.
void DeviceManager::FileFound(DeviceInfo& info) {
    WriterLock lock(search_mutex_);
    const auto found = search_devices_.find(info.handle);
    if (found != search_devices_.end()) {
        found->second = std::move(info);
    } else if (search_devices_.size() < kMaxSearchRecords) {
        const uint64_t handle = info.handle;
        search_devices_.emplace(handle, std::move(info));
    } else {
        ++search_dropped_;
    }
}

// The pointer put in `list` is to the manager's own buffer, which the next call rewrites; `copy`
// is filled under the lock and belongs to the caller. With no devices only `count` is set, so it
// must be looked at first.
void DeviceManager::GetDevlist(ZqDeviceInfo** list, int* count, std::vector<ZqDeviceInfo>* copy) {
    if (LibraryEnded()) {
        if (count != nullptr) {
            *count = 0;
        }
        return;
    }
    // Exclusive: the list is written here.
    WriterLock lock(search_mutex_);
    int n = static_cast<int>(found_devices_.size());
    if (n < 1) {
        dev_num_ = 0;
        if (count != nullptr) {
            *count = 0;
        }
        return;
    }
    if (n > kMaxListedDevices) {
        LOG(ERROR) << " not support device num over 100";
        n = kMaxListedDevices;
    }
    // Allocated at full size the first time. As n is capped above, later calls reuse the buffer
    // and pointers handed out earlier keep pointing to it.
    if (n > dev_list_capacity_) {
        dev_list_.reset(new ZqDeviceInfo[kMaxListedDevices]());
        dev_list_capacity_ = kMaxListedDevices;
    }
    // Clears the whole buffer, not just n entries: after a list of 5, a list of 2 leaves entries 2
    // to 4 zeroed instead of showing old cameras.
    std::memset(static_cast<void*>(dev_list_.get()), 0, sizeof(ZqDeviceInfo) * dev_list_capacity_);
    int index = 0;
    for (auto it = found_devices_.begin(); index < n; ++it, ++index) {
        it->second.ToZqDeviceInfo(&dev_list_[index]);
    }
    dev_num_ = n;
    if (count != nullptr) {
        *count = n;
    }
    if (list != nullptr) {
        *list = dev_list_.get();
    }
    if (copy != nullptr) {
        copy->assign(dev_list_.get(), dev_list_.get() + n);
    }
}

std::map<uint64_t, DeviceInfo> DeviceManager::FoundDevices() {
    ReaderLock lock(search_mutex_);
    return found_devices_;
}

void DeviceManager::SetFoundDevices(std::map<uint64_t, DeviceInfo> devices) {
    WriterLock lock(search_mutex_);
    found_devices_ = std::move(devices);
}

}  // namespace FQAPI
