// FQAPI::DeviceGige's device information against every camera profile of
// the emulator: identity, calibration, hardware status, image sizes, custom
// id, the quality results, the speckle files of the R6 in their folder (and
// no folder for an id that could steer a path), and the reads that decide
// the result at open and during a reconnect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/gige/device_gige.h"
#include "emulator/camera_documents.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqemu::Profile;
using zqtest::LogCapture;
namespace data = zqemu::profile_data;

// Opens a device on each emulated camera profile and compares what it gathered, in its information
// record, parameter cache, log and folders, with the data the emulator was built from. Most of
// that is read during the open, so a test prepares registers, memory and faults first, starts its
// log capture, and opens the device last. Later tests repeat single reads on an open device, with
// or without the opening flag, to show how failures are retried, reported and kept out of the
// cache. The speckle tests follow a camera id into a relative folder name and the files stored
// there.
bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A file that can not be opened gives an empty string, so a comparison with served bytes fails
// instead of stopping the test. Binary mode keeps the bytes as they are.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parameter cache hands a float out as its 32 raw bits in an unsigned integer. A copy of the
// bytes gives the same pattern (1.0f is 0x3F800000), where a cast would convert the number to 1.
uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The length comes from the device's array; `expected` is a bare pointer and must have at least N
// elements. The cast narrows wider reference data to float, so exact equality can be asked for.
template <size_t N, typename Number>
void ExpectFloats(const float (&actual)[N], const Number* expected) {
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(actual[i], static_cast<float>(expected[i])) << i;
    }
}

// One camera and what the device should conclude from it. `discovered` is just the starting guess
// given to the constructor; the other fields are checked after the open.
struct ProfileRow {
    Profile profile;
    ZQ_DEVICE_TYPE discovered;  // the type the device object is made with
    int device_type;            // what the model register makes of it
    int idle_multiplier;
    int frame_wait_retries;
    bool old_firmware;
};

TEST(DeviceGigeInfo, EveryProfileIsReadWhole) {
    const ProfileRow rows[] = {
        {Profile::kGeneric, ZQ_DEVICE_K5, 1001, 10, 25, false},
        {Profile::kLocalLoop, ZQ_DEVICE_K7, 1005, 10, 25, false},
        {Profile::kR5, ZQ_DEVICE_R5, 2002, 50, 100, false},
        {Profile::kR6, ZQ_DEVICE_R6, 2101, 10, 25, false},
        {Profile::kW9, ZQ_DEVICE_W9, 4002, 50, 100, false},
        {Profile::kD7Old, ZQ_DEVICE_K5, 1003, 10, 25, true},  // the model register decides
        {Profile::kQ3Old, ZQ_DEVICE_Q3Pro, 6001, 10, 25, true},
    };
    // The quality line checked below is written at Info level.
    EnableInfoLog();
    for (const ProfileRow& row : rows) {
        SCOPED_TRACE(zqemu::ProfileName(row.profile));
        ProfileCamera camera(row.profile, [](zqemu::Identity& id) {
            id.serial_number = "ABCDEFGHIJKLMNOP";  // 16 bytes, no terminating zero
            id.camera_id = "ZQ01AB0000000002";
        });
        // Begun before the open, because the calibration and quality lines are logged while the
        // device opens.
        LogCapture logs;
        auto device = camera.Open(ZQ_SUCCESS, 0, row.discovered);
        const FQAPI::DeviceInfo info = *device->device_info();
        EXPECT_EQ(info.device_type, row.device_type);
        EXPECT_EQ(info.firmware_version, zqemu::ProfileFirmware(row.profile));
        EXPECT_EQ(info.algorithm_version, zqemu::ProfileAlgorithmVersion(row.profile));
        // The text fills its 16 bytes to the last, so a read that relied on a closing zero would
        // run on into whatever follows.
        EXPECT_EQ(info.serial_number, "ABCDEFGHIJKLMNOP");
        EXPECT_EQ(info.camera_id, "ZQ01AB0000000002");
        EXPECT_EQ(info.mac, "02:5a:51:a0:00:02");
        EXPECT_EQ(device->stream_idle_multiplier(), row.idle_multiplier);
        EXPECT_EQ(device->frame_wait_retries(), row.frame_wait_retries);
        EXPECT_EQ(device->get_dev_flags().old_firmware, row.old_firmware);

        // Hardware status 0: no part reports a fault.
        EXPECT_EQ(info.tofsensor_status, 0);
        EXPECT_EQ(info.rgbsensor_status, 0);
        EXPECT_EQ(info.ldLeftTemp_status, 0);
        EXPECT_EQ(info.rtc_status, 0);
        EXPECT_EQ(info.extend_status, 0);
        EXPECT_TRUE(logs.Contains(el::Level::Info, " quality test  OK  apd check result  NO CHECK "));

        const bool two_sensors = row.profile == Profile::kW9;
        // The two-sensor camera takes its intrinsics from calibration documents and must not read
        // this block at all; each of the others reads it exactly once.
        EXPECT_EQ(Only(camera.Requests(), kReadMem, 0x10008068).size(), two_sensors ? 0u : 1u);
        if (two_sensors) {
            // From the calibration documents (their own tests: device_gige_documents_test.cpp).
            ExpectFloats(info.TOF_Intr, zqemu::document_data::kTofIntrinsics[0]);
            ExpectFloats(info.TOF_Intr2, zqemu::document_data::kTofIntrinsics[1]);
            EXPECT_TRUE(logs.Contains(el::Level::Warning, " tof1 unified_depth:1"));
            EXPECT_TRUE(logs.Contains(el::Level::Warning, " tof2 unified_depth:0"));
        } else {
            ExpectFloats(info.TOF_Intr, data::kTofIntrinsics);
            ExpectFloats(info.RGB_Intr, data::kRgbIntrinsics);
            ExpectFloats(info.RD_TD_RGB_Extr, data::kExtrinsics);
            EXPECT_TRUE(logs.Contains(el::Level::Warning, " TOF_Intr 520.25 520.75 320.5 240.5 -0.125 0.0625 "));
            EXPECT_TRUE(logs.Contains(el::Level::Warning, " RD_TD_RGB_Extr 1 0 0 0 1 0 0 0 1 25.5 -1.25 0.5 "));
        }

        // The temperatures of the W9 are fixed point; the cache keeps whole degrees.
        unsigned int apd = 0;
        EXPECT_TRUE(device->get_one_param(ZQ_FLOAT_APD_TEMPERATURE, apd, true));
        // The same cache entry has two forms: the W9 stores the plain number 35, the other cameras
        // the bit pattern of a float.
        EXPECT_EQ(apd, two_sensors ? 35u : FloatBits(data::kApdTemperature));
        float voltage = 0;
        EXPECT_TRUE(device->get_reg<float>(0x10007034, voltage, 2000));
        EXPECT_EQ(voltage, data::kApdVoltage);

        FQAPI::ImageSizeInfo sizes;
        // The second argument asks for the raw size block too, which the count of zeros below
        // relies on.
        EXPECT_TRUE(device->get_image_size_info(sizes, true));
        EXPECT_EQ(sizes.width_3d, 640u);
        EXPECT_EQ(sizes.height_3d, 480u);
        EXPECT_EQ(sizes.width_2d, 1280u);
        EXPECT_EQ(sizes.height_2d, 960u);
        EXPECT_EQ(sizes.raw_width, 1280u);
        EXPECT_EQ(sizes.raw_height, 480u);
        EXPECT_EQ(sizes.dtof_width, two_sensors ? 64u : 0u);
        EXPECT_EQ(sizes.dtof_height, two_sensors ? 8u : 0u);
        EXPECT_EQ(std::count(std::begin(sizes.raw_size_info), std::end(sizes.raw_size_info), 0), 272)
            << "the profile cameras name no raw sizes";

        std::string custom;
        EXPECT_TRUE(device->get_custom_id(custom));
        EXPECT_EQ(custom, "CUSTOM-ABCDEFGHIJKLMNOP");
    }
}

TEST(DeviceGigeInfo, QualityWords) {
    const std::pair<Bytes, const char*> rows[] = {
        {{1, 1}, " quality test  OK  apd check result  OK "},
        {{0, 7}, " quality test  NO CHECK  apd check result  NG "},
    };
    EnableInfoLog();
    for (const auto& row : rows) {
        ProfileCamera camera(Profile::kGeneric);
        // Two result bytes, quality test first and APD check second. In these rows 1 gives OK, 0
        // gives NO CHECK and 7 gives NG. They must be in place before the open, which is when the
        // line is logged.
        camera.Model().WriteMemory(0x1000B178, row.first.data(), 2);
        LogCapture logs;
        auto device = camera.Open();
        EXPECT_TRUE(logs.Contains(el::Level::Info, row.second)) << logs.Dump();
    }
}

TEST(DeviceGigeInfo, SpeckleFilesGoToTheCamerasFolder) {
    // The id is given in lower case so that the folder also proves the conversion: ZQ01R6AA, then
    // 9999 dropped, then 5A02.
    ProfileCamera camera(Profile::kR6, [](zqemu::Identity& id) { id.camera_id = "zq01r6aa99995a02"; });
    auto device = camera.Open(ZQ_SUCCESS, 0, ZQ_DEVICE_R6);
    // Characters 0-7 and 12-15 of the (upper-case) id.
    const std::string folder = "data/ZQ01R6AA5A02";
    auto pgm = camera.Model().ServedFile(24);
    auto config = camera.Model().ServedFile(25);
    // Both files are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(pgm && config);
    EXPECT_EQ(FileText(folder + "/reference.pgm"), std::string(pgm->bytes->begin(), pgm->bytes->end()));
    EXPECT_EQ(FileText(folder + "/r6_config.json"), std::string(config->bytes->begin(), config->bytes->end()));
}

TEST(DeviceGigeInfo, MissingSpeckleFilesDoNotFailTheOpen) {
    zqemu::Knobs knobs;
    // Refuses the transfers at their first stage, and has to be set before the camera is made
    // because the files are fetched during the open.
    knobs.file_faults.push_back({zqemu::FileStage::kBegin, 0, zqemu::FileFaultKind::kRefuse, 2});
    ProfileCamera camera(Profile::kR6, {}, knobs);
    LogCapture logs;
    // The open is still expected to succeed: both files are reported as errors in the log and
    // nothing is left in the folder.
    auto device = camera.Open(ZQ_SUCCESS, 0, ZQ_DEVICE_R6);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "fetch_files speckle_reference_pgm failed"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, "fetch_files speckle_config failed"));
    EXPECT_FALSE(PathExists("data/ZQ0000000001/reference.pgm"));
}

TEST(DeviceGigeInfo, CameraIdThatCouldSteerAPathGetsNoFolder) {
    // The id comes from the camera and would become part of a path, so each text here is too short
    // or has a character outside the allowed set in a part that is used.
    const char* hostile[] = {
        "../../etc/x",       // short, with separators
        "ZQ01AB00000001",    // short
        "ZQ01/../....0001",  // a separator among characters 0-7
        "ZQ01AB000000..//",  // and among 12-15
        "ZQ01 AB000000001",  // a blank
        "ZQ01AB0\n00000001",
    };
    for (const char* id_text : hostile) {
        SCOPED_TRACE(id_text);
        ProfileCamera camera(Profile::kR6, [&](zqemu::Identity& id) { id.camera_id = id_text; });
        LogCapture logs;
        // An unusable id costs only the speckle files; the open itself succeeds.
        auto device = camera.Open(ZQ_SUCCESS, 0, ZQ_DEVICE_R6);
        EXPECT_TRUE(logs.Contains(el::Level::Error, " camera id can not name a folder, speckle files not fetched"));
        // Tells something only in a working directory that had no data folder beforehand, as the
        // path is relative.
        EXPECT_FALSE(PathExists("data"));
        EXPECT_FALSE(PathExists("../etc"));
        // The id is checked before the first transfer, so the camera is not even asked for the
        // files.
        EXPECT_TRUE(camera.Model().Transfers().empty());
    }
}

TEST(DeviceGigeInfo, FolderNameOfACameraId) {
    // At least 16 characters are needed, and those at 0-7 and 12-15 must be letters, digits, '-'
    // or '_'. The third row keeps ab-_CD12, skips xxxx and adds 9-_Z; its lower case stays, so
    // upper-casing is not done here. The fourth has 15 characters and is refused.
    const std::pair<const char*, const char*> rows[] = {
        {"ZQ01AB0000000002", "data/ZQ01AB000002"},
        {"ZQ01AB00/../0002", "data/ZQ01AB000002"},  // characters 8-11 are not part of the name
        {"ab-_CD12xxxx9-_Z and more", "data/ab-_CD129-_Z"},
        {"ZQ01AB000000000", nullptr},
        {"ZQ01AB0.0000..02", nullptr},
        {"ZQ01AB000000\\002", nullptr},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        // A marker value: on a refusal the output must be left as the caller had it.
        std::string folder = "unchanged";
        EXPECT_EQ(FQAPI::CameraDataFolder(row.first, folder), row.second != nullptr) << row.first;
        EXPECT_EQ(folder, row.second != nullptr ? row.second : "unchanged") << row.first;
    }
}

TEST(DeviceGigeInfo, HandleFromTheMacAndZeroRegisters) {
    ProfileCamera camera(Profile::kGeneric);
    camera.Model().WriteRegister(0x10007000, 7);  // a model the table does not know: its own code
    auto device = camera.Open();
    EXPECT_EQ(device->device_info()->device_type, 7);
    // The handle is the MAC as a number, taken from the registers at 0x0008 and 0x000C.
    EXPECT_EQ(device->device_info()->handle, kMac);

    // Zeros on a reconnect keep the handle; at open they are the handle.
    camera.Model().WriteRegister(0x0008, 0);
    camera.Model().WriteRegister(0x000C, 0);
    // False stands for a reconnect: the MAC text follows the registers to zero while the handle
    // stays, so an owner that knows the device by its handle can still find it. True, as at open,
    // takes the zero.
    EXPECT_TRUE(device->get_device_base_info(false));
    EXPECT_EQ(device->device_info()->handle, kMac);
    EXPECT_EQ(device->device_info()->mac, "00:00:00:00:00:00");
    EXPECT_TRUE(device->get_device_base_info(true));
    EXPECT_EQ(device->device_info()->handle, 0u);
}

TEST(DeviceGigeInfo, FailedModelReadKeepsTheType) {
    ProfileCamera camera(Profile::kGeneric);
    // The read that would replace the type fails, so the R4 given to the constructor stays and the
    // open still succeeds.
    camera.AddFault(kReadReg, 0x10007000, ControlFaultKind::kStatus, 0x8006);
    auto device = camera.Open(ZQ_SUCCESS, 0, ZQ_DEVICE_R4);
    EXPECT_EQ(device->device_info()->device_type, ZQ_DEVICE_R4);
}

TEST(DeviceGigeInfo, AFeatureReadFailingOnceIsReadAgainAtOpenOnly) {
    ProfileCamera camera(Profile::kGeneric);
    const uint32_t gain = 0x10002044;
    camera.AddFault(kReadReg, gain, ControlFaultKind::kStatus, 0x8006);
    auto device = camera.Open();
    // Two reads: the refused one and the repeat that let the open succeed.
    EXPECT_EQ(Only(camera.Requests(), kReadReg, gain).size(), 2u);

    // Without the opening flag the first failure ends the read, with its line.
    device->set_request_resend(false);  // one request per read, so one fault is one failure
    camera.AddFault(kReadReg, gain, ControlFaultKind::kStatus, 0x8006);
    LogCapture logs;
    const size_t mark = camera.Mark();
    EXPECT_FALSE(device->get_device_info_extend(false));
    const FQAPI::RegisterName name(gain);
    EXPECT_TRUE(
        logs.Contains(el::Level::Error, std::string(" get device extend info failed, reg_addr:") + name.text()));
    EXPECT_EQ(Only(camera.RequestsSince(mark), kReadReg, gain).size(), 1u);
    // This register comes after the gain in the reading order, so its absence shows that the loop
    // stopped at the failure rather than skipping over it.
    EXPECT_TRUE(Only(camera.RequestsSince(mark), kReadReg, 0x100020D4).empty());  // the next feature: not read
}

TEST(DeviceGigeInfo, ASecondTryDoesNotHideAnEarlierFailure) {
    // The exposure register fails both tries; the gain register's second try
    // succeeds, which must not turn the open into a success.
    ProfileCamera camera(Profile::kGeneric);
    // The fault counts decide the case: two refusals use up both tries of the exposure register,
    // one leaves the gain register a good second try. The failure must outlive the later success.
    camera.AddFault(kReadReg, 0x1000209C, ControlFaultKind::kStatus, 0x8006, 2);
    camera.AddFault(kReadReg, 0x10002044, ControlFaultKind::kStatus, 0x8006, 1);
    // The argument is the result the open must return.
    auto device = camera.Open(ZQ_E_GET_DEVICEINFO_ERROR);
}

TEST(DeviceGigeInfo, ImageSizesWithAndWithoutTheRawBlock) {
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    FQAPI::ImageSizeInfo sizes;
    // A marker that a read would overwrite, by data or by zeros, so an untouched block can be told
    // from a cleared one.
    sizes.raw_size_info[0] = 0xEE;
    camera.Model().WriteRegister(0x10002004, 320);
    EXPECT_TRUE(device->get_image_size_info(sizes, false));
    EXPECT_EQ(sizes.width_3d, 320u);
    EXPECT_EQ(sizes.raw_size_info[0], 0xEE);  // untouched without the raw block
    // The read also refreshes the cache: 320 is expected there without a further step.
    unsigned int cached = 0;
    EXPECT_TRUE(device->get_one_param(ZQ_INT_3D_IMAGE_WIDTH, cached, true));
    EXPECT_EQ(cached, 320u);

    // A pair with a failed read is not cached.
    device->set_request_resend(false);
    camera.Model().WriteRegister(0x10001004, 640);
    // The width of the pair is read well and the height is refused. The caller's structure already
    // holds the new 640, but the cache keeps 1280, so it never pairs a new width with an old
    // height. Re-sends are off, or a second request would get past the single fault.
    camera.AddFault(kReadReg, 0x10001008, ControlFaultKind::kStatus, 0x8006);
    EXPECT_FALSE(device->get_image_size_info(sizes, false));
    EXPECT_EQ(sizes.width_2d, 640u);
    EXPECT_TRUE(device->get_one_param(ZQ_INT_2D_IMAGE_WIDTH, cached, true));
    EXPECT_EQ(cached, 1280u);

    // With the raw block asked for, its failure alone fails the call.
    camera.AddFault(kReadMem, 0x1002BFF0, ControlFaultKind::kStatus, 0x8006);
    EXPECT_FALSE(device->get_image_size_info(sizes, true));

    // A block the camera sends whole is taken whole; one it cuts short names
    // no sizes (the bytes it did not send are not the earlier block's).
    std::vector<uint8_t> block(272);
    for (size_t i = 0; i < block.size(); ++i) {
        // Neighbouring bytes differ, so a shifted or partial copy shows. The value wraps at a
        // byte: index 254 gives 255, index 255 gives 0 and index 256 gives 1 again.
        block[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_TRUE(camera.Model().WriteMemory(0x1002BFF0, block.data(), block.size()));
    EXPECT_TRUE(device->get_image_size_info(sizes, true));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), std::begin(sizes.raw_size_info)));
    // Clears away the good block just read, so the zeros counted below can only come from the next
    // call.
    std::fill(std::begin(sizes.raw_size_info), std::end(sizes.raw_size_info), 0xEE);
    // The answer carries a 4-byte address before its data, so 4 + 100 leaves 100 of the 272 bytes.
    // The call still succeeds, but even those 100 are dropped and the whole block becomes zero.
    camera.AddFault(kReadMem, 0x1002BFF0, ControlFaultKind::kPayloadLength, 4 + 100);
    EXPECT_TRUE(device->get_image_size_info(sizes, true));
    EXPECT_EQ(std::count(std::begin(sizes.raw_size_info), std::end(sizes.raw_size_info), 0), 272);
}

}  // namespace
