// Device information of FQAPI::DeviceGige: who the camera is (bootstrap
// registers, MAC, versions, serial number, camera id, model), its
// calibration, hardware status and the value of every mapped feature, its
// image geometry and its custom id.
//
// With the opening flag a failed read is reported at the end, so the open
// sees every problem at once; without it (the reconnect) the first failure
// ends the call.
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>

#include "api/common/common_json.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"
#include "api/manager/device_types.h"
#include "api/manager/discovery_replies.h"

namespace FQAPI {

namespace {

// The time-out given to each get_reg call in this file. The get_mem calls pass no time-out of
// their own.
constexpr int kRequestMs = 2000;
// Matched by position with the bootstrap[] table in get_device_base_info: the value read from
// entry i is stored in member i. A register added or moved here needs the same change there.
constexpr uint32_t kBootstrapRegisters[] = {
    0x0934,  // GVCP_CAPABILITY_ADDR
    0x0A04,  // PRI_APP_PORT
    0x0904,  // NUM_OF_STREAM_CHANNELS
    0x092C,  // STREAM_CHANN_CAPABILITY
    0x0930,  // MESS_CHANNEL_CAPABILITY
};
constexpr uint32_t kHighMacReg = 0x0008;
constexpr uint32_t kLowMacReg = 0x000C;
constexpr uint32_t kFirmwareVersionMem = 0x0088;       // FIREWARE_VER_REQ, 32 bytes
constexpr uint32_t kAlgorithmVersionMem = 0x10008000;  // ALGO_VER_REG, 32 bytes
constexpr uint32_t kSerialNumberMem = 0x00D8;          // SN_REG, 16 bytes
constexpr uint32_t kCameraIdMem = 0x00A8;              // MANUFACTURER_INFO_REG, 48 bytes
constexpr uint32_t kCameraTypeReg = 0x10007000;        // CAMERA_TYPE_REG
constexpr uint32_t kTofIntrinsicsMem = 0x10008068;     // 9 doubles
constexpr uint32_t kRgbIntrinsicsMem = 0x10008020;     // 9 doubles
constexpr uint32_t kTofExtrinsicsMem = 0x100080C8;     // 12 doubles
constexpr uint32_t kHardwareStatusReg = 0x10000064;
constexpr uint32_t kRawSizeInfoMem = 0x1002BFF0;  // raw_size_info_addr, 272 bytes
constexpr uint32_t kCustomIdMem = 0x1007C000;     // 128 bytes

// Serial number and camera id go through this before they are stored, so a later comparison with
// the record has to use an upper-cased text as well.
std::string UpperCase(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a byte from 0x80 up is
        // negative where char is signed, hence the cast to unsigned char first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The MAC address registers: the first two bytes in the low half of `high`.
bool ReadMac(DeviceGige& device, unsigned int& high, unsigned int& low) {
    // The low register is not read when the high one fails, so after false the two outputs may not
    // belong together and must not be used.
    return device.get_reg<unsigned int>(kHighMacReg, high, kRequestMs) &&
           device.get_reg<unsigned int>(kLowMacReg, low, kRequestMs);
}

// Puts the six bytes in the order they are written: high 0x0000AABB and low 0xCCDDEEFF give AA BB
// CC DD EE FF. The upper half of high is dropped by the casts.
std::array<uint8_t, 6> MacBytes(unsigned int high, unsigned int low) {
    return {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high),     static_cast<uint8_t>(low >> 24),
            static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)};
}

// A text block of the camera's memory (at most 48 bytes): the bytes up to
// the first zero, at most the block.
bool ReadTextBlock(DeviceGige& device, uint32_t addr, uint16_t size, bool upper, std::string& text) {
    // 48 bytes is the largest text block read through here, the camera id. The zero fill ends the
    // text where a shorter reply stops.
    char block[48] = {};
    uint16_t received = 0;
    // The size is tested before the read, so get_mem is never asked for more than the buffer
    // holds. On failure the caller's text is left as it was.
    if (size > sizeof block || !device.get_mem(addr, size, block, received, false) || received > size) {
        return false;
    }
    // strnlen is bounded by the block because a full block carries no terminating zero: 16 serial
    // characters in a 16-byte block give a text of all 16.
    const std::string bytes(block, strnlen(block, size));
    text = upper ? UpperCase(bytes) : bytes;
    return true;
}

// The doubles of a calibration block (little-endian) as floats.
template <size_t N>
void StoreDoubles(const uint8_t* bytes, float (&out)[N]) {
    // The number of values comes from the destination array, so the source must hold 8 bytes for
    // each of them: 72 for nine values, 96 for twelve.
    for (size_t i = 0; i < N; ++i) {
        uint64_t bits = 0;
        // Going from byte 7 down to byte 0 builds the value the same way on any host byte order.
        // The bytes 00 00 00 00 00 00 F0 3F become 0x3FF0000000000000, which is 1.0.
        for (int b = 7; b >= 0; --b) {
            bits = (bits << 8) | bytes[8 * i + static_cast<size_t>(b)];
        }
        double value;
        // Copying the bits is the defined way to see them as a double; a pointer cast would break
        // the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        out[i] = static_cast<float>(value);
    }
}

// Only for log lines: the stream's default precision of six significant digits applies, and a
// space follows the last value too.
template <size_t N>
std::string ArrayText(const float (&values)[N]) {
    std::ostringstream text;
    for (float value : values) {
        text << value << ' ';
    }
    return text.str();
}

// Three outcomes from one byte: 1 is OK, 0 is NO CHECK, and every other value, 2 or 255 for
// example, is NG.
const char* QualityWord(uint8_t value) { return value == 1 ? " OK " : value == 0 ? " NO CHECK " : " NG "; }

// Dots and slashes are refused, so a name made of these characters stays a single folder level.
// The test is on ASCII ranges and does not depend on the locale.
bool FolderCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Creates one folder level; false for a failure other than its being there.
bool CreateFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

// Joins characters 0 to 7 and 12 to 15 of the id: "ABCDEFGH1234JKLM" gives "data/ABCDEFGHJKLM".
// Characters 8 to 11 do not count, so ids that differ only there share a folder. On false the
// folder argument is not touched.
bool CameraDataFolder(const std::string& camera_id, std::string& folder) {
    // The second part needs characters 12 to 15. With fewer than 12 characters substr would throw,
    // and with 12 to 15 the name would come out too short.
    if (camera_id.size() < 16) {
        return false;
    }
    const std::string name = camera_id.substr(0, 8) + camera_id.substr(12, 4);
    for (char c : name) {
        if (!FolderCharacter(c)) {
            return false;
        }
    }
    folder = "data/" + name;
    return true;
}

// A failed bootstrap or MAC register ends the call at once even with the opening flag; only the
// text blocks are read on after a failure. The record's type set here decides which path
// get_device_info_extend takes, so this call has to come first.
bool DeviceGige::get_device_base_info(bool opening) {
    const std::string ip = device_info()->ip;
    std::atomic<uint32_t>* const bootstrap[] = {&gvcp_capability_, &primary_app_port_, &stream_channels_,
                                                &stream_channel_capability_, &message_channel_capability_};
    for (size_t i = 0; i < std::size(kBootstrapRegisters); ++i) {
        unsigned int value = 0;
        if (!get_reg<unsigned int>(kBootstrapRegisters[i], value, kRequestMs)) {
            LOG(ERROR) << "get_device_base_info " << ip << " get_device_base_info failed";
            return false;
        }
        // These members are stored one by one, outside the record's single publication: if the
        // third register fails, the first two already hold their new values.
        bootstrap[i]->store(value);
    }

    unsigned int high = 0;
    unsigned int low = 0;
    if (!ReadMac(*this, high, low)) {
        LOG(ERROR) << "get_device_base_info " << ip << " get mac failed when get_device_base_info";
        return false;
    }
    const std::array<uint8_t, 6> mac_bytes = MacBytes(high, low);
    const uint8_t* const mac = mac_bytes.data();
    // A camera that answers zeros on a reconnect keeps the handle it had.
    const bool new_handle = opening || high != 0 || low != 0;
    // Derived from the MAC alone, by parsing its hexadecimal text in base 16, so the same camera
    // gets the same handle each time it is opened.
    const uint64_t handle = std::strtoull(BytesToString(mac, 0, 6, true, 0).c_str(), nullptr, 16);

    // What is read goes into the record in one publication at the end; the
    // record keeps a text whose read fails.
    bool ok = true;
    // An empty entry means the read failed or was not tried, which is different from a block that
    // was read and held no text. The order must match fields[] in the edit below.
    std::optional<std::string> texts[4];  // firmware, algorithm version, serial number, camera id
    // Without the opening flag the first failed read ends the reads.
    auto read_text = [&](uint32_t addr, uint16_t size, bool upper, std::optional<std::string>& text) {
        std::string value;
        const bool read = ReadTextBlock(*this, addr, size, upper, value);
        if (read) {
            text = std::move(value);
        }
        // ok stays false once a read has failed. With the opening flag the lambda still returns
        // true, so the chain below goes on and the failure shows only in the final result.
        ok = ok && read;
        return ok || opening;
    };
    // The && chain is what stops a reconnect at its first failure. At open, a failed serial number
    // read still lets the camera id be read: texts_read is true and ok is false.
    const bool texts_read =
        read_text(kFirmwareVersionMem, 32, false, texts[0]) && read_text(kAlgorithmVersionMem, 32, false, texts[1]) &&
        read_text(kSerialNumberMem, 16, true, texts[2]) && read_text(kCameraIdMem, 48, true, texts[3]);

    // A failed model read keeps the type the record had.
    std::optional<int32_t> type;
    unsigned int model = 0;
    // A failure of this read does not change the result. It is skipped when a reconnect has
    // already stopped at a text block.
    if (texts_read && get_reg<unsigned int>(kCameraTypeReg, model, kRequestMs)) {
        type = GvcpDeviceTypeFromCode(model);
        const std::optional<int> named = DeviceTypeOfModelCode(model);
        // Types without slow streams leave both values as they are; nothing is set back here.
        if (named && DeviceTypeTraitsOf(*named).slow_streams) {
            stream_idle_multiplier_.store(50);
            frame_wait_retries_.store(100);
        }
    }
    edit_device_info([&](DeviceInfo& record) {
        record.mac = BytesToString(mac, 0, 6, true, ':');
        // Only the low 16 bits carry MAC bytes. opened_camera_answers cuts its fresh value the
        // same way before it compares the two.
        record.mac_high = static_cast<uint16_t>(high);
        record.mac_low = low;
        if (new_handle) {
            record.handle = handle;
        }
        std::string* const fields[] = {&record.firmware_version, &record.algorithm_version, &record.serial_number,
                                       &record.camera_id};
        for (size_t i = 0; i < std::size(texts); ++i) {
            if (texts[i]) {
                *fields[i] = *texts[i];
            }
        }
        if (type) {
            record.device_type = *type;
        }
    });
    // The type is also held in an atomic outside the record; both change only when the model
    // register was read.
    if (type) {
        device_type_.store(*type);
    }
    // Both are needed: texts_read alone is true at every open, whatever failed.
    return texts_read && ok;
}

// Compares a freshly read MAC and serial number with the record of the camera opened before. False
// means a failed read or a different camera. Nothing in the record is changed.
bool DeviceGige::opened_camera_answers() {
    unsigned int high = 0;
    unsigned int low = 0;
    std::string serial;
    if (!ReadMac(*this, high, low) || !ReadTextBlock(*this, kSerialNumberMem, 16, true, serial)) {
        return false;
    }
    // One snapshot serves the comparison and the log line, so both speak of the same record even
    // if it is replaced meanwhile.
    const std::shared_ptr<const DeviceInfo> info = device_info();
    // An all-zero MAC on either side says nothing about identity, so it is not taken as a
    // difference; the serial number can still tell the cameras apart.
    const bool told = (high != 0 || low != 0) && (info->mac_high != 0 || info->mac_low != 0);
    const bool other_mac = told && (static_cast<uint16_t>(high) != info->mac_high || low != info->mac_low);
    // An empty serial number on either side proves nothing and is let through. Both texts are
    // upper case already, so a plain comparison is enough.
    const bool other_serial = !serial.empty() && !info->serial_number.empty() && serial != info->serial_number;
    if (other_mac || other_serial) {
        // Its handle, record and stream are not this device's: taking it
        // would give the application another camera under the old handle.
        if (ZQ_LOG_FIRST_N_AND_EVERY(3, 20)) {
            LOG(ERROR) << Tag() << " another camera answers at " << info->ip << " (mac "
                       << BytesToString(MacBytes(high, low).data(), 0, 6, true, ':') << " sn " << serial
                       << "), not the one opened (mac " << info->mac << " sn " << info->serial_number << "): not taken";
        }
        return false;
    }
    return true;
}

// Reads all three blocks even when one fails and stores those that were read; the result is true
// only if all of them were. The record keeps its old values for a failed block.
bool DeviceGige::read_first_sensor_calibration() {
    uint8_t tof[72] = {};
    uint8_t rgb[72] = {};
    uint8_t extrinsics[96] = {};
    struct Block {
        uint32_t addr;
        uint8_t* bytes;
        uint16_t size;
    };
    const Block blocks[] = {
        {kTofIntrinsicsMem, tof, 72}, {kRgbIntrinsicsMem, rgb, 72}, {kTofExtrinsicsMem, extrinsics, 96}};
    bool ok[3] = {};
    // The reads are done before the record is edited, so the edit never waits for the camera.
    for (size_t i = 0; i < 3; ++i) {
        uint16_t received = 0;
        ok[i] = get_mem(blocks[i].addr, blocks[i].size, blocks[i].bytes, received, false) && received <= blocks[i].size;
    }
    edit_device_info([&](DeviceInfo& record) {
        if (ok[0]) {
            StoreDoubles(tof, record.TOF_Intr);
        }
        if (ok[1]) {
            StoreDoubles(rgb, record.RGB_Intr);
        }
        if (ok[2]) {
            StoreDoubles(extrinsics, record.RD_TD_RGB_Extr);
        }
    });
    return ok[0] && ok[1] && ok[2];
}

// Refreshes the TOF intrinsics alone, from the same block as read_first_sensor_calibration. A
// failed read leaves the record's values in place.
bool DeviceGige::read_tof_intrinsics() {
    uint8_t tof[72] = {};
    uint16_t received = 0;
    const bool ok = get_mem(kTofIntrinsicsMem, sizeof tof, tof, received, false) && received <= sizeof tof;
    if (ok) {
        edit_device_info([&](DeviceInfo& record) { StoreDoubles(tof, record.TOF_Intr); });
    }
    return ok;
}

// Returns nothing: failures are only logged, so missing speckle files never fail an open or a
// reconnect. The camera id comes from the record, so get_device_base_info must have filled it.
void DeviceGige::fetch_speckle_files() {
    std::string folder;
    const std::string camera_id = device_info()->camera_id;
    if (!CameraDataFolder(camera_id, folder)) {
        // Only the harmless characters of the id go into the line.
        std::string shown = camera_id;
        for (char& c : shown) {
            c = FolderCharacter(c) ? c : '?';
        }
        LOG(ERROR) << Tag() << " camera id can not name a folder, speckle files not fetched, camera_id:" << shown;
        return;
    }
    // mkdir makes one level at a time, so the parent is created first. The path is relative to the
    // working directory of the process. The downloads are tried even if this fails.
    if (!CreateFolder("data") || !CreateFolder(folder)) {
        LOG(ERROR) << "createDirectory " << folder << "failed";
    }
    if (!fetch_files((folder + "/reference.pgm").c_str(), 24)) {
        LOG(ERROR) << "fetch_files speckle_reference_pgm failed";
    }
    // Tried whether or not the reference image arrived, since neither result is passed on.
    if (!fetch_files((folder + "/r6_config.json").c_str(), 25)) {
        LOG(ERROR) << "fetch_files speckle_config failed";
    }
}

// Collects failures in result so that an open can go on, while a reconnect leaves at the first
// failed register or memory step. The steps rely on the device type already being in the record.
bool DeviceGige::get_device_info_extend(bool opening) {
    const std::string ip = device_info()->ip;
    // The values are taken by reference to keep their array type: ArrayText deduces the length
    // from it, and the arrays logged here differ in length.
    auto log_array = [this](const char* label, const auto& values) {
        LOG(WARNING) << Tag() << label << ArrayText(values);
    };
    bool result = true;
    if (DeviceTypeTraitsOf(device_info()->device_type).two_sensors) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            std::string json;
            // A sensor whose calibration can not be had is skipped without touching result, so on
            // a two-sensor device this fails neither open nor reconnect.
            if (operate_camera_intr(json, sensor, true) != ZQ_SUCCESS) {
                continue;
            }
            const bool first = sensor == 0;
            edit_device_info(
                [&](DeviceInfo& record) { (first ? record.intrinsics_json : record.intrinsics_json2) = json; });
            const std::shared_ptr<const DeviceInfo> r = device_info();
            log_array(first ? " TOF_Intr " : " TOF_Intr2 ", first ? r->TOF_Intr : r->TOF_Intr2);
            log_array(first ? " RGB_Intr " : " RGB_Intr2 ", first ? r->RGB_Intr : r->RGB_Intr2);
            log_array(first ? " RD_TD_RGB_Extr " : " RD_TD_RGB_Extr2 ", first ? r->RD_TD_RGB_Extr : r->RD_TD_RGB_Extr2);
            log_array(first ? " RD_TD_VirtualTOF_Extr " : " RD_TD_VirtualTOF_Extr2 ",
                      first ? r->RD_TD_VirtualTOF_Extr : r->RD_TD_VirtualTOF_Extr2);
            log_array(first ? " TOF_RGB_DistCoeffs " : " TOF_RGB_DistCoeffs2 ",
                      first ? r->TOF_RGB_DistCoeffs : r->TOF_RGB_DistCoeffs2);
            bool unified = false;
            // Only logged, and only when the JSON has the key; the value is not kept.
            if (findJsonValueByKey<bool>(json, "unified_depth", &unified, false)) {
                LOG(WARNING) << Tag() << (first ? " tof1 unified_depth:" : " tof2 unified_depth:") << unified;
            }
        }
    } else {
        // Unlike the later steps, a failure here ends the call even with the opening flag, so
        // status and features are then not read.
        if (!read_first_sensor_calibration()) {
            LOG(ERROR) << "get_device_info_extend " << ip
                       << " get tof or rgb intr failed when get_device_hardware_info";
            return false;
        }
        const std::shared_ptr<const DeviceInfo> r = device_info();
        log_array(" TOF_Intr ", r->TOF_Intr);
        log_array(" RGB_Intr ", r->RGB_Intr);
        log_array(" RD_TD_RGB_Extr ", r->RD_TD_RGB_Extr);
        if (DeviceTypeTraitsOf(r->device_type).speckle_pattern) {
            fetch_speckle_files();
        }
    }

    unsigned int status = 0;
    // The read stands left of && so that it is made whatever result holds. The same order is used
    // for the reads further down.
    result = get_reg<unsigned int>(kHardwareStatusReg, status, kRequestMs) && result;
    if (result) {
        // One status bit as 0 or 1. A status of 0x05 gives 1 for bits 0 and 2, that is
        // tofsensor_status and ldLeftTemp_status, and 0 for the rest.
        auto bit = [status](int index) { return static_cast<int32_t>((status >> index) & 1u); };
        edit_device_info([&](DeviceInfo& record) {
            // The position in this table is the bit number, so the order must agree with the log
            // line below.
            int32_t* const bits[] = {&record.tofsensor_status,   &record.rgbsensor_status,  &record.ldLeftTemp_status,
                                     &record.ldRightTemp_status, &record.sensorTemp_status, &record.rtc_status,
                                     &record.imu_status,         &record.extend_status};
            for (int index = 0; index < 8; ++index) {
                *bits[index] = bit(index);
            }
        });
        LOG(WARNING) << Tag() << " hardware_status "
                     << " tofsensor_status:" << bit(0) << " rgbsensor_status:" << bit(1)
                     << " ldLeftTemp_status:" << bit(2) << " ldRightTemp_status:" << bit(3)
                     << " sensorTemp_status:" << bit(4) << " rtc_status:" << bit(5) << " imu_status:" << bit(6)
                     << " extend_status:" << bit(7);
    }
    if (!opening && !result) {
        return false;
    }

    // Into a buffer of its own: a pointer the application holds from the
    // area stays as it was.
    uint8_t quality[2] = {};
    result = read_custom_mem(0, quality, sizeof quality, false) && result;
    if (result) {
        LOG(INFO) << Tag() << " quality test " << QualityWord(quality[0]) << " apd check result "
                  << QualityWord(quality[1]);
    }
    if (!opening && !result) {
        LOG(ERROR) << Tag() << " get device quality and apd result failed";
        return false;
    }

    for (const auto& feature : g_featureRegMap) {
        // Command features are not read and get no entry in params_ here.
        if (IsCommandFeature(feature.first)) {
            continue;
        }
        {
            ParamsWriteGuard guard(params_lock_);
            // emplace adds a zero only where no entry exists. On a reconnect the value known
            // before stays until the register has been read, and after a failed first read the
            // feature still has an entry.
            params_.emplace(feature.first, 0u);
        }
        auto read = [&] {
            unsigned int value = 0;
            if (!get_reg<unsigned int>(feature.second, value, kRequestMs)) {
                return false;
            }
            // Taken only after the register has answered: a wait of up to 2000 ms must not hold up
            // the other users of params_.
            ParamsWriteGuard guard(params_lock_);
            params_[feature.first] = value;
            return true;
        };
        if (read()) {
            continue;
        }
        if (!opening) {
            const RegisterName name(feature.second);
            LOG(ERROR) << Tag() << " get device extend info failed, reg_addr:" << name.text();
            return false;
        }
        // One more try at open; a second failure fails the open.
        result = read() && result;
    }

    // Looked up, not indexed: an index under the read lock would insert.
    unsigned int encoding = 0;
    // Both start at 0, which is what counts if the cache has no entry: encoding 0 and synchronous
    // frames off.
    unsigned int sync = 0;
    cached_param(ZQ_INT_2D_ENCODE_TYPE, encoding);
    cached_param(ZQ_BOOL_ENABLE_SYNC_FRAME, sync);
    rgb_enc_type_.store(encoding);
    edit_device_info([encoding](DeviceInfo& record) { record.rgb_enc_type = encoding; });
    sync_frame_.store(sync != 0);
    // Synchronous frames switch the push off. Without them it is switched on only if a new-frame
    // receiver is bound; otherwise it keeps its former state.
    if (sync != 0) {
        frame_push_.store(false);
    } else if (new_frame_bound_.load()) {
        frame_push_.store(true);
    }
    // The streams have their own copies, so they are set after the final values are known. At open
    // this happens even when result is already false.
    stream_shared_.frame_push.store(frame_push_.load());
    stream_shared_.rgb_enc_type.store(static_cast<int>(encoding));
    LOG(INFO) << Tag() << " rgb encode type:" << encoding;
    return result;
}

// Reads the four width and height pairs from the camera, refreshes the parameter cache with them
// and, if asked, adds the raw size block. Sizes that could not be read keep the value the caller
// passed in.
bool DeviceGige::get_image_size_info(ImageSizeInfo& info, bool with_raw) {
    struct Pair {
        int width_id;
        int height_id;
        uint32_t* width;
        uint32_t* height;
        bool ok;
    };
    Pair pairs[] = {{ZQ_INT_3D_IMAGE_WIDTH, ZQ_INT_3D_IMAGE_HEIGHT, &info.width_3d, &info.height_3d, false},
                    {ZQ_INT_2D_IMAGE_WIDTH, ZQ_INT_2D_IMAGE_HEIGHT, &info.width_2d, &info.height_2d, false},
                    {ZQ_INT_RAW_WIDTH, ZQ_INT_RAW_HEIGHT, &info.raw_width, &info.raw_height, false},
                    {ZQ_INT_DTOF_IMAGE_WIDTH, ZQ_INT_DTOF_IMAGE_HEIGHT, &info.dtof_width, &info.dtof_height, false}};
    bool all = true;
    for (Pair& pair : pairs) {
        unsigned int width = 0;
        unsigned int height = 0;
        // Both registers are read even if the first fails. at() throws for an id missing from the
        // map, so all eight ids must have an entry there.
        const bool width_ok = get_reg<unsigned int>(g_featureRegMap.at(pair.width_id), width, kRequestMs);
        const bool height_ok = get_reg<unsigned int>(g_featureRegMap.at(pair.height_id), height, kRequestMs);
        if (width_ok) {
            *pair.width = width;
        }
        if (height_ok) {
            *pair.height = height;
        }
        pair.ok = width_ok && height_ok;
        all = all && pair.ok;
    }
    {
        // Taken once, after all register reads. Only complete pairs are cached: if a width is read
        // but its height fails, info gets the new width while params_ keeps the old pair.
        ParamsWriteGuard guard(params_lock_);
        for (const Pair& pair : pairs) {
            if (pair.ok) {
                params_[pair.width_id] = *pair.width;
                params_[pair.height_id] = *pair.height;
            }
        }
    }
    if (!with_raw) {
        return all;
    }
    // A block shorter than its 272 bytes names no sizes: the bytes the camera
    // did not send must not be read as calibration (they would be what the
    // record held before), so the record then holds an empty block.
    uint8_t block[sizeof info.raw_size_info] = {};
    uint16_t received = 0;
    const bool raw = get_mem(kRawSizeInfoMem, static_cast<uint16_t>(sizeof block), block, received, false) &&
                     received <= sizeof block;
    // A full 272 bytes are copied. A shorter answer, say 100 bytes, clears the block yet still
    // counts as a successful read. A failed read leaves the block alone and makes the result
    // false.
    if (raw && received == sizeof block) {
        std::memcpy(info.raw_size_info, block, sizeof block);
    } else if (raw) {
        std::memset(info.raw_size_info, 0, sizeof info.raw_size_info);
    }
    return raw && all;
}

// The caller's text is replaced in every case, even when false is returned, so the result must be
// checked before the text is used.
bool DeviceGige::get_custom_id(std::string& text) {
    char block[128] = {};
    uint16_t received = 0;
    const bool ok = get_mem(kCustomIdMem, sizeof block, block, received, false) && received <= sizeof block;
    // Bounded by the block, since an id that fills all 128 bytes has no terminating zero.
    text.assign(block, strnlen(block, sizeof block));
    LOG(WARNING) << Tag() << " get_custom_id, ret:" << ok;
    return ok;
}

}  // namespace FQAPI
