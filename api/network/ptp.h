// The time-sync master of one local IPv4 address: on the PTP group it sends
// Announce and two-step Sync with Follow_Up, and answers every Delay_Req of
// its link with a Delay_Resp, so the cameras can follow the host's clock.
// It never takes a slave role.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/network/multicast_udp.h"
#include "api/network/ptp_messages.h"

// Delay_Req records waiting for the next Delay_Resp phase, oldest first.  A
// fixed ring: a flood of requests on the link costs no memory and no
// allocation; when full, the oldest record makes room and is counted.
class DelayReqQueue {
public:
    explicit DelayReqQueue(size_t capacity) : records_(capacity) {}

    void push(const DelayReqRecord& record);
    // Calls `visit` for each record, oldest first, then empties the queue.
    template <typename Visit>
    void drain(Visit&& visit) {
        for (; size_ > 0; --size_, head_ = (head_ + 1) % records_.size()) {
            visit(records_[head_]);
        }
        head_ = 0;
    }
    size_t size() const { return size_; }
    uint64_t dropped() const { return dropped_; }

private:
    std::vector<DelayReqRecord> records_;
    size_t head_ = 0;
    size_t size_ = 0;
    uint64_t dropped_ = 0;
};

// The pieces of the master's set-up, as pure functions.
// `max_period` raised to 2 when below.
int8_t PtpLongestPeriod(int8_t max_period);
// The send period after `period`: 500 ms longer, until `max_period` seconds.
std::chrono::milliseconds PtpNextPeriod(std::chrono::milliseconds period, int8_t max_period);
// With no address given: the first host address containing "192.168.100",
// else the last one; empty for an empty list.
std::string PtpChooseLocalIp(const std::vector<std::string>& host_addresses);
// The text after the last '.' read as a decimal number (its last octet for a
// dotted address); 28 without a '.'; 0 when it is no number of int range.
int PtpMasterNumber(const std::string& local_ip);
// The MAC text of the first adapter (in map order) that lists `local_ip`,
// else `fallback`.
std::string PtpMacForAddress(const std::map<std::string, std::vector<std::string>>& adapters,
                             const std::string& local_ip, const std::string& fallback);
// The EUI-64 text of a MAC text: its first six hex digits, FFFE, its next
// six, ':' skipped and the digits' case kept.  A short text leaves zeros.
void PtpClockIdentityFromMac(const std::string& mac, char (&identity)[kPtpClockIdentityTextLength]);

class Ptp {
public:
    static constexpr const char* kGroup = "224.0.1.129";
    static constexpr unsigned kGeneralPort = 32000;
    static constexpr unsigned kEventPort = 31900;
    static constexpr int32_t kDomain = 10;
    static constexpr unsigned kChannelTimeoutMs = 500;
    static constexpr std::chrono::milliseconds kFirstPeriod{500};
    static constexpr std::chrono::milliseconds kPeriodStep{500};
    static constexpr std::chrono::milliseconds kWaitStep{20};
    static constexpr size_t kMaxPendingDelayReq = 256;
    // Used when no adapter lists the local address.
    static constexpr const char* kDefaultMac = "02:5A:51:00:00:01";

    // Sets the master up for `local_ip` (with an empty text: a host address
    // chosen by PtpChooseLocalIp) and starts it when there is an address.
    Ptp(std::string local_ip, int8_t max_period);
    ~Ptp();
    Ptp(const Ptp&) = delete;
    Ptp& operator=(const Ptp&) = delete;

    // Ends the work thread and deletes both channels; returns within a few
    // tens of milliseconds.  A call that finds the master stopped (a second
    // one, or the destructor's after a close) does nothing and logs nothing;
    // only a join that fails writes the Error line.
    void stop();

    // The messages from this master's fields; `buffer` holds at least the
    // message's length.  Sync and Announce read the wall clock.
    void pack_sync(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id) const;
    void pack_follow_up(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id, const PtpTimestamp& t1) const;
    void pack_delay_resp(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id, uint16_t requester_port,
                         uint64_t requester_identity, const PtpTimestamp& t4) const;
    void pack_announce(uint8_t* buffer, uint16_t port_number, uint16_t sequence_id) const;
    static void write_bits32(uint8_t* buffer, int32_t value) { PtpWriteBits32(buffer, value); }

    // The receive path: one datagram of the event (31900) or general (32000)
    // port.  Only Delay_Req of this domain on the event port is acted on.
    void parse_event_buffer(const char* buffer, int length);
    void parse_general_buffer(const char* buffer, int length);

    const std::string& local_ip() const { return local_ip_; }
    int32_t clock_quality() const { return fields_.clock_quality; }
    uint16_t port_number() const { return port_number_; }
    int8_t max_period() const { return fields_.max_period; }
    std::string clock_identity() const { return std::string(fields_.clock_identity, kPtpClockIdentityTextLength); }
    bool running() const { return work_thread_.joinable(); }
    size_t pending_delay_req_count();
    // Requests dropped because the queue was full.
    uint64_t dropped_delay_req_count();

private:
    // Starts both channels, sends the first Announce and starts the work
    // thread.  Called once, by the constructor; on failure nothing is left
    // running.
    bool start();
    using Handler = bool (Ptp::*)(const char*, const char*, int&, void*);
    bool start_channel(std::unique_ptr<MutlicastUdp>& channel, unsigned port, Handler handler);
    bool on_general_msg(const char* ip, const char* data, int& len, void* user);
    bool on_event_msg(const char* ip, const char* data, int& len, void* user);
    void work_thread();
    void send_announce();
    void send_sync_follow();
    void send_resp_delay();

    std::string local_ip_;
    PtpMasterFields fields_;  // domain_, clock_quality_, max_period_, clock_identity_
    uint16_t port_number_ = 0;
    uint16_t announce_seq_id_ = 0;
    uint16_t sync_seq_id_ = 0;
    std::unique_ptr<MutlicastUdp> ptp_general_udp;  // port 32000
    std::unique_ptr<MutlicastUdp> ptp_event_udp;    // port 31900
    std::atomic<bool> stop_work_{false};
    std::thread work_thread_;
    std::mutex req_mutex_;
    DelayReqQueue delay_req_list_{kMaxPendingDelayReq};
};
