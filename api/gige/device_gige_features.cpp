// Features of FQAPI::DeviceGige: one feature read and written through its
// register (with the parameter cache beside it), the device-layer options,
// the values the heartbeat keeps, and the register, sensor-register and
// custom-memory access that answers with result codes.
//
// The cache's guard is held for the cache access alone, never across a
// camera request: a feature write is a write, a save and a read-back, three
// requests other threads may come between.
#include <chrono>
#include <optional>
#include <thread>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"

namespace FQAPI {

namespace {

constexpr int kRequestMs = 2000;
constexpr int kHeartbeatMs = 400;
constexpr uint32_t kHeartTimeReg = 0x0938;      // HEART_TIME_REG
constexpr uint32_t kSaveParamReg = 0x10000014;  // ZQ_CMD_SAVE_PARAM
constexpr uint32_t kRestartReg = 0x10000008;    // ZQ_CMD_RESTART_DEVICE
constexpr uint32_t kAvoidIoResultReg = 0x1000701C;
constexpr uint32_t kObstacleModeReg = 0x10000070;
constexpr uint32_t kSensorSelectReg = 0x10000048;  // SENSOR_TYPE_REG
constexpr uint32_t kSensorAddrReg = 0x1000004C;    // USER_SENSOR_ADDR_REG
constexpr uint32_t kSensorValueReg = 0x10000050;   // USER_SENSOR_REG_VAL_REG
constexpr uint32_t kSdkDataArea = 0x1000B178;      // SDK_DATA_ADDR
constexpr uint32_t kUserDataArea = 0x1005C000;     // USER_DATA_ADDR
constexpr uint64_t kCustomAreaSize = 0x20000;
constexpr uint32_t kPiece = 1472;
constexpr float kNoValue = -999.999f;
constexpr float kNoFps = 0.00001f;
// The GVSP packet sizes the stream can use (IP and UDP headers included):
// from the size every IPv4 host takes to the largest IPv4 packet.
constexpr unsigned int kMinGvspPacketSize = 576;
constexpr unsigned int kMaxGvspPacketSize = 65535;

// The not-open line of enabled_capability is written once until a call on
// an open device (of any camera) arms it again.
std::atomic<bool> g_not_open_line_armed{true};

// See DeviceGige::params_writes.
std::atomic<uint64_t> g_params_writes{0};

}  // namespace

uint64_t DeviceGige::params_writes() { return g_params_writes.load(std::memory_order_acquire); }

DeviceGige::ParamsWriteGuard::~ParamsWriteGuard() {
    g_params_writes.fetch_add(1, std::memory_order_release);
    lock_.WriteUnlock();
}

bool DeviceGige::cached_param(int id, unsigned int& value) const {
    ZQ_ReadGuard guard(params_lock_);
    auto entry = params_.find(id);
    if (entry == params_.end()) {
        return false;
    }
    value = entry->second;
    return true;
}

bool DeviceGige::get_one_param(int id, unsigned int& value, bool from_cache) {
    if (from_cache && param_in_cache(id)) {
        return cached_param(id, value);
    }
    return read_one_param(id, value) == ParamRead::kRead;
}

DeviceGige::ParamRead DeviceGige::read_one_param(int id, unsigned int& value) {
    // The three features param_in_cache leaves out.
    if (id == ZQ_INT_HEART_TIME) {
        // A camera that does not answer is not reported as holding the
        // period read before.
        unsigned int heart = 0;
        if (!get_reg<unsigned int>(kHeartTimeReg, heart, kHeartbeatMs)) {
            return ParamRead::kUnanswered;
        }
        heart_time_ms_.store(heart);
        value = heart;
        return ParamRead::kRead;
    }
    if (id == ZQ_INT_GVSP_PACKET_SIZE) {
        value = static_cast<unsigned int>(gvsp_packet_size_.load());
        return ParamRead::kRead;
    }
    // The library's own switch: no register holds it.
    if (id == ZQ_BOOL_ENABLE_AUTO_RECONNECT) {
        value = auto_reconnect_.load() ? 1u : 0u;
        return ParamRead::kRead;
    }
    const bool found = cached_param(id, value);
    uint32_t addr = 0;
    if (!FeatureRegister(id, addr)) {
        LOG(ERROR) << Tag() << " get_one_param failed, not find this type:" << id;
        return found ? ParamRead::kRead : ParamRead::kNotHad;
    }
    unsigned int read = 0;
    const bool answered = get_reg<unsigned int>(addr, read, kRequestMs);
    if (!found) {
        return ParamRead::kNotHad;
    }
    if (!answered) {
        return ParamRead::kUnanswered;
    }
    if (read != value) {
        value = read;
        ParamsWriteGuard guard(params_lock_);
        params_[id] = read;
    }
    return ParamRead::kRead;
}

bool DeviceGige::enabled_capability(int id, unsigned int value) {
    if (!opened_.load()) {
        if (g_not_open_line_armed.exchange(false)) {
            LOG(ERROR) << "enabled_capability " << device_info()->ip << " enabled_capability error, device not open";
        }
        return false;
    }
    g_not_open_line_armed.store(true);

    if (id == ZQ_INT_HEART_TIME) {
        LOG(WARNING) << Tag() << " old heart time:" << heart_time_ms_.load() << " set to new time:" << value;
        return set_reg(kHeartTimeReg, value, kHeartbeatMs);
    }
    if (id == ZQ_INT_GVSP_PACKET_SIZE) {
        if (value < kMinGvspPacketSize || value > kMaxGvspPacketSize) {
            LOG(ERROR) << Tag() << " gvsp packet size:" << value << " out of range [" << kMinGvspPacketSize << ", "
                       << kMaxGvspPacketSize << "]";
            return false;
        }
        LOG(WARNING) << Tag() << " old gvsp packet size:" << gvsp_packet_size_.load() << " set to new size:" << value;
        gvsp_packet_size_.store(static_cast<int32_t>(value));
        return true;
    }
    if (id == ZQ_BOOL_ENABLE_AUTO_RECONNECT) {
        LOG(WARNING) << Tag() << " old reconnect enable status:" << auto_reconnect_.load()
                     << " set to new status:" << value;
        auto_reconnect_.store(value != 0);
        return true;
    }
    uint32_t addr = 0;
    if (!FeatureRegister(id, addr)) {
        const FeatureName feature(id);
        LOG(ERROR) << Tag() << " enabled_capability failed, not find this type:" << feature.text()
                   << " value:" << value;
        return false;
    }
    if (id == ZQ_CMD_RESTART_DEVICE || id == ZQ_STRING_FIRMWARE_NAME || id == ZQ_CMD_RESET_PARAM) {
        bool ok = set_reg(addr, value, kRequestMs);
        if (id == ZQ_STRING_FIRMWARE_NAME) {
            ok = set_reg(kRestartReg, 1, kRequestMs) && ok;
        }
        if (ok && id == ZQ_CMD_RESET_PARAM) {
            close();  // the camera restarts with its defaults
        }
        return ok;
    }
    if (!FeatureAlwaysWritten(id)) {
        unsigned int cached = 0;
        {
            ParamsWriteGuard guard(params_lock_);  // a missing entry is made, as 0
            cached = params_[id];
        }
        if (cached == value) {
            const FeatureName feature(id);
            LOG(INFO) << Tag() << " params_[" << feature.text() << "] equal value, value:" << value;
            return true;
        }
    }

    // Write, save, read back.
    if (!set_reg(addr, value, kRequestMs)) {
        return false;
    }
    bool ok = true;
    if (FeatureIsSaved(id)) {
        ok = set_reg(kSaveParamReg, 1, kRequestMs) && ok;
    }
    if (FeatureIsReadBack(id)) {
        unsigned int back = 0;
        ok = get_reg<unsigned int>(addr, back, kRequestMs) && ok;
        if (back != value) {
            LOG(ERROR) << " get new register value:" << back << " not same as set value:" << value;
            return false;
        }
    }
    if (id == ZQ_INT_2D_ENCODE_TYPE) {
        LOG(INFO) << Tag() << " set enctype, before rgb_enc_type:" << rgb_enc_type_.load()
                  << " after dev_enc_type:" << value;
        rgb_enc_type_.store(value);
        stream_shared_.rgb_enc_type.store(static_cast<int>(value));
        edit_device_info([value](DeviceInfo& record) { record.rgb_enc_type = value; });
    }
    if (!ok) {
        return false;
    }

    if (!IsCommandFeature(id)) {
        ParamsWriteGuard guard(params_lock_);
        params_[id] = value;
    }
    const int image_type = StreamEnableImageType(id);
    if (value == 0 && image_type != 0) {
        reset_frame_ring(image_type);
    }
    if (FeatureChangesGeometry(id)) {
        // The camera needs a moment before it reports the new sizes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ImageSizeInfo sizes;
        ok = get_image_size_info(sizes, false) && ok;
    }
    if (FeatureChangesCalibration(id)) {
        LOG(INFO) << "update intr and extr";
        ok = read_first_sensor_calibration() && ok;
    }
    update_stream_flags();
    if (id == ZQ_BOOL_ENABLE_SYNC_FRAME) {
        sync_frame_.store(value != 0);
        if (value != 0) {
            frame_push_.store(false);
        } else if (new_frame_bound_.load()) {
            frame_push_.store(true);
        }
        stream_shared_.frame_push.store(frame_push_.load());
        LOG(WARNING) << Tag() << " enable sync frame:" << sync_frame_.load()
                     << " enable callback:" << frame_push_.load();
    }
    return ok;
}

bool DeviceGige::set_param_list(const std::map<int, unsigned int>& params) {
    ParamsWriteGuard guard(params_lock_);
    for (const auto& param : params) {
        params_[param.first] = param.second;
    }
    return true;
}

void DeviceGige::update_stream_flags() {
    static constexpr int kStreamIds[] = {ZQ_BOOL_ENABLE_2D_STREAM, ZQ_BOOL_ENABLE_3D_DEPTH_STREAM,
                                         ZQ_BOOL_ENABLE_3D_AMP_STREAM, ZQ_BOOL_ENABLE_GRAY_DATA,
                                         ZQ_BOOL_ENABLE_DTOF_STREAM};
    // The lookups make missing entries (as 0), so the writer side.
    ParamsWriteGuard guard(params_lock_);
    for (const int id : kStreamIds) {
        if (const std::optional<ImageKind> kind = ImageKindOfWire(StreamEnableImageType(id))) {
            stream_enable_[*kind].store(params_[id] != 0);
        }
    }
    // The algorithm output streams while a mode is set.
    stream_enable_[ImageKind::kAlgorithm].store(params_[ZQ_INT_ALGORITHM_MODE] != 0);
}

ByImageKind<bool> DeviceGige::stream_flags() const {
    ByImageKind<bool> flags;
    for (const ImageKind kind : kImageKinds) {
        flags[kind] = stream_enable_[kind].load();
    }
    return flags;
}

float DeviceGige::get_float_value(int id) {
    if (!opened_.load()) {
        return kNoValue;
    }
    switch (id) {
        case ZQ_FLOAT_DEVICE_TEMPERATURE:
            return device_temperature_.load();
        case ZQ_FLOAT_SENSOR_TEMPERATURE:
            return sensor_temperature_.load();
        case ZQ_FLOAT_APD_TEMPERATURE:
            return apd_temperature_.load();
        case ZQ_FLOAT_APD_VOLTAGE:
            return apd_voltage_.load();
        case ZQ_FLOAT_TOF2_TEMPERATURE:
            return tof2_temperature_.load();
        default: {
            const FeatureName feature(id);
            LOG(ERROR) << Tag() << " not support this cmd, get_float_value fialed! cmdtype:" << feature.text();
            return kNoValue;
        }
    }
}

float DeviceGige::get_fps(int image_type) {
    if (!opened_.load() || !stream_started_.load()) {
        return kNoFps;
    }
    const std::optional<ImageKind> kind = ImageKindOfWire(image_type);
    if (!kind || *kind == ImageKind::kAlgorithm) {  // the algorithm output has no rate of its own
        LOG(ERROR) << Tag() << " not support this imgtype, get_fps fialed! fpstype:" << image_type;
        return kNoFps;
    }
    float fps = kNoFps;
    return frame_store_fps(image_type, fps) ? fps : kNoFps;
}

ZQ_STATE DeviceGige::operate_register(const uint32_t& addr, uint32_t& value, bool read) {
    if (reconnecting_.load()) {
        if (ZQ_LOG_EVERY_N(100)) {
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << " is reconnecting when reg_addr:" << name.text();
        }
        return ZQ_E_RECONNECTING;
    }
    if ((addr == kAvoidIoResultReg || addr == kObstacleModeReg) && !flags_.avoid_io_result) {
        return ZQ_E_DEVICE_NEED_UPDATE;
    }
    if (!read) {
        return set_reg(addr, value, kRequestMs) ? ZQ_SUCCESS : ZQ_E_NETWORK_ERROR;
    }
    unsigned int read_value = value;  // an answer without a value leaves the caller's
    if (!get_reg<unsigned int>(addr, read_value, kRequestMs)) {
        if (ZQ_LOG_EVERY_N(10)) {
            const RegisterName name(addr);
            LOG(ERROR) << Tag() << " 10 get register from dev failed, reg_addr:" << name.text();
        }
        return ZQ_E_NETWORK_ERROR;
    }
    value = read_value;
    return ZQ_SUCCESS;
}

bool DeviceGige::oper_custom_reg(int rgb_or_tof, int write_or_read, uint32_t& addr, uint32_t& value) {
    if (rgb_or_tof != 0 && rgb_or_tof != 1) {
        LOG(ERROR) << Tag() << " input param illegal, rgb_or_tof:" << rgb_or_tof;
        return false;
    }
    if (write_or_read != 0 && write_or_read != 1) {
        LOG(ERROR) << Tag() << " input param illegal, write_or_read:" << write_or_read;
        return false;
    }
    // The sensor choice and address stay put until the value is read.
    MutexLock lock(sensor_reg_mutex_);
    std::map<uint32_t, uint32_t> registers = {{kSensorSelectReg, static_cast<uint32_t>(rgb_or_tof)},
                                              {kSensorAddrReg, addr}};
    if (write_or_read == 1) {
        registers[kSensorValueReg] = value;
    }
    if (!set_reg_list(std::move(registers))) {
        return false;
    }
    if (write_or_read == 1) {
        return true;
    }
    // An answer without a value leaves the caller's, as get_reg does.
    unsigned int read_value = value;
    if (!get_reg<unsigned int>(kSensorValueReg, read_value, kRequestMs)) {
        return false;
    }
    value = read_value;
    return true;
}

std::shared_ptr<const DeviceInfo> DeviceGige::device_info() const {
    MutexLock lock(info_mutex_);
    return info_;
}

uint64_t DeviceGige::device_handle() const {
    MutexLock lock(info_mutex_);
    return info_->handle;
}

bool DeviceGige::custom_mem_arguments(int write_or_read, bool has_data, uint32_t offset, uint32_t size) const {
    if (write_or_read != 0 && write_or_read != 1) {
        LOG(ERROR) << Tag() << " input param illegal, write_or_read:" << write_or_read;
        return false;
    }
    const bool write = write_or_read == 1;
    if (!has_data || offset > kCustomAreaSize) {
        LOG(ERROR) << Tag() << " input param illegal, input param data is NULL or start_addr illegal";
        return false;
    }
    // In 64 bits, so no offset and size can wrap round the bound; a read is
    // bounded like a write, so a huge size allocates nothing.
    const uint64_t end = uint64_t{offset} + size;
    if (write && (size == 0 || end > kCustomAreaSize)) {
        LOG(ERROR) << Tag() << " input param illegal, write data_size or start_addr illegal";
        return false;
    }
    if (!write && end > kCustomAreaSize) {
        LOG(ERROR) << Tag() << " input param illegal, read data_size or start_addr illegal";
        return false;
    }
    return true;
}

bool DeviceGige::read_custom_pieces(uint32_t base, uint8_t* bytes, uint32_t size) {
    const uint32_t pieces = size / kPiece;
    const uint32_t rest = size % kPiece;
    bool all = true;
    for (uint32_t i = 0; i < pieces; ++i) {
        uint16_t received = 0;
        all = get_mem(base + kPiece * i, static_cast<uint16_t>(kPiece), bytes + uint64_t{kPiece} * i, received, true) &&
              received == kPiece && all;
    }
    if (all && rest != 0) {
        // One datagram: a remainder of more than 1460 bytes does not fit the
        // usual 1472-byte reply.
        uint16_t received = 0;
        all = get_mem(base + kPiece * pieces, static_cast<uint16_t>(rest), bytes + uint64_t{kPiece} * pieces, received,
                      true) &&
              received == rest;
    }
    if (!all) {
        LOG(ERROR) << Tag() << " get_mem custom_addr failed";
    }
    return all;
}

bool DeviceGige::oper_custom_mem(int write_or_read, uint32_t offset, unsigned char** data, uint32_t& size,
                                 bool user_data) {
    const bool write = write_or_read == 1;
    // A write also needs the caller's bytes behind the pointer.
    if (!custom_mem_arguments(write_or_read, data != nullptr && (!write || *data != nullptr), offset, size)) {
        return false;
    }
    const uint32_t base = (user_data ? kUserDataArea : kSdkDataArea) + offset;
    if (write) {
        const uint32_t pieces = size / kPiece;
        const uint32_t rest = size % kPiece;
        const unsigned char* bytes = *data;
        bool all = true;
        for (uint32_t i = 0; i < pieces; ++i) {
            all = set_mem(base + kPiece * i, bytes + uint64_t{kPiece} * i, static_cast<uint16_t>(kPiece)) && all;
        }
        if (all && rest != 0) {
            all = set_mem(base + kPiece * pieces, bytes + uint64_t{kPiece} * pieces, static_cast<uint16_t>(rest));
        }
        if (!all) {
            LOG(ERROR) << Tag() << " set_mem custom_addr failed";
        }
        return all;
    }

    // Filled while no lock is held, then handed out: the buffer an earlier
    // read handed out stays whole until this one replaces it.  At least one
    // byte, so even an empty read hands out a real address.
    auto buffer = std::make_shared<std::vector<uint8_t>>(size == 0 ? 1 : size, 0);
    if (!read_custom_pieces(base, buffer->data(), size)) {
        return false;
    }
    const int area = user_data ? 1 : 0;
    MutexLock lock(custom_mem_mutex_[area]);
    custom_read_buffer_[area] = buffer;
    *data = buffer->data();
    return true;
}

bool DeviceGige::read_custom_mem(uint32_t offset, uint8_t* out, uint32_t size, bool user_data) {
    if (!custom_mem_arguments(0, out != nullptr, offset, size)) {
        return false;
    }
    // The caller's bytes change only on success.
    std::vector<uint8_t> bytes(size);
    if (!read_custom_pieces((user_data ? kUserDataArea : kSdkDataArea) + offset, bytes.data(), size)) {
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), out);
    return true;
}

}  // namespace FQAPI
