/*
 * Gives an emulated camera the registers, memory areas, documents and files of a chosen profile. A
 * profile is one row of a constant table; a second table holds the start values of the feature
 * registers, which the profiles share. ApplyProfileIdentity puts the row's firmware and type into
 * an Identity, and ApplyProfile then reads that identity back from the camera, so the identity has
 * to be settled first. AddProfileCamera runs the two in that order around the creation of the
 * camera. Nothing is kept here between calls: the results live in the CameraModel, and the help
 * text is built partly from the same tables.
 */
#include "emulator/camera_profiles.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "emulator/camera_documents.h"
#include "emulator/emulator.h"

namespace zqemu {

namespace {

// One profile's fixed facts. The firmware and model code reach the camera through
// ApplyProfileIdentity, the model code also straight through ApplyProfile; the channel count goes
// to register 0x0904, which decides whether the streams share one channel or use several.
struct ProfileRow {
    Profile profile;
    const char* name;
    uint32_t model_code;
    const char* firmware;
    uint32_t stream_channels;
    bool fixed_point;  // temperatures and the APD voltage in 1/128
    const char* help;
};

// The name is what ParseProfile matches and need not be the model code: "1005" has code 4, while
// "2101" has code 2101. The generic row must stay first, because RowOf falls back to it. Keep
// names under 10 characters, or the columns of ProfilesHelp run together.
constexpr ProfileRow kProfileRows[] = {
    {Profile::kGeneric, "generic", 1001, "1.0.2.5_240105", 3, false,
     "model 1001 (K5), firmware 1.0.2.5_240105: every device flag, clock written"},
    {Profile::kLocalLoop, "1005", 4, "1.0.3.1_230701", 1, false,
     "K7 (model code 4), the local-loop camera, firmware 1.0.3.1_230701: keeps its own clock"},
    {Profile::kR5, "2002", 21, "1.0.2.5_230801", 1, false, "R5 (model code 21): slow streams; firmware 1.0.2.5_230801"},
    {Profile::kR6, "2101", 2101, "1.0.2.5_240105", 1, false,
     "R6 (model 2101): serves reference.pgm (type 24) and r6_config.json (type 25)"},
    {Profile::kW9, "4002", 30, "V1.0.4_240301", 2, true,
     "W9 (model code 30): two sensors, fixed-point temperatures, firmware V1.0.4_240301"},
    {Profile::kD7Old, "1003", 5, "1.0.2.5_230301", 1, false,
     "D7Oze (model code 5), old firmware 1.0.2.5_230301 (before 230307)"},
    {Profile::kQ3Old, "6001", 40, "V0.9.1_230101", 1, false, "Q3Pro (model code 40), old firmware V0.9.1_230101"},
};

// The returned reference points into the constant table, so it stays valid for the whole run.
const ProfileRow& RowOf(Profile profile) {
    for (const ProfileRow& row : kProfileRows) {
        if (row.profile == profile) {
            return row;
        }
    }
    // A Profile value with no row is treated as the generic camera instead of failing, so a new
    // enumerator needs its own row to behave differently.
    return kProfileRows[0];
}

// Every register of the feature map, with the value a fresh camera holds.
struct FeatureRegister {
    // The register's address in the camera's register space. Two features may share one;
    // ApplyProfile writes the rows in order, so the last one's value stays.
    uint32_t address;
    uint32_t value;
    // The key FreshValue searches by. Renaming one that FreshStreamsHelp uses turns its number in
    // the help text into 0.
    const char* feature;
};

// Values that depend on each other must be changed together: the ROI corner 639, 479 is the last
// pixel of the 640x480 3D image. 0x1000003C stands under two features, both 0, so the order of
// those two rows does not matter. Keep the save (0x10000014) and restart (0x10000008) registers at
// 0, since a non-zero write counts as a parameter save or a restart. The APD and second TOF
// measurements are only placeholders here; ApplyProfile overwrites them.
constexpr FeatureRegister kFeatureRegisters[] = {
    {0x1000201C, 639, "TOF_Roi_brx"},
    {0x10002020, 479, "TOF_Roi_bry"},
    {0x100020AC, 0, "TOF_E_MedianFilter"},
    {0x100020B4, 0, "TOF_E_AmpFilter"},
    {0x100020B8, 0, "TOF_E_RmFlyFilter"},
    {0x100020B0, 0, "TOF_MedianFilterRadus"},
    {0x100020BC, 0, "TOF_RmFlyFilterRadus"},
    {0x100020C0, 0, "TOF_RmFlyFilterK1"},
    {0x100020C4, 0, "TOF_RmFlyFilterK0"},
    {0x1000209C, 1000, "ZQ_INT_FIRST_EXPOSURE"},
    {0x100020A0, 500, "ZQ_INT_SECOND_EXPOSURE"},
    {0x10002060, 100, "ZQ_INT_THIRD_EXPOSURE"},
    {0x10002044, 1, "ZQ_INT_GAIN"},
    {0x100020D4, 100, "ZQ_INT_MIN_DEPTH"},
    {0x100020D0, 5000, "ZQ_INT_MAX_DEPTH"},
    {0x10002084, 0, "ZQ_INT_MIN_AMPLITUDE"},
    {0x10002088, 4095, "ZQ_INT_MAX_AMPLITUDE"},
    {0x10000068, 0, "ZQ_INT_WORK_MODE"},
    {0x00000670, 1000, "ZQ_INT_LINK_SPEED"},
    {0x10002004, 640, "ZQ_INT_3D_IMAGE_WIDTH"},
    {0x10002008, 480, "ZQ_INT_3D_IMAGE_HEIGHT"},
    {0x10002014, 0, "ZQ_INT_3D_IMAGE_OFFSET_X"},
    {0x10002018, 0, "ZQ_INT_3D_IMAGE_OFFSET_Y"},
    {0x10002030, 0, "ZQ_INT_3D_BINNING_MODE"},
    {0x100000E8, 0, "ZQ_INT_3D_FREQ_MODE"},
    {0x100020DC, 50, "ZQ_INT_3D_AUTO_EXPOSURE_LEVEL"},
    {0x10000098, 2000, "ZQ_INT_3D_AUTO_EXPOSURE_MAX"},
    {0x100000A0, 50, "ZQ_INT_3D_AUTO_EXPOSURE_MIN"},
    {0x10001004, 1280, "ZQ_INT_2D_IMAGE_WIDTH"},
    {0x10001008, 960, "ZQ_INT_2D_IMAGE_HEIGHT"},
    {0x10001030, 0, "ZQ_INT_2D_BINNING_MODE"},
    {0x10001050, 20000, "ZQ_INT_2D_MANUAL_EXPOSURE"},
    {0x10001044, 1, "ZQ_INT_2D_MANUAL_GAIN"},
    {0x10000058, 0, "ZQ_INT_2D_ENCODE_TYPE"},
    {0x100010DC, 50, "ZQ_INT_2D_AUTO_EXPOSURE_LEVEL"},
    {0x10002090, 0, "ZQ_INT_TOF_GLOBAL_OFFSET"},
    {0x10002098, 100, "ZQ_INT_3D_UNDISTORT_SCALE"},
    {0x1000005C, 0, "ZQ_INT_ALGORITHM_MODE"},
    {0x1000006C, 1, "ZQ_INT_MODBUS_ADDR"},
    {0x10000054, 0, "ZQ_INT_TRIGGER_MODE"},
    {0x10000088, 0, "ZQ_INT_CALCULATE_UP"},
    {0x1000008C, 500, "ZQ_INT_CAN_BAUD_RATE"},
    {0x100000D0, 1, "ZQ_INT_CAN_NODE_ID"},
    {0x100000D4, 0, "ZQ_INT_CAN_PROTOCOL_TYPE"},
    {0x10000094, 0, "ZQ_INT_SAVE_PARAMS_GROUP"},
    {0x1000003C, 0, "ZQ_INT_RGBD_ALIGN_MODE"},
    {0x1000301C, 0, "ZQ_INT_DTOF_IMAGE_WIDTH"},
    {0x10003020, 0, "ZQ_INT_DTOF_IMAGE_HEIGHT"},
    {0x10000078, 0, "ZQ_INT_HARDWARE_TRIGGER_FILTER_TIME"},
    {0x1000007C, 0, "ZQ_INT_TRIGGER_MIN_PERIOD_TIME"},
    {0x100000CC, 0, "ZQ_INT_TRIGGER_DELAY_TIME"},
    {0x100000A8, 0, "ZQ_INT_TRIGGER_FRAME_COUNT"},
    {0x100000D8, 0, "ZQ_INT_FILTER_DETECT_LOW_SIGNAL"},
    {0x1000206C, 100, "ZQ_INT_FIRST_FREQ"},
    {0x10002070, 80, "ZQ_INT_SECOND_FREQ"},
    {0x10002068, 0, "ZQ_INT_TOF_FREQMODE"},
    {0x100020C8, 0, "ZQ_INT_TOF_FUSION_AMP"},
    {0x100020A4, 0, "ZQ_INT_TOF_PLUSEH"},
    {0x100020A8, 0, "ZQ_INT_TOF_PLUSEL"},
    {0x1000202C, 15, "ZQ_INT_TOF_FPS"},  // within the 1-15 the capability document gives
    {0x1000102C, 25, "ZQ_INT_RGB_FPS"},  // within its 1-25
    {0x1000200C, 1280, "ZQ_INT_RAW_WIDTH"},
    {0x10002010, 480, "ZQ_INT_RAW_HEIGHT"},
    {0x10001098, 100, "ZQ_INT_2D_UNDISTORT_SCALE"},
    {0x1000703C, 0, "ZQ_INI_RELOC_DEBUG_MODE"},
    {0x100000AC, 0, "ZQ_INT_IO_WORK_MODE"},
    {0x100000B0, 0, "ZQ_INT_IO_OUTPUT_STATE"},
    {0x10002050, 60, "ZQ_INT_THIRD_FREQ"},
    {0x100020E4, 0, "ZQ_INT_ROI_MODE"},
    {0x100020E8, 0, "ZQ_INT_DEPTH_MODE"},
    {0x100020EC, 0, "ZQ_INT_TOF_DATA_MODE"},
    {0x10002110, 0, "ZQ_INT_SECOND_FREQ_HIGH_EXPOSURE"},
    {0x10002114, 0, "ZQ_INT_SECOND_FREQ_LOW_EXPOSURE"},
    {0x10002064, 0, "ZQ_INT_SECOND_FREQ_MID_EXPOSURE"},
    {0x10002054, 0, "ZQ_INT_THIRD_FREQ_HIGH_EXPOSURE"},
    {0x1000205C, 0, "ZQ_INT_THIRD_FREQ_LOW_EXPOSURE"},
    {0x10002058, 0, "ZQ_INT_THIRD_FREQ_MID_EXPOSURE"},
    {0x10002200, 0, "ZQ_INT_TOF2_FIRST_FREQ"},
    {0x10002204, 0, "ZQ_INT_TOF2_SECOND_FREQ"},
    {0x10002208, 0, "ZQ_INT_TOF2_THIRD_FREQ"},
    {0x1000220C, 0, "ZQ_INT_TOF2_FIRST_FREQ_HIGH_EXPOSURE"},
    {0x10002210, 0, "ZQ_INT_TOF2_FIRST_FREQ_LOW_EXPOSURE"},
    {0x10002214, 0, "ZQ_INT_TOF2_FIRST_FREQ_MID_EXPOSURE"},
    {0x10002218, 0, "ZQ_INT_TOF2_SECOND_FREQ_HIGH_EXPOSURE"},
    {0x1000221C, 0, "ZQ_INT_TOF2_SECOND_FREQ_LOW_EXPOSURE"},
    {0x10002220, 0, "ZQ_INT_TOF2_SECOND_FREQ_MID_EXPOSURE"},
    {0x10002224, 0, "ZQ_INT_TOF2_THIRD_FREQ_HIGH_EXPOSURE"},
    {0x10002228, 0, "ZQ_INT_TOF2_THIRD_FREQ_LOW_EXPOSURE"},
    {0x1000222C, 0, "ZQ_INT_TOF2_THIRD_FREQ_MID_EXPOSURE"},
    {0x100000A4, 0, "ZQ_INT_TOF_ROI_INDEX"},
    {0x100000B4, 0, "ZQ_INT_TOF1_REAL_FREQ1"},
    {0x100000B8, 0, "ZQ_INT_TOF1_REAL_FREQ2"},
    {0x100000BC, 0, "ZQ_INT_TOF1_REAL_FREQ3"},
    {0x100000C0, 0, "ZQ_INT_TOF2_REAL_FREQ1"},
    {0x100000C4, 0, "ZQ_INT_TOF2_REAL_FREQ2"},
    {0x100000C8, 0, "ZQ_INT_TOF2_REAL_FREQ3"},
    {0x100020F4, 0, "ZQ_INT_TOF_CALIB_MODE"},
    {0x1000704C, 0, "ZQ_INT_LVDS_DELAY_TIME"},
    {0x10007030, 0, "ZQ_FLOAT_APD_TEMPERATURE"},
    {0x10007034, 0, "ZQ_FLOAT_APD_VOLTAGE"},
    {0x10002230, 0, "ZQ_FLOAT_TOF2_TEMPERATURE"},
    {0x10000024, 1, "ZQ_BOOL_ENABLE_3D_DEPTH_STREAM"},
    {0x10000020, 1, "ZQ_BOOL_ENABLE_3D_AMP_STREAM"},
    {0x1000203C, 0, "ZQ_BOOL_ENABLE_3D_HFLIP"},
    {0x10002040, 0, "ZQ_BOOL_ENABLE_3D_VFLIP"},
    {0x100020D8, 0, "ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE"},
    {0x1000207C, 1, "ZQ_BOOL_ENABLE_3D_UNDISTORT"},
    {0x100020CC, 0, "ZQ_BOOL_ENABLE_HDR"},
    {0x10000028, 1, "ZQ_BOOL_ENABLE_2D_STREAM"},
    {0x100010D8, 1, "ZQ_BOOL_ENABLE_2D_AUTO_EXPOSURE"},
    {0x1000103C, 0, "ZQ_BOOL_ENABLE_2D_HFLIP"},
    {0x10001040, 0, "ZQ_BOOL_ENABLE_2D_VFLIP"},
    {0x1000107C, 0, "ZQ_BOOL_ENABLE_2D_UNDISTORT"},
    {0x1000003C, 0, "ZQ_BOOL_ENABLE_2D_TO_DEPTH"},
    {0x10007020, 0, "ZQ_BOOL_ENABLE_BACKGROUND_AMP"},
    {0x10000074, 0, "ZQ_BOOL_ENABLE_MULTI_MACHINE"},
    {0x10000084, 0, "ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR"},
    {0x10000090, 0, "ZQ_BOOL_ENABLE_SYNC_FRAME"},
    {0x10002074, 1, "ZQ_BOOL_ENABLE_TOF_WIGGLING"},
    {0x10002078, 1, "ZQ_BOOL_ENABLE_TOF_TEMP"},
    {0x1000208C, 1, "ZQ_BOOL_ENABLE_TOF_FPPN"},
    {0x10002080, 0, "ZQ_BOOL_ENABLE_TOF_DISTANCETOZ"},
    {0x1000001C, 0, "ZQ_BOOL_ENABLE_GRAY_DATA"},
    {0x10002094, 1, "ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE"},
    {0x10000044, 1, "ZQ_BOOL_ENABLE_RESEND"},
    {0x100020E0, 0, "ZQ_BOOL_ENABLE_LASER_BRIGHT"},
    {0x1000702C, 0, "ZQ_BOOL_ENABLE_APD_CALIB"},
    {0x10007038, 0, "ZQ_BOOL_ENABLE_BUILD_MAP"},
    {0x10007040, 0, "ZQ_BOOL_ENABLE_LOCATION"},
    {0x100030CC, 0, "ZQ_BOOL_ENABLE_DTOF_STREAM"},
    {0x1000000C, 0, "ZQ_STRING_FIRMWARE_NAME"},
    {0x10000008, 0, "ZQ_CMD_RESTART_DEVICE"},
    {0x10000010, 0, "ZQ_CMD_RESET_PARAM"},
    {0x10007044, 0, "ZQ_CMD_SOFTWARE_TRIGGER"},
    {0x10000014, 0, "ZQ_CMD_SAVE_PARAM"},
    {0x10000040, 0, "ZQ_CMD_SAVE_DEFAULT_PARARM"},
};

uint32_t FloatBits(float value) {
    uint32_t bits;
    // Copies the bit pattern, as a pointer cast would break the aliasing rules. 1.0f gives
    // 0x3F800000.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A temperature or voltage register: an IEEE float, or on the W9 fixed
// point with 7 fraction bits.
uint32_t Measurement(float value, bool fixed_point) {
    // The fixed-point form drops what lies below 1/128: 35.5 becomes 4544, and 35.51 becomes 4545
    // (from 4545.28). The value must not be negative there, because converting a negative float to
    // an unsigned integer is undefined.
    return fixed_point ? static_cast<uint32_t>(value * 128.0f) : FloatBits(value);
}

// Shifts the bytes out lowest first, so the result does not depend on the byte order of the
// machine the emulator runs on. 1.0 has the bits 0x3FF0000000000000 and becomes six zero bytes,
// then F0, 3F.
std::vector<uint8_t> LittleEndianDoubles(const double* values, size_t count) {
    std::vector<uint8_t> bytes(8 * count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (size_t b = 0; b < 8; ++b) {
            bytes[8 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return bytes;
}

// An area of exactly `size` bytes holding `text` (cut to the area).
void TextArea(CameraModel& camera, uint32_t base, uint32_t size, const std::string& text) {
    camera.DefineMemory(base, size);
    // The cut is needed because a write must lie inside one area; an uncut longer text would be
    // refused as a whole. Shorter text is followed by the zeros of the new area, but one that
    // fills it has no terminating zero: 16 characters in a 16-byte area leave none.
    camera.WriteMemory(base, reinterpret_cast<const uint8_t*>(text.data()), std::min<size_t>(text.size(), size));
}

// The area is exactly as long as the data, so a host read that runs past its last byte is not
// answered from this area.
void BytesArea(CameraModel& camera, uint32_t base, const std::vector<uint8_t>& bytes) {
    camera.DefineMemory(base, static_cast<uint32_t>(bytes.size()));
    camera.WriteMemory(base, bytes.data(), bytes.size());
}

// The documents of the memory windows, and the same over the file channel
// (types 20-23) for a host whose window read fails.  Files already served stay.
void ApplyDocuments(Profile profile, CameraModel& camera) {
    using namespace document_data;
    // Only the filter and the two capability documents have a two-sensor form; the other texts are
    // the same for each profile.
    const bool two_sensors = profile == Profile::kW9;
    const std::pair<uint32_t, std::string> documents[] = {
        {kFilterWindow, two_sensors ? kTwoSensorFilter : kMainFilter},
        {kAlgorithmParamsWindow, kAlgorithmParams},
        {kParamCapabilityWindow, two_sensors ? kTwoSensorParamCapability : kMainParamCapability},
        {kFuncCapabilityWindow, two_sensors ? kTwoSensorFuncCapability : kMainFuncCapability},
        {kAlgorithmVersionWindow, kAlgorithmVersionText},
        {kOsVersionWindow, kOsVersionText},
        {kMapNameWindow, kMapNames},
    };
    // The window text is replaced on each call, while the file of the same document is put only
    // when the camera serves none of that type. A test that put its own file beforehand therefore
    // gets that file from the download and the profile's text from the window.
    for (const auto& [window, text] : documents) {
        camera.SetDocument(window, text);
        for (const DocumentWindow& known : DocumentWindows()) {
            // A file type of 0 marks a window with no file counterpart, such as one that is read
            // through READMEM alone.
            if (known.address == window && known.file_type != 0 && !camera.ServedFile(known.file_type)) {
                camera.PutFile(known.file_type, std::vector<uint8_t>(text.begin(), text.end()));
            }
        }
    }
    // The calibration documents are set outside the list above, so no file is served for them.
    // Single-sensor profiles leave both windows undefined.
    if (two_sensors) {
        camera.SetDocument(kCalibrationWindow, CalibrationDocument(0));
        camera.SetDocument(kCalibrationWindow2, CalibrationDocument(1));
    }
}

// The value a fresh camera holds in a feature's register.
uint32_t FreshValue(const char* feature) {
    // Searches by name, and the first match wins. It gives the table's value, not what
    // ApplyProfile may write over it later: the APD temperature is 0 here although a finished
    // camera holds a measurement.
    for (const FeatureRegister& reg : kFeatureRegisters) {
        if (std::strcmp(reg.feature, feature) == 0) {
            return reg.value;
        }
    }
    // An unknown name is not reported; it reads as 0.
    return 0;
}

// The image sizes and frame rates of a fresh camera, as its registers hold them.
std::string FreshStreamsHelp() {
    auto size = [](const char* width, const char* height) {
        return std::to_string(FreshValue(width)) + "x" + std::to_string(FreshValue(height));
    };
    // With the present table this gives "3D 640x480 at 15 fps, 2D 1280x960 at 25 fps, raw
    // 1280x480".
    return "3D " + size("ZQ_INT_3D_IMAGE_WIDTH", "ZQ_INT_3D_IMAGE_HEIGHT") + " at " +
           std::to_string(FreshValue("ZQ_INT_TOF_FPS")) + " fps, 2D " +
           size("ZQ_INT_2D_IMAGE_WIDTH", "ZQ_INT_2D_IMAGE_HEIGHT") + " at " +
           std::to_string(FreshValue("ZQ_INT_RGB_FPS")) + " fps, raw " + size("ZQ_INT_RAW_WIDTH", "ZQ_INT_RAW_HEIGHT");
}

}  // namespace

// Matches the whole name, case included: "2002" gives kR5, while "R5" gives no profile.
std::optional<Profile> ParseProfile(const std::string& name) {
    for (const ProfileRow& row : kProfileRows) {
        if (name == row.name) {
            return row.profile;
        }
    }
    return std::nullopt;
}

const char* ProfileName(Profile profile) { return RowOf(profile).name; }
uint32_t ProfileModelCode(Profile profile) { return RowOf(profile).model_code; }
const char* ProfileFirmware(Profile profile) { return RowOf(profile).firmware; }
// Not part of the row table. ProfilesHelp spells both versions out as text, so a change here has
// to be made there too.
const char* ProfileAlgorithmVersion(Profile profile) { return profile == Profile::kW9 ? "1.2.15" : "1.2.11"; }

// The keep flags let a caller's own firmware text or type code survive. A kept firmware text also
// reaches the memory area at 0x0088, as ApplyProfile takes it from the identity. A kept type code
// does not reach register 0x10007000, which gets the row's model code in any case.
void ApplyProfileIdentity(Profile profile, Identity& identity, bool keep_firmware, bool keep_type) {
    const ProfileRow& row = RowOf(profile);
    if (!keep_firmware) {
        identity.firmware_version = row.firmware;
    }
    if (!keep_type) {
        identity.device_type_code = row.model_code;
    }
}

// Writes through the model's public calls, so a register listener, if one is set, hears each
// register write. The order matters where a later write replaces a value from the feature table.
void ApplyProfile(Profile profile, CameraModel& camera) {
    using namespace profile_data;
    const ProfileRow& row = RowOf(profile);
    // A copy taken once: the MAC, address and identity texts written below do not follow a later
    // SetIdentity.
    const Identity id = camera.GetIdentity();

    // Bootstrap registers.
    camera.WriteRegister(0x0008, (static_cast<uint32_t>(id.mac[0]) << 8) | id.mac[1]);  // HIGH_MAC_REG
    // The MAC is split big-endian over two registers: 02:11:22:33:44:55 gives 0x00000211 in 0x0008
    // and 0x22334455 in 0x000C.
    camera.WriteRegister(0x000C, (static_cast<uint32_t>(id.mac[2]) << 24) | (static_cast<uint32_t>(id.mac[3]) << 16) |
                                     (static_cast<uint32_t>(id.mac[4]) << 8) | id.mac[5]);  // LOW_MAC_REG
    camera.WriteRegister(0x0904, row.stream_channels);                                      // NUM_OF_STREAM_CHANNELS
    camera.WriteRegister(0x092C, 0x80000000);                                               // STREAM_CHANN_CAPABILITY
    camera.WriteRegister(0x0930, 0);                                                        // MESS_CHANNEL_CAPABILITY
    camera.WriteRegister(0x0934, 0xF8000007);                                               // GVCP_CAPABILITY_ADDR
    camera.WriteRegister(0x0938, kHeartTimeMs);                                             // HEART_TIME_REG
    camera.WriteRegister(0x0A04, 0);                                                        // PRI_APP_PORT

    // Must run before the measurement and W9 writes below. The table holds 0 for 0x10007030,
    // 0x10007034, 0x10002230 and the dToF size, and would wipe them if it came last.
    for (const FeatureRegister& reg : kFeatureRegisters) {
        camera.WriteRegister(reg.address, reg.value);
    }
    camera.WriteRegister(0x10007000, row.model_code);   // CAMERA_TYPE_REG
    camera.WriteRegister(0x10000064, kHardwareStatus);  // HARDWARE_STATUS_REG
    camera.WriteRegister(0x10007048, 0);                // the second privilege register
    camera.WriteRegister(0x1000701C, 0);                // AVOID_IO_RESULT_REG
    camera.WriteRegister(0x10000070, 0);                // R5_OBSTACLE_MODE_REG
    // Starts the host on sensor 0, so the value register 0x10000050 works on that sensor's file
    // until another is selected.
    camera.WriteRegister(0x10000048, 0);                // sensor select
    camera.WriteRegister(0x1000004C, 0);                // sensor register address
    camera.WriteRegister(0x10002034, Measurement(kSensorTemperature, row.fixed_point));
    camera.WriteRegister(0x10002038, Measurement(kDeviceTemperature, row.fixed_point));
    camera.WriteRegister(0x10007030, Measurement(kApdTemperature, row.fixed_point));
    camera.WriteRegister(0x10007034, Measurement(kApdVoltage, row.fixed_point));
    camera.WriteRegister(0x10002230, Measurement(kTof2Temperature, row.fixed_point));
    if (profile == Profile::kW9) {
        camera.WriteRegister(0x1000301C, 64);  // the dToF image
        camera.WriteRegister(0x10003020, 8);
    }
    // One register file per image sensor, each with a few values of its own.
    for (uint32_t sensor = 0; sensor < 2; ++sensor) {
        // Sensor 0 gets 0x5A00 and 0x0100, sensor 1 gets 0x5A01 and 0x0110. The differing values
        // let a test see which sensor a read through 0x10000050 reached. Both files exist in
        // single-sensor profiles too.
        camera.SetSensorRegister(sensor, 0x3000, 0x5A00 + sensor);
        camera.SetSensorRegister(sensor, 0x3001, 0x0100 + 0x10 * sensor);
    }

    // Identity texts.
    TextArea(camera, 0x0088, 32, id.firmware_version);                   // FIREWARE_VER_REQ
    TextArea(camera, 0x00A8, 48, id.camera_id);                          // MANUFACTURER_INFO_REG
    TextArea(camera, 0x00D8, 16, id.serial_number);                      // SN_REG
    TextArea(camera, 0x10008000, 32, ProfileAlgorithmVersion(profile));  // ALGO_VER_REG
    TextArea(camera, 0x1007C000, 128, "CUSTOM-" + id.serial_number);     // ZQ_STRING_CUSTOM_ID
    // Calibration of the first sensor, little-endian doubles.
    BytesArea(camera, 0x10008020, LittleEndianDoubles(kRgbIntrinsics, 9));
    // Nine doubles take 72 (0x48) bytes, so the block before, at 0x10008020, ends exactly where
    // this one starts.
    BytesArea(camera, 0x10008068, LittleEndianDoubles(kTofIntrinsics, 9));
    // Twelve doubles take 0x60 bytes and end at 0x10008128, the address ProfilesHelp gives for the
    // filter window. A longer block would run into it.
    BytesArea(camera, 0x100080C8, LittleEndianDoubles(kExtrinsics, 12));
    // The raw-size block, 34 doubles: all 0, as a camera that names no raw
    // sensor sizes sends it (a test that needs sizes writes its own block).
    BytesArea(camera, 0x1002BFF0, std::vector<uint8_t>(272, 0));
    // The areas the host writes a new MAC, serial number and camera id to
    // (16 bytes each), and where it writes its clock, up to the SDK data area.
    camera.DefineMemory(0x1000B128, 0x30);
    // Starts as zeros, which ReceivedClockText takes to mean that no clock has arrived.
    camera.DefineMemory(0x1000B158, 0x20);
    // The persistent network settings (IP_REG, IP_MASK_REG, IP_GETWAY_REG).
    camera.WriteRegister(0x064C, id.ip);
    camera.WriteRegister(0x065C, id.netmask);
    camera.WriteRegister(0x066C, id.gateway);
    // The location algorithm's inputs: relocation pose (24 bytes), odometry
    // and laser pose (32 each), and the application command text.
    camera.DefineMemory(0x1002B1D0, 0x20);
    camera.DefineMemory(0x1002B1F0, 0x20);
    camera.DefineMemory(0x1002C9F0, 0x20);
    // Ends at 0x1002E1F0, the address the help text gives for the first calibration window.
    camera.DefineMemory(0x1002D5F0, 0xC00);
    // The SDK data area (quality and APD results first) and the user-data area.
    camera.DefineMemory(0x1000B178, 0x20000);
    const uint8_t results[2] = {kQualityTest, kApdCheck};
    // Must follow the definition of the area, because a write outside a defined area is refused.
    // The quality result lands in byte 0 and the APD result in byte 1.
    camera.WriteMemory(0x1000B178, results, sizeof results);
    // Ends at 0x1007C000, where the custom id text begins, so it cannot grow without overlapping
    // that area.
    camera.DefineMemory(0x1005C000, 0x20000);

    ApplyDocuments(profile, camera);

    if (profile == Profile::kR6) {
        // As with the documents, a file the camera already serves is left alone.
        if (!camera.ServedFile(24)) {
            // A binary PGM of 4 x 2 pixels with a maximum of 255: 11 header bytes and 8 pixel
            // bytes, 19 in all. The pixel count below must stay equal to width times height.
            const std::string pgm = "P5\n4 2\n255\n";
            std::vector<uint8_t> image(pgm.begin(), pgm.end());
            for (uint8_t value : {0, 32, 64, 96, 128, 160, 192, 224}) {
                image.push_back(value);
            }
            camera.PutFile(24, image);
        }
        if (!camera.ServedFile(25)) {
            const std::string json = "{\"speckle\": {\"baseline\": 50.5, \"camera_id\": \"" + id.camera_id + "\"}}\n";
            camera.PutFile(25, std::vector<uint8_t>(json.begin(), json.end()));
        }
    }
}

// The identity is taken by value, so the caller's own copy does not receive the profile's firmware
// and type.
CameraModel& AddProfileCamera(Emulator& emulator, Profile profile, Identity identity, const Knobs& knobs) {
    ApplyProfileIdentity(profile, identity);
    CameraModel& camera = emulator.AddCamera(identity, knobs);
    ApplyProfile(profile, camera);
    return camera;
}

std::optional<std::string> ReceivedClockText(const CameraModel& camera) {
    // Only the first 19 bytes of the 0x20-byte area are read. The result is empty when the area is
    // not defined, as on a camera no profile was applied to, or when its first byte is still 0.
    // Otherwise the string is 19 characters long, and a shorter text keeps the zero bytes behind
    // it.
    auto bytes = camera.ReadMemory(0x1000B158, 19);
    if (!bytes || (*bytes)[0] == 0) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

std::string ProfilesHelp() {
    std::string text;
    for (const ProfileRow& row : kProfileRows) {
        std::string name = row.name;
        // Pads to a column of 10: "generic" gets three spaces. A longer name would be cut.
        name.resize(10, ' ');
        text += "    " + name + row.help + "\n";
    }
    // The feature count, image sizes, frame rates and heartbeat time come from the tables and
    // constants. The rest, including the versions, window addresses and file types, is plain text
    // and has to be edited by hand when the values change. The feature count is of table rows, so
    // an address listed under two features counts twice.
    text +=
        "    every profile: MAC, serial number, camera id, model code, firmware and algorithm version texts\n"
        "    (1.2.11; 4002: 1.2.15), intrinsics and extrinsics (little-endian doubles), hardware status 0 (no\n"
        "    fault), all " +
        std::to_string(std::size(kFeatureRegisters)) + " feature registers\n    (" + FreshStreamsHelp() +
        ", binning and ROI 0), heartbeat time " + std::to_string(profile_data::kHeartTimeMs) +
        " ms,\n"
        "    temperatures, the SDK-data and user-data areas (0x20000 each, quality 1 and APD 0 first), the\n"
        "    custom id, two sensor register files (select 0x10000048, address 0x1000004C, value 0x10000050),\n"
        "    the save (0x10000014, counted) and privilege (0x10007048) registers, and 0x1000B158 where the\n"
        "    host's clock text lands; the document windows: parameter capability 0x10008D28, function\n"
        "    capability 0x1002B1B8, filter 0x10008128, algorithm parameters 0x10009928 (also file types 22,\n"
        "    23, 20, 21), algorithm version 0x1000A528, OS version 0x1002B178, map names 0x1002BDF0; 4002\n"
        "    also the calibration documents of its two sensors (0x1002E1F0, 0x1002EDF0)\n";
    return text;
}

}  // namespace zqemu
