// Laser scans for the camera's visual location, for FQAPI::DeviceGige: the
// scan's head, then its range values in one datagram or, when the camera
// does not answer that, in 1472-byte pieces, each step answered on UDP 9700.
#include <cstring>
#include <vector>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/laser_packets.h"

namespace FQAPI {

namespace {

// The head and each piece wait up to 1000 ms for their answer; the datagram with all values is
// given 5000 ms before the pieces are tried.
constexpr unsigned kLaserStepMs = 1000;
constexpr unsigned kLaserWholeMs = 5000;

// One line per run of failures: set at load and after each success.
std::atomic<bool> g_laser_log_latch{true};

}  // namespace

// Takes a raw record whose layout ReadLaserScanFields knows, with a pointer to the range values
// inside. Record and values must stay valid for the whole call, which waits for the camera's
// answers. The size argument is not used.
ZQ_STATE DeviceGige::send_laser_info(void* record_pointer, uint64_t /*size*/) {
    auto fail = [this](ZQ_STATE code, const char* text) {
        // exchange returns the former state, so only the first failure after a success is logged,
        // even if several threads fail together. The latch is shared by all devices.
        if (g_laser_log_latch.exchange(false)) {
            LOG(ERROR) << "{" << code << "} send_laser_info " << Tag() << text;
        }
        return code;
    };
    if (!opened_.load()) {
        return fail(ZQ_E_DEVICE_NOT_CONNECTED, " device not open");
    }
    if (record_pointer == nullptr) {
        return fail(ZQ_E_INPUT_ILLEGAL, " input laser data is NULL");
    }
    auto* record = static_cast<uint8_t*>(record_pointer);
    const LaserScanFields fields = ReadLaserScanFields(record);
    int32_t count = 0;
    bool computed = false;
    float computed_count = 0.0f;
    const LaserCountCheck check = LaserValueCount(fields, count, computed, computed_count);
    if (computed) {
        // The count worked out here is written back into the caller's record, before the checks
        // below can refuse the scan, and BuildLaserMessage then works from that record. memcpy is
        // used because a byte offset need not be aligned for a float.
        std::memcpy(record + kLaserCountAt, &computed_count, sizeof computed_count);
    }
    // This and the next refusal log by themselves instead of through fail, so they do not use up
    // the latch.
    if (check == LaserCountCheck::kBadIncrement) {
        LOG(ERROR) << Tag() << " input device laser data error, angle_increment:" << fields.angle_increment;
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (check == LaserCountCheck::kBadCount) {
        if (ZQ_LOG_EVERY_N(50)) {
            LOG(ERROR) << Tag() << "[50] input device laser data error, angle_max:" << fields.angle_max
                       << " angle_min:" << fields.angle_min << " angle_increment:" << fields.angle_increment;
        }
        return ZQ_E_INPUT_ILLEGAL;
    }
    void* values = nullptr;
    std::memcpy(&values, record + kLaserValuesPointerAt, sizeof values);
    if (values == nullptr) {
        return fail(ZQ_E_INPUT_ILLEGAL, " input laser data is NULL");
    }

    // Replies are not matched to requests: one transfer at a time per camera.
    MutexLock lock(laser_mutex_);
    // The socket stays connected between scans. After a failed connection the next call tries
    // again.
    if (!laser_socket_.connected()) {
        int local_port = 0;
        int remote_port = kLaserPort;
        const std::string local_ip = device_info()->local_ip;
        const bool connected = local_ip.empty()
                                   ? laser_socket_.ConnectRemote(device_info()->ip, remote_port)
                                   : laser_socket_.InitWithBindConn(local_ip, device_info()->ip, local_port,
                                                                    remote_port, static_cast<int>(kLaserStepMs));
        if (!connected) {
            return fail(ZQ_E_NETWORK_ERROR, " connect device laser socket error");
        }
    }
    std::vector<uint8_t> message;
    BuildLaserMessage(record, values, count, message);
    // Must come before the first request: a late answer to an earlier scan would otherwise be
    // taken for the answer to this head.
    laser_socket_.CleanSocketBuff();

    char reply[kLaserPieceBytes];
    // Sends one part and waits for its answer. answered separates silence, where no bytes came,
    // from a reply that LaserReplyOk rejects; the code below treats the two differently.
    auto exchange = [&](const uint8_t* bytes, size_t length, unsigned wait_ms, bool& answered) REQUIRES(laser_mutex_) {
        const size_t got =
            laser_socket_.DoRequestInto(reinterpret_cast<const char*>(bytes), length, wait_ms, reply, sizeof reply);
        answered = got != 0;
        return LaserReplyOk(reinterpret_cast<const uint8_t*>(reply), got);
    };
    bool answered = false;
    if (!exchange(message.data(), kLaserHeadBytes, kLaserStepMs, answered)) {
        return fail(ZQ_E_NETWORK_ERROR, answered ? " send laser head response error" : " send laser head error");
    }
    const uint8_t* data = message.data() + kLaserHeadBytes;
    const size_t data_bytes = message.size() - kLaserHeadBytes;
    // Most of the message goes out here in one request, and a good answer ends the transfer.
    if (exchange(data, data_bytes, kLaserWholeMs, answered)) {
        g_laser_log_latch.store(true);
        return ZQ_SUCCESS;
    }
    // Only silence leads on to the pieces. A camera that did answer, but badly, ends the transfer
    // here.
    if (answered) {
        return fail(ZQ_E_NETWORK_ERROR, " send all laser data response error");
    }
    size_t offset = 0;
    // Each piece must be acknowledged before the next is sent. A piece of any size other than 1472
    // bytes counts as the last, which only selects the error text.
    for (const size_t piece : LaserPieceSizes(data_bytes)) {
        const bool last = piece != kLaserPieceBytes;
        if (!exchange(data + offset, piece, kLaserStepMs, answered)) {
            return fail(ZQ_E_NETWORK_ERROR,
                        last ? " send end laser data response error" : " send mid laser data response error");
        }
        offset += piece;
    }
    // Arms the log again, so the next failure is reported.
    g_laser_log_latch.store(true);
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
