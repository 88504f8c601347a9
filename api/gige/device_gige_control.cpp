// The control channel of FQAPI::DeviceGige: the six register and memory
// accessors over the control socket.
//
// One-wait mode (firmware that does not resend): the request goes out once
// and one reply is awaited; any exchange that ends in anything but full
// success leaves ctrl_need_clean_ set, so the next one first drops what is
// still queued (a late or duplicate acknowledgement).  Retry mode: the
// socket is drained once, then the same bytes (same request id) are sent
// up to N times with short waits until an acknowledgement passes the header
// check; an acknowledgement of an earlier try carries the same id and is
// taken.  The control mutex covers the drain, every send and every wait;
// the checks of the data, the copy and the log lines come after it.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"
#include "api/gige/gvcp_packets.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

constexpr unsigned kOneWaitMs = 2000;
constexpr unsigned kTryMs = 200;
constexpr int kMemTries = 10;
constexpr unsigned kAppCommandTryMs = 10000;
constexpr uint32_t kAppCommandAddr = 0x1002D5F0;  // app_set_cmd_addr: the camera works before it answers

// A negative time-out waits nothing (instead of wrapping to days).
unsigned WaitMs(int timeout_ms) { return timeout_ms > 0 ? static_cast<unsigned>(timeout_ms) : 0u; }

// The two-sensor camera reports its temperatures and its APD voltage as
// fixed point with 7 fraction bits: its two temperature registers and the
// registers of the APD temperature, the APD voltage and the second sensor's
// temperature.
bool IsFixedPoint(int device_type, uint32_t addr) {
    if (!DeviceTypeTraitsOf(device_type).two_sensors) {
        return false;
    }
    static const uint32_t kRegisters[] = {0x10002034,  // TOF_SENSOR_TEMPERATURE_REG
                                          0x10002038,  // TEMPERATURE_REG
                                          g_featureRegMap.at(ZQ_FLOAT_APD_TEMPERATURE),
                                          g_featureRegMap.at(ZQ_FLOAT_APD_VOLTAGE),
                                          g_featureRegMap.at(ZQ_FLOAT_TOF2_TEMPERATURE)};
    return std::find(std::begin(kRegisters), std::end(kRegisters), addr) != std::end(kRegisters);
}

float FixedPoint(uint32_t raw) { return static_cast<float>(raw) * 0.0078125f; }

void StoreRegister(int device_type, uint32_t addr, uint32_t raw, unsigned int& value) {
    value = IsFixedPoint(device_type, addr) ? static_cast<unsigned int>(FixedPoint(raw)) : raw;
}

void StoreRegister(int device_type, uint32_t addr, uint32_t raw, float& value) {
    if (IsFixedPoint(device_type, addr)) {
        value = FixedPoint(raw);
    } else {
        std::memcpy(&value, &raw, sizeof value);
    }
}

}  // namespace

// While the camera is being reconnected, each failure message is written
// only every `every`-th time (20, or 40 for the no-reply and short-reply
// messages), counted per message.  Used where `reconnecting_` is in scope.
#define ZQ_CTRL_WRITE(every) (!reconnecting_.load(std::memory_order_relaxed) || ZQ_LOG_EVERY_N(every))

// What one accessor asks of an exchange, and what came back.
struct DeviceGige::Exchange {
    Exchange(const GvcpRequest& request_in, unsigned one_wait, int try_count, unsigned try_wait, uint8_t* reply_in,
             size_t reply_capacity)
        : request(request_in),
          one_wait_ms(one_wait),
          tries(try_count),
          try_ms(try_wait),
          reply(reply_in),
          capacity(reply_capacity) {}

    const GvcpRequest& request;
    unsigned one_wait_ms;  // one-wait mode: the single wait
    int tries;             // retry mode: at most this many sends ...
    unsigned try_ms;       // ... each awaited this long
    uint8_t* reply;
    size_t capacity;

    bool retry = false;
    size_t size = 0;  // the (last) reply's length; 0 when none came
    GvcpAckCheck check = GvcpAckCheck::kShort;
    GvcpAck ack;
    uint16_t our_status = 0;  // retry mode: the last status of an acknowledgement of this request
};

bool DeviceGige::connect_control(const std::string& ip, const std::string& local_ip) {
    edit_device_info([&](DeviceInfo& record) {
        record.ip = ip;
        record.control_port = 3956;
        record.camera_tag.clear();
        (void)record.GetCameraTag(false);  // built here, so no reader of a published record builds it
    });
    int remote_port = 3956;
    MutexLock lock(ctrl_mutex_);
    ctrl_need_clean_.store(false);
    if (local_ip.empty()) {
        return udp_util_gvcp_.ConnectRemote(ip, remote_port);
    }
    int local_port = 0;
    return udp_util_gvcp_.InitWithBindConn(local_ip, ip, local_port, remote_port, static_cast<int>(kOneWaitMs));
}

void DeviceGige::begin_open_window() {
    unanswered_.store(0);
    lost_at_open_.store(false);
    reconnect_soon_.store(false);
    open_window_.store(true);
}

void DeviceGige::end_open_window(bool reconnect_if_lost) {
    if (reconnect_if_lost && lost_at_open_.load()) {
        reconnect_soon_.store(true);
    }
    open_window_.store(false);
    wake_heartbeat();
}

void DeviceGige::NoteAnswer(bool answered) {
    if (answered) {
        unanswered_.store(0);
        return;
    }
    // A camera that refuses one request answers it; one that answers
    // nothing is gone, and an open does not wait out each of its requests.
    if (open_window_.load() && unanswered_.fetch_add(1) + 1 == kUnansweredAtOpen) {
        lost_at_open_.store(true);
        LOG(ERROR) << Tag() << " no answer to " << kUnansweredAtOpen << " requests in a row, the camera is gone";
    }
}

void DeviceGige::RunExchange(Exchange& x) {
    const char* request = reinterpret_cast<const char*>(x.request.bytes);
    char* reply = reinterpret_cast<char*>(x.reply);
    x.retry = resend_enable_.load();
    if (open_window_.load() && lost_at_open_.load()) {
        return;  // no answer, at once
    }
    if (!x.retry) {
        {
            MutexLock lock(ctrl_mutex_);
            if (ctrl_need_clean_.load()) {
                udp_util_gvcp_.CleanSocketBuff();
            }
            x.size = udp_util_gvcp_.DoRequestInto(request, x.request.size, x.one_wait_ms, reply, x.capacity);
        }
        // Cleared again by the caller once the data checks pass too.
        ctrl_need_clean_.store(true);
        x.check = CheckGvcpAck(x.reply, x.size, x.request.command, x.request.req_id, x.ack);
        NoteAnswer(x.size > 0);
        return;
    }
    bool answered = false;
    {
        MutexLock lock(ctrl_mutex_);
        udp_util_gvcp_.CleanSocketBuff();
        for (int i = 0; i < x.tries; ++i) {
            x.size = udp_util_gvcp_.DoRequestInto(request, x.request.size, x.try_ms, reply, x.capacity);
            answered = answered || x.size > 0;
            x.check = CheckGvcpAck(x.reply, x.size, x.request.command, x.request.req_id, x.ack);
            if (AckIsOurs(x.check)) {
                x.our_status = x.ack.status;
            }
            if (x.check == GvcpAckCheck::kPassed) {
                break;
            }
        }
    }
    NoteAnswer(answered);
}

namespace {

// How the one-wait lines of each accessor word a failed header check.
enum class Shape {
    kNameThenValue,  // head NAME label value
    kValueThenName,  // head value " reg_addr:" NAME
    kValueOnly,      // head value
};

struct HeaderLines {
    Shape shape;
    const char* no_reply;   // then the name; set_reg puts the camera's IP in front
    const char* heads[4];   // under 8 bytes, wrong command, wrong id, failure status
    const char* labels[4];  // kNameThenValue: between the name and the value
};

constexpr HeaderLines kOneWaitLines[] = {
    // get_reg
    {Shape::kNameThenValue,
     "request READREG_CMD timeout, reg_addr: ",
     {"recv READREG_ACK failed, reg_addr:", "recv READREG_ACK failed, reg_addr:", "recv READREG_ACK failed, reg_addr:",
      "recv READREG_ACK failed, reg_addr:"},
     {" recvlen:", " header->acknowledge:", " ackId:", " header->status:"}},
    // set_reg
    {Shape::kNameThenValue,
     " request WRITEREG_CMD timeout, reg_addr:",
     {"recv WRITEREG_ACK failed, reg_addr:", "recv WRITEREG_ACK failed, reg_addr:",
      "recv WRITEREG_ACK failed, reg_addr:", "recv WRITEREG_ACK failed, reg_addr:"},
     {", recvlen:", ", header->acknowledge:", " header->ackId:", ", header->status:"}},
    // set_reg_list
    {Shape::kValueOnly,
     "request WRITEREG_CMD failed",
     {"recv WRITEREG_ACK failed, recvlen:", "recv WRITEREG_ACK failed, header->acknowledge:",
      "recv WRITEREG_ACK failed, header->ackId:", "recv WRITEREG_ACK failed, header->status:"},
     {}},
    // get_mem
    {Shape::kValueThenName,
     "request READMEM_CMD timeout reg_addr:",
     {"recv READMEM_ACK rsp len error, recvlen:", "recv READREG_ACK failed, header->acknowledge:",
      "recv READMEM_ACK reqId error, ackId:", "recv READMEM_ACK rsp header status error, status:"},
     {}},
    // set_mem
    {Shape::kValueThenName,
     "request set_mem timeout reg_addr:",
     {"recv WRITEMEM_ACK rsp len error, recvlen:", "recv WRITEMEM_ACK failed, header->acknowledge:",
      "recv WRITEMEM_ACK reqId error, ackId:", "recv WRITEMEM_ACK rsp header status error, status:"},
     {}},
};

// The retry lines: "<accessor> failed, reg_addr:NAME reqId:ID" and one of these.
constexpr const char* kRetryTails[] = {" recv rsp msg timeout..", " recv rsp cmd not match..",
                                       " recv rsp reqId not match..", " recv rsp status not match.. rsp_code:"};
constexpr const char* kAccessorNames[] = {"get_reg", "set_reg", "set_reg_list", "get_mem", "set_mem"};

}  // namespace

template <DeviceGige::Op op>
void DeviceGige::LogHeaderFailure(const Exchange& x, uint32_t addr_or_pairs) const {
    // Which message: 0 under 8 bytes (or none in retry mode), 1 command, 2 id, 3 status; -1 no reply.
    int message = 0;
    uint32_t value = 0;
    switch (x.check) {
        case GvcpAckCheck::kPassed:
            return;
        case GvcpAckCheck::kShort:
            message = x.size == 0 && !x.retry ? -1 : 0;
            value = static_cast<uint32_t>(x.size);
            break;
        case GvcpAckCheck::kWrongCommand:
            message = 1;
            value = x.ack.command;
            break;
        case GvcpAckCheck::kWrongId:
            message = 2;
            value = x.ack.ack_id;
            break;
        case GvcpAckCheck::kBadStatus:
            message = 3;
            value = x.ack.status;
            break;
    }
    // The list write's lines are always written; the others, while the
    // camera is being reconnected, every 40th (no or short reply) or 20th
    // time, counted per message of this accessor.
    constexpr bool list = op == Op::kSetRegList;
    static std::atomic<uint64_t> hits[2][5];
    if (!list && reconnecting_.load(std::memory_order_relaxed) &&
        CountHit(hits[x.retry ? 1 : 0][message + 1]) % (message <= 0 ? 40 : 20) != 0) {
        return;
    }
    const RegisterName resolved(list ? 0 : addr_or_pairs);
    const char* name = list ? "" : resolved.text();
    if (x.retry) {
        LOG(ERROR) << Tag() << ' ' << kAccessorNames[static_cast<int>(op)]
                   << (list ? " failed, reg_list_size:" : " failed, reg_addr:")
                   << (list ? std::to_string(addr_or_pairs) : std::string(name)) << " reqId:" << x.request.req_id
                   << kRetryTails[message] << (message == 3 ? std::to_string(value) : std::string());
        return;
    }
    const HeaderLines& lines = kOneWaitLines[static_cast<int>(op)];
    std::string text;
    if (message < 0) {
        text = (op == Op::kSetReg ? device_info()->ip : std::string()) + lines.no_reply + name;
    } else if (lines.shape == Shape::kNameThenValue) {
        text = std::string(lines.heads[message]) + name + lines.labels[message] + std::to_string(value);
    } else if (lines.shape == Shape::kValueThenName) {
        text = std::string(lines.heads[message]) + std::to_string(value) + " reg_addr:" + name;
    } else {
        text = std::string(lines.heads[message]) + std::to_string(value);
    }
    if (list) {
        LOG(WARNING) << Tag() << ' ' << text;  // the list write's one-wait lines are warnings
    } else {
        LOG(ERROR) << Tag() << ' ' << text;
    }
}

template <typename T>
bool DeviceGige::get_reg(uint32_t addr, T& value, int timeout_ms) {
    GvcpRequest request;
    BuildReadRegRequest(addr, request);
    uint8_t reply[kGvcpReplyBytes];
    Exchange x{request, kOneWaitMs, std::max(2, timeout_ms / 200), kTryMs, reply, sizeof reply};
    RunExchange(x);
    if (x.check != GvcpAckCheck::kPassed) {
        LogHeaderFailure<Op::kGetReg>(x, addr);
        return false;
    }
    size_t values = 0;
    uint32_t last = 0;
    // A payload length that is no multiple of 4, or claims more than the
    // datagram holds, is the same length failure.
    if (ReadRegAckValues(reply, x.size, x.ack, values, last) != GvcpDataCheck::kPassed) {
        if (ZQ_CTRL_WRITE(20)) {
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << (x.retry ? " packlen not match, rsp_header_len:" : " packlen not match, data_len:")
                       << x.ack.length << " reg_addr : " << name.text();
        }
        return false;
    }
    if (values > 0) {
        StoreRegister(device_type_.load(std::memory_order_relaxed), addr, last, value);
    }
    if (!x.retry) {
        ctrl_need_clean_.store(false);
    }
    return true;
}

template bool DeviceGige::get_reg<unsigned int>(uint32_t, unsigned int&, int);
template bool DeviceGige::get_reg<float>(uint32_t, float&, int);

bool DeviceGige::set_reg(uint32_t addr, uint32_t value, int timeout_ms) {
    GvcpRequest request;
    BuildWriteRegRequest(addr, value, request);
    uint8_t reply[kGvcpReplyBytes];
    const bool several = timeout_ms > static_cast<int>(kTryMs);
    Exchange x{request,
               WaitMs(timeout_ms),
               several ? timeout_ms / static_cast<int>(kTryMs) : 1,
               several ? kTryMs : WaitMs(timeout_ms),
               reply,
               sizeof reply};
    RunExchange(x);
    if (x.check != GvcpAckCheck::kPassed) {
        LogHeaderFailure<Op::kSetReg>(x, addr);
        return false;
    }
    if (!x.retry) {
        ctrl_need_clean_.store(false);
    }
    return true;
}

bool DeviceGige::set_reg_list(std::map<uint32_t, uint32_t> registers) {
    GvcpRequest request;
    if (!BuildWriteRegListRequest(registers, request)) {
        LOG(ERROR) << Tag()
                   << " set_reg_list once set max reg num is 67, but now recv set regsize:" << registers.size();
        return false;
    }
    uint8_t reply[kGvcpReplyBytes];
    Exchange x{request, kOneWaitMs, kMemTries, kTryMs, reply, sizeof reply};
    RunExchange(x);
    if (x.check != GvcpAckCheck::kPassed) {
        LogHeaderFailure<Op::kSetRegList>(x, static_cast<uint32_t>(registers.size()));
        return false;
    }
    if (!x.retry) {
        ctrl_need_clean_.store(false);
    }
    return true;
}

bool DeviceGige::get_mem(uint32_t addr, uint16_t count, void* data, uint16_t& received, bool one_datagram) {
    if (count == 0 || data == nullptr) {
        LOG(ERROR) << Tag() << " get_mem failed, input param illegal";
        return false;
    }
    GvcpRequest request;
    BuildReadMemRequest(addr, count, request);
    // The large blocks come as one datagram of count + 12 bytes, which may be
    // longer than the usual reply buffer; nothing is allocated otherwise.
    const bool whole = one_datagram || IsOneDatagramAddress(addr);
    const size_t capacity = whole ? size_t{count} + kGvcpReadMemAckHead : kGvcpReplyBytes;
    uint8_t small[kGvcpReplyBytes];
    std::vector<uint8_t> large;
    uint8_t* reply = small;
    if (capacity > sizeof small) {
        large.resize(capacity);
        reply = large.data();
    }
    Exchange x{request, kOneWaitMs, kMemTries, kTryMs, reply, capacity};
    RunExchange(x);
    if (x.retry) {
        last_error_code_.store(x.our_status);
    }
    if (x.check != GvcpAckCheck::kPassed) {
        LogHeaderFailure<Op::kGetMem>(x, addr);
        return false;
    }
    const uint8_t* bytes = nullptr;
    const GvcpDataCheck data_check = ReadMemAckData(reply, x.size, x.ack, addr, count, received, bytes);
    if (data_check != GvcpDataCheck::kPassed) {
        if (x.retry) {
            // Always written in retry mode.
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << " get_mem failed, reg_addr:" << name.text() << " reqId:" << request.req_id
                       << " need_datalen:" << count << " recv_datalen:" << received;
        } else if (data_check == GvcpDataCheck::kWrongAddress || data_check == GvcpDataCheck::kTooLong) {
            if (ZQ_CTRL_WRITE(20)) {
                const RegisterName name(addr);
                LOG(ERROR) << Tag() << " recv READMEM_ACK ret_addr error, ret_addr:" << name.text()
                           << " need_datalen:" << count << " recv_datalen:" << received;
            }
        } else if (ZQ_CTRL_WRITE(20)) {
            // The payload length does not fit the datagram: a length failure.
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << " recv READMEM_ACK rsp len error, recvlen:" << x.size << " reg_addr:" << name.text();
        }
        return false;
    }
    std::memcpy(data, bytes, received);
    if (!x.retry) {
        ctrl_need_clean_.store(false);
    }
    return true;
}

bool DeviceGige::set_mem(uint32_t addr, const void* data, uint16_t length) {
    GvcpRequest request;
    if (!BuildWriteMemRequest(addr, data, length, request)) {
        LOG(ERROR) << Tag() << " set_mem failed, input param illegal";
        return false;
    }
    uint8_t reply[kGvcpReplyBytes];
    Exchange x{request, kOneWaitMs,  kMemTries, addr == kAppCommandAddr ? kAppCommandTryMs : kTryMs,
               reply,   sizeof reply};
    RunExchange(x);
    if (x.retry) {
        last_error_code_.store(x.our_status);
    }
    if (x.check != GvcpAckCheck::kPassed) {
        LogHeaderFailure<Op::kSetMem>(x, addr);
        return false;
    }
    uint16_t index = 0;
    const GvcpDataCheck index_check = WriteMemAckIndex(reply, x.size, length, index);
    if (index_check != GvcpDataCheck::kPassed) {
        // Under 12 bytes there is no index: a length failure.
        const bool no_index = index_check == GvcpDataCheck::kShortAck;
        if (ZQ_CTRL_WRITE(20)) {
            std::string what = no_index ? "recv WRITEMEM_ACK rsp len error, recvlen:" + std::to_string(x.size)
                                        : "recv WRITEMEM_ACK error, cntindx:" + std::to_string(index) +
                                              " send data_len:" + std::to_string(length);
            const RegisterName name(addr);
            if (x.retry) {
                LOG(ERROR) << Tag() << " set_mem failed, reg_addr:" << name.text() << " reqId:" << request.req_id
                           << what;
            } else {
                LOG(ERROR) << Tag() << ' ' << what << " reg_addr:" << name.text();
            }
        }
        return false;
    }
    if (!x.retry) {
        ctrl_need_clean_.store(false);
    }
    return true;
}

}  // namespace FQAPI
