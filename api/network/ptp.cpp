/*
 * Drives the master from one work thread, while the receive handlers of two multicast channels
 * bring requests in. The constructor settles address, number and clock identity, then start()
 * opens the channels, sends one Announce and leaves further sending to the thread, which wakes at
 * a growing period. Requests are stamped on arrival and wait in a fixed ring, guarded by
 * req_mutex_ because handlers and work thread both touch it. The sequence ids and fields_ have no
 * lock: fields_ is complete before the channels open, and once the thread runs only it changes the
 * ids.
 */
#include "api/network/ptp.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <system_error>

#include "api/common/common_net.h"
#include "api/common/decimal_reader.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"

namespace {

// The send path's lines, once per this many passes of each call site.
constexpr uint64_t kLogEvery = 1800;
constexpr int kNumberWithoutDot = 28;

}  // namespace

// The write position is derived from head_ and size_. With 256 slots, head_ 0 and size_ 256, a
// push first moves head_ to 1 and size_ to 255, so the new record lands in slot (1 + 255) % 256 =
// 0, the one just given up.
void DelayReqQueue::push(const DelayReqRecord& record) {
    // A queue of capacity zero has no slot, and the modulo below would divide by zero, so the new
    // record itself counts as dropped.
    if (records_.empty()) {
        ++dropped_;
        return;
    }
    if (size_ == records_.size()) {
        head_ = (head_ + 1) % records_.size();
        --size_;
        ++dropped_;
    }
    records_[(head_ + size_) % records_.size()] = record;
    ++size_;
}

int8_t PtpLongestPeriod(int8_t max_period) { return max_period < 2 ? int8_t{2} : max_period; }

// With a limit of 2 s the periods run 500, 1000, 1500, 2000 ms and then stay. The limit is whole
// seconds and the growth starts at 500 ms in steps of 500 ms, so it is met exactly and never
// overshot.
std::chrono::milliseconds PtpNextPeriod(std::chrono::milliseconds period, int8_t max_period) {
    return period < std::chrono::seconds(max_period) ? period + Ptp::kPeriodStep : period;
}

// The list's order decides between several matches, and the text may match at any position in the
// address.
std::string PtpChooseLocalIp(const std::vector<std::string>& host_addresses) {
    for (const std::string& address : host_addresses) {
        if (address.find("192.168.100") != std::string::npos) {
            return address;
        }
    }
    return host_addresses.empty() ? std::string() : host_addresses.back();
}

int PtpMasterNumber(const std::string& local_ip) {
    const size_t dot = local_ip.rfind('.');
    if (dot == std::string::npos) {
        return kNumberWithoutDot;
    }
    const char* text = local_ip.c_str() + dot + 1;
    const FQAPI::DecimalText number = FQAPI::ReadDecimal(text, text + std::strlen(text));
    // The range is tested before the cast to int, so a number that is too large becomes 0 instead
    // of a truncated value.
    if (number.overflow || number.value < INT_MIN || number.value > INT_MAX) {
        return 0;
    }
    return static_cast<int>(number.value);
}

// The map is keyed by MAC text with the adapter's addresses as value, so this is a reverse lookup.
// Addresses are compared as exact text: another spelling of the same address does not match and
// leads to the fallback.
std::string PtpMacForAddress(const std::map<std::string, std::vector<std::string>>& adapters,
                             const std::string& local_ip, const std::string& fallback) {
    for (const auto& adapter : adapters) {
        for (const std::string& address : adapter.second) {
            if (address == local_ip) {
                return adapter.first;
            }
        }
    }
    return fallback;
}

// The fixed middle goes to positions 6 to 9 first, and the digits are placed around it: digits 0
// to 5 keep their index, digits 6 to 11 move up by four. "02:5A:51:00:00:01" becomes
// "025A51FFFE000001". The result has no terminator, so it must be handled with its length.
void PtpClockIdentityFromMac(const std::string& mac, char (&identity)[kPtpClockIdentityTextLength]) {
    // Positions that a short MAC leaves unfilled stay '\0', which PtpClockIdentityBytes later
    // reads as the digit 0.
    std::fill(std::begin(identity), std::end(identity), '\0');
    const char kMiddle[] = {'F', 'F', 'F', 'E'};
    std::copy(std::begin(kMiddle), std::end(kMiddle), identity + 6);
    size_t digit = 0;
    for (char c : mac) {
        if (c == ':') {
            continue;
        }
        // A thirteenth digit would go to index 16, one past the end of the array.
        if (digit == 12) {
            break;
        }
        identity[digit < 6 ? digit : digit + 4] = c;
        ++digit;
    }
}

Ptp::Ptp(std::string local_ip, int8_t max_period) : local_ip_(std::move(local_ip)) {
    fields_.domain = kDomain;
    fields_.max_period = PtpLongestPeriod(max_period);
    // The wire order never depends on it; the line helps read a field log.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    LOG(INFO) << " this pc is small endian";
#else
    LOG(INFO) << " this pc is big endian";
#endif
    if (local_ip_.empty()) {
        std::vector<std::string> host_addresses;
        FQAPI::getLocalIpList(host_addresses);
        local_ip_ = PtpChooseLocalIp(host_addresses);
    }
    // Without an address no channel or thread is created, running() stays false, and stop() finds
    // nothing to join.
    if (local_ip_.empty()) {
        return;
    }
    // The port number keeps the low 16 bits of this number, while the clock quality keeps all of
    // it.
    const int number = PtpMasterNumber(local_ip_);
    fields_.clock_quality = number;
    port_number_ = static_cast<uint16_t>(number);

    FQAPI::AdapterMacMap adapters;
    FQAPI::AdapterAddressMap netmasks;
    FQAPI::GetLocalAdapterInfo(adapters, netmasks);
    // The identity has to be in place before start(), which sends the first Announce from these
    // fields and opens the channels whose handlers read them.
    PtpClockIdentityFromMac(PtpMacForAddress(adapters, local_ip_, kDefaultMac), fields_.clock_identity);

    if (!start()) {
        LOG(WARNING) << " start ptp server failed";
    }
}

// The thread and channels are ended before the counter is read, so the logged figure is the final
// one.
Ptp::~Ptp() {
    stop();
    const uint64_t dropped = dropped_delay_req_count();
    if (dropped > 0) {
        LOG(WARNING) << " ptp " << local_ip_ << " dropped " << dropped << " PTP_DELAY_REQ, queue full";
    }
}

// The callback captures `this`, so a channel must not outlive its Ptp. A channel that fails to
// start stays in `channel`; start() is the one that clears it.
bool Ptp::start_channel(std::unique_ptr<MutlicastUdp>& channel, unsigned port, Handler handler) {
    channel = std::make_unique<MutlicastUdp>(kGroup, local_ip_, port);
    return channel->start([this, handler](const char* ip, const char* data, int& len,
                                          void* user) { return (this->*handler)(ip, data, len, user); },
                          nullptr, kChannelTimeoutMs);
}

// The second channel is tried even when the first has failed, so that the log names each port that
// could not be opened.
bool Ptp::start() {
    const bool general_started = start_channel(ptp_general_udp, kGeneralPort, &Ptp::on_general_msg);
    if (!general_started) {
        LOG(INFO) << "ptp_general_udp bind_port:" << kGeneralPort << " failed";
    }
    const bool event_started = start_channel(ptp_event_udp, kEventPort, &Ptp::on_event_msg);
    if (!event_started) {
        LOG(INFO) << "ptp_event_udp bind_port:" << kEventPort << " failed";
    }
    if (!general_started || !event_started) {
        LOG(ERROR) << " start mutlicast udp failed";
        // Half a master would queue requests that nothing answers.
        ptp_general_udp.reset();
        ptp_event_udp.reset();
        return false;
    }
    // The first Announce goes out before the work thread exists: only one
    // thread at a time touches the sequence ids.
    send_announce();
    // The flag must be cleared before the thread is created, because work_thread() tests it on
    // entry and would leave at once.
    stop_work_.exchange(false);
    // std::thread throws when the system cannot create a thread. The channels are then closed
    // again, although the first Announce may already be out.
    try {
        work_thread_ = std::thread(&Ptp::work_thread, this);
    } catch (const std::system_error& error) {
        LOG(ERROR) << " start mutlicast udp failed " << error.what();
        ptp_general_udp.reset();
        ptp_event_udp.reset();
        return false;
    }
    return true;
}

// The order matters: the work thread uses both channel pointers without a null check, so it is
// joined before they are reset.
void Ptp::stop() {
    // No thread to join: stopped before (a close stops the master, then its
    // destructor does again) or never started; nothing failed.
    if (work_thread_.joinable()) {
        LOG(INFO) << " close work_thread_";
        // The work loop ends only through this flag, so it must be set before the join, which
        // would otherwise wait without end.
        stop_work_.exchange(true);
        try {
            FQAPI::JoinThread(work_thread_);
        } catch (const std::system_error&) {
            LOG(ERROR) << "occur work_thread_ exception when close";
        }
    }
    ptp_general_udp.reset();
    ptp_event_udp.reset();
}

// Waits one period, sends a full phase, lengthens the period and repeats. The steady clock keeps a
// change of the wall clock from stretching or cutting a wait.
void Ptp::work_thread() {
    using Clock = std::chrono::steady_clock;
    if (stop_work_.load()) {
        LOG(WARNING) << "leave work_thread";
        return;
    }
    std::chrono::milliseconds period = kFirstPeriod;
    Clock::time_point mark = Clock::now();
    for (;;) {
        // The wait is cut into slices of at most 20 ms so that a stop is noticed quickly. What is
        // left is recomputed from `mark` after each slice, so inexact sleeps do not add up: with a
        // 1000 ms period, 50 ms after the mark, 950 ms remain.
        for (Clock::duration left = period; left > Clock::duration::zero(); left = mark + period - Clock::now()) {
            if (stop_work_.load()) {
                LOG(INFO) << " work_thread exit...";
                return;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(left, kWaitStep));
        }
        // Taken before the sends, so the time they need counts towards the next period instead of
        // being added to it.
        mark = Clock::now();
        send_announce();
        send_sync_follow();
        send_resp_delay();
        period = PtpNextPeriod(period, fields_.max_period);
        if (stop_work_.load()) {
            LOG(WARNING) << "leave work_thread";
            return;
        }
    }
}

void Ptp::pack_sync(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id) const {
    PtpPackSync(fields_, buffer, port_number, sequence_id, PtpNow());
}

void Ptp::pack_follow_up(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id, const PtpTimestamp& t1) const {
    PtpPackFollowUp(fields_, buffer, port_number, sequence_id, t1);
}

void Ptp::pack_delay_resp(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id, uint16_t requester_port,
                          uint64_t requester_identity, const PtpTimestamp& t4) const {
    PtpPackDelayResp(fields_, buffer, port_number, sequence_id, requester_port, requester_identity, t4);
}

void Ptp::pack_announce(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id) const {
    PtpPackAnnounce(fields_, buffer, port_number, sequence_id, PtpNow());
}

namespace {
// The packers write uint8_t and sendmsg takes char; the bytes themselves are unchanged.
const char* AsChars(const uint8_t* buffer) { return reinterpret_cast<const char*>(buffer); }
}  // namespace

// The sequence id advances even when the send fails, unlike the Sync id, and wraps from 65535 to
// 0.
void Ptp::send_announce() {
    uint8_t buffer[kPtpAnnounceLength];
    pack_announce(buffer, port_number_, announce_seq_id_);
    if (ptp_general_udp->sendmsg(AsChars(buffer), sizeof buffer)) {
        if (ZQ_LOG_EVERY_N(kLogEvery)) {
            LOG(INFO) << "send PTP_ANNOUNCE success, ip address = " << kGroup << " send port = " << kGeneralPort;
        }
    }
    ++announce_seq_id_;
}

void Ptp::send_sync_follow() {
    uint8_t sync[kPtpSyncLength];
    pack_sync(sync, port_number_, sync_seq_id_);
    const bool sync_sent = ptp_event_udp->sendmsg(AsChars(sync), sizeof sync);
    // Read directly after the send returns and before its result is examined, so that t1 lies as
    // close as possible to the departure that the Follow_Up reports.
    const PtpTimestamp t1 = PtpNow();
    if (!sync_sent) {
        return;  // the next phase repeats the sequence id
    }
    uint8_t follow_up[kPtpFollowUpLength];
    // Carries the same sequence id as the Sync, which is how a receiver pairs the two. The id
    // advances only after both were sent, so a failed Follow_Up also makes the next Sync reuse it.
    pack_follow_up(follow_up, port_number_, sync_seq_id_, t1);
    if (!ptp_general_udp->sendmsg(AsChars(follow_up), sizeof follow_up)) {
        return;
    }
    if (ZQ_LOG_EVERY_N(kLogEvery)) {
        LOG(INFO) << "send PTP_SYNC success, t1 time,s=" << t1.seconds << " ,ns=" << t1.na_seconds
                  << "send PTP_FOLLOW_UP success, sync_seq_id_=" << sync_seq_id_;
    }
    ++sync_seq_id_;
}

// The lock is held until the last answer is sent, so a request arriving meanwhile waits to be
// queued; its t4 was taken before that wait. A record leaves the queue even when its answer could
// not be sent, and is not tried again.
void Ptp::send_resp_delay() {
    std::lock_guard<std::mutex> lock(req_mutex_);
    delay_req_list_.drain([this](const DelayReqRecord& record) {
        uint8_t buffer[kPtpDelayRespLength];
        // The sequence id is the request's own, not a counter of this master, so that the
        // requester can match the answer.
        pack_delay_resp(buffer, port_number_, record.sync_seq_id, record.req_id, record.req_identify, record.t4);
        // Answered from the event port, as the cameras expect.
        if (ptp_event_udp->sendmsg(AsChars(buffer), sizeof buffer)) {
            if (ZQ_LOG_EVERY_N(kLogEvery)) {
                LOG(INFO) << " send PTP_DELAY_RESP req_id=" << record.req_id
                          << " resp.sync_seq_id=" << record.sync_seq_id << " send t4 time,s =" << record.t4.seconds
                          << ",ns=" << record.t4.na_seconds;
            }
        }
    });
}

bool Ptp::on_general_msg(const char* /*ip*/, const char* data, int& len, void* /*user*/) {
    parse_general_buffer(data, len);
    return true;
}

bool Ptp::on_event_msg(const char* /*ip*/, const char* data, int& len, void* /*user*/) {
    parse_event_buffer(data, len);
    return true;
}

// The master's own Sync, if looped back to this port, is turned away here by its message type.
void Ptp::parse_event_buffer(const char* buffer, int length) {
    DelayReqRecord record;
    if (!PtpParseDelayReq(buffer, length, fields_.domain, &record)) {
        return;  // another domain, or not a Delay_Req
    }
    // Stamped before logging and before the lock, because any delay here would falsify the arrival
    // time sent back to the camera.
    record.t4 = PtpNow();
    if (ZQ_LOG_EVERY_N(kLogEvery)) {
        LOG(INFO) << "receive PTP_DELAY_REQ req device id=" << record.req_id
                  << " req device identify=" << record.req_identify << " t4 seconds = " << record.t4.seconds
                  << " t4.na_seconds" << record.t4.na_seconds;
    }
    std::lock_guard<std::mutex> lock(req_mutex_);
    delay_req_list_.push(record);
}

// A master acts on nothing that reaches the general port: Announce,
// Follow_Up and Delay_Resp of other masters, and its own looped back.
void Ptp::parse_general_buffer(const char* /*buffer*/, int /*length*/) {}

size_t Ptp::pending_delay_req_count() {
    std::lock_guard<std::mutex> lock(req_mutex_);
    return delay_req_list_.size();
}

uint64_t Ptp::dropped_delay_req_count() {
    std::lock_guard<std::mutex> lock(req_mutex_);
    return delay_req_list_.dropped();
}
