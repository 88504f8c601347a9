// FQAPI::DeviceGige's files against an emulated camera: uploads (the three
// archive types unpacked by the camera to the same files, map files,
// parameter import, the obstacle register), downloads by string feature with
// their extension rules and the location map's safe extraction, the firmware
// upgrade over the file channel and the two-sensor camera's legacy transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/common/zip_archive.h"
#include "api/gige/device_gige.h"
#include "api/gige/legacy_transfer_packets.h"
#include "emulator/archive.h"
#include "emulator/camera_documents.h"
#include "emulator/camera_files.h"
#include "tests/common/pipe_reader.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kAvoidSetRet = 0x10000060;
constexpr uint32_t kFirmwareName = 0x1000000C;
constexpr uint32_t kRestart = 0x10000008;

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The WRITEREG requests since `mark`, as (first address, value).
std::vector<std::pair<uint32_t, uint32_t>> Writes(ProfileCamera& camera, size_t mark) {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& request : Only(camera.RequestsSince(mark), kWriteReg)) {
        writes.emplace_back(request.address, WrittenValue(request));
    }
    return writes;
}

uint64_t FileConnections(ProfileCamera& camera) { return camera.Model().GetCounters().file_connections; }

// The process's peak resident size in KiB (VmHWM), -1 when unknown.
long PeakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Starts the peak resident size again from the present one; false when the
// system does not let it.
bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// ---- uploads -----------------------------------------------------------------

TEST(DeviceGigeUpload, ArchiveTypesAreZipsInDataThatTheCameraUnpacksToTheSameFiles) {
    WriteFile("first.txt", "the first file\n");
    WriteFile("second.bin", std::string("\0\1\2\3binary", 10));
    const struct {
        int type;
        const char* archive;
        bool avoid_register;
    } cases[] = {{0, "./data/high.zip", false}, {1, "./data/low.zip", false}, {4, "./data/obstracle.zip", true}};
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const size_t mark = camera.Mark();
        ASSERT_EQ(device->upload_files({"first.txt", "second.bin"}, c.type), ZQ_SUCCESS);
        EXPECT_TRUE(Exists(c.archive));
        auto stored = camera.Model().LastUpload(c.type);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->bytes, ReadFile(c.archive));  // the archive itself went, unchanged
        ASSERT_TRUE(stored->unpacked_ok);
        ASSERT_EQ(stored->unpacked.size(), 2u);
        EXPECT_EQ(stored->unpacked[0].name, "first.txt");
        EXPECT_EQ(stored->unpacked[0].bytes, ReadFile("first.txt"));
        EXPECT_EQ(stored->unpacked[1].name, "second.bin");
        EXPECT_EQ(stored->unpacked[1].bytes, ReadFile("second.bin"));
        const auto writes = Writes(camera, mark);
        if (c.avoid_register) {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0], std::make_pair(kAvoidSetRet, 1u));
        } else {
            EXPECT_TRUE(writes.empty());
        }
    }
}

TEST(DeviceGigeUpload, RefusalsBeforeAnyTransfer) {
    WriteFile("map.txt", "not a map");
    ProfileCamera camera(Profile::kGeneric);
    {
        // A closed device is -13 even with an empty list.
        FQAPI::DeviceGige closed(ZQ_DEVICE_K5);
        EXPECT_EQ(closed.upload_files({}, 0), ZQ_E_DEVICE_NOT_CONNECTED);
    }
    auto device = camera.Open();
    EXPECT_EQ(device->upload_files({}, 0), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device->upload_files({"map.txt"}, 11), ZQ_E_INPUT_ILLEGAL);
    // zip_create fails on a missing input: -1, and no connection is made.
    EXPECT_EQ(device->upload_files({"missing.txt"}, 1), ZQ_ERROR);
    EXPECT_EQ(FileConnections(camera), 0u);
    // 35 is the two-sensor camera's; the file layer refuses it elsewhere.
    EXPECT_EQ(device->upload_files({"map.txt"}, 35), ZQ_E_FILE_INVALID);
}

TEST(DeviceGigeUpload, FirmwareBeforeTheFileChannelGetsNeedUpdateForEveryType) {
    WriteFile("a.bin", "x");
    ProfileCamera camera(Profile::kGeneric, [](zqemu::Identity& id) { id.firmware_version = "1.0.2.5_230601"; });
    auto device = camera.Open();
    ASSERT_FALSE(device->get_dev_flags().tcp_file_transfer);
    for (int type : {0, 1, 2, 4, 5, 11, 14}) {
        EXPECT_EQ(device->upload_files({"a.bin"}, type), ZQ_E_DEVICE_NEED_UPDATE) << type;
    }
    EXPECT_EQ(device->firmwareupgrade("a.bin"), ZQ_E_DEVICE_NEED_UPDATE);
    EXPECT_EQ(FileConnections(camera), 0u);
}

TEST(DeviceGigeUpload, MapFilesGoOneByOneAndTheFirstFailureEndsTheUpload) {
    WriteFile("one.bin", "first map");
    WriteFile("three.bin", "third map");
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    // ".bin" before a further extension passes the test on the first path.
    WriteFile("zero.bin.part", "part");
    EXPECT_EQ(device->upload_files({"zero.bin.part"}, 11), ZQ_SUCCESS);
    EXPECT_EQ(device->upload_files({"one.bin", "two-missing.bin", "three.bin"}, 11), ZQ_E_FILE_INVALID);
    auto uploads = camera.Model().Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(*uploads[0].bytes, AsBytes("part"));
    EXPECT_EQ(*uploads[1].bytes, AsBytes("first map"));  // the third was never sent
    EXPECT_EQ(uploads[1].file_type, 11);
}

TEST(DeviceGigeUpload, TheArchiveIsNeverReadOrWrittenThroughALink) {
    WriteFile("secret.txt", "keep me");
    WriteFile("first.txt", "first");
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    ASSERT_EQ(::mkdir("data", 0755), 0);
    ASSERT_EQ(::symlink("../secret.txt", "data/high.zip"), 0);
    EXPECT_EQ(device->upload_files({"first.txt"}, 0), ZQ_ERROR);
    EXPECT_EQ(ReadFile("secret.txt"), AsBytes("keep me"));
    EXPECT_EQ(FileConnections(camera), 0u);

    // "./data" itself a link: refused before anything is made there.
    ASSERT_EQ(::mkdir("elsewhere", 0755), 0);
    ASSERT_EQ(::unlink("data/high.zip"), 0);
    ASSERT_EQ(::rmdir("data"), 0);
    ASSERT_EQ(::symlink("elsewhere", "data"), 0);
    EXPECT_EQ(device->upload_files({"first.txt"}, 1), ZQ_ERROR);
    EXPECT_FALSE(Exists("elsewhere/low.zip"));
    EXPECT_EQ(FileConnections(camera), 0u);
}

TEST(DeviceGigeUpload, UploadsOfOneArchiveTypeTakeTurns) {
    // Two threads upload different files as type 0 at once: each archive the
    // camera receives must be one thread's whole set, never a mix.
    WriteFile("left.txt", std::string(200000, 'L'));
    WriteFile("right.txt", std::string(200000, 'R'));
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    constexpr int kRounds = 4;
    std::vector<ZQ_STATE> results(2 * kRounds, ZQ_ERROR);
    std::thread left([&] {
        for (int i = 0; i < kRounds; ++i) results[static_cast<size_t>(i)] = device->upload_files({"left.txt"}, 0);
    });
    std::thread right([&] {
        for (int i = 0; i < kRounds; ++i)
            results[static_cast<size_t>(kRounds + i)] = device->upload_files({"right.txt"}, 0);
    });
    left.join();
    right.join();
    for (ZQ_STATE result : results) {
        EXPECT_EQ(result, ZQ_SUCCESS);
    }
    auto uploads = camera.Model().Uploads();
    ASSERT_EQ(uploads.size(), static_cast<size_t>(2 * kRounds));
    int lefts = 0;
    for (const auto& upload : uploads) {
        ASSERT_TRUE(upload.unpacked_ok);
        ASSERT_EQ(upload.unpacked.size(), 1u);
        lefts += upload.unpacked[0].name == "left.txt" ? 1 : 0;
        EXPECT_EQ(upload.unpacked[0].bytes, ReadFile(upload.unpacked[0].name));
    }
    EXPECT_EQ(lefts, kRounds);
}

TEST(DeviceGigeUpload, ParameterImportWritesTheCamerasRegisters) {
    ProfileCamera camera(Profile::kGeneric);
    auto device = camera.Open();
    WriteFile("params.bin", "0x10000200=77\n0x10000204=1234\n");
    ASSERT_EQ(device->upload_files({"params.bin"}, 14), ZQ_SUCCESS);
    EXPECT_EQ(camera.Model().ReadRegister(0x10000200), 77u);
    EXPECT_EQ(camera.Model().ReadRegister(0x10000204), 1234u);
    EXPECT_EQ(camera.Model().GetCounters().parameter_imports, 1u);
}

// ---- downloads ---------------------------------------------------------------

TEST(DeviceGigeDownload, ExtensionRulesAndTheBytesOfEachType) {
    ProfileCamera camera(Profile::kGeneric);
    zqemu::ApplyCameraFiles(camera.Model(), zqemu::LocationMapForm::kPlain);
    auto device = camera.Open();
    const struct {
        int request;
        const char* given;
        const char* written;
        int file_type;
    } cases[] = {
        {ZQ_STRING_DEVICE_LOG_NAME, "devlog", "devlog.zip", 7},
        {ZQ_STRING_DEVICE_LOG_NAME, "devlog2.zip", "devlog2.zip", 7},
        {ZQ_STRING_APP_ALGOR_LOG_NAME, "algo.zip.old", "algo.zip.old.zip", 8},
        {ZQ_STRING_BUILD_MAP_FILE, "build", "build.zip", 13},
        {ZQ_STRING_APD_CALIB_NAME, "calib", "calib.csv", 6},
        {ZQ_STRING_RAW_IMAGE, "raw.bin", "raw.bin", 9},
        {15, "exported", "exported.bin", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(device->download_file(c.given, c.request, 0), ZQ_SUCCESS);
        auto served = camera.Model().ServedFile(c.file_type);
        ASSERT_TRUE(served);
        EXPECT_EQ(ReadFile(c.written), *served->bytes);
    }
    // The export is the camera's registers.
    auto exported = zqemu::ParseParameterFile(ReadFile("exported.bin"));
    EXPECT_EQ(exported.at(0x10000058), *camera.Model().ReadRegister(0x10000058));

    const uint64_t connections = FileConnections(camera);
    EXPECT_EQ(device->download_file("x", ZQ_STRING_LOCATION_MAP_NAME, 0), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device->download_file(nullptr, ZQ_STRING_RAW_IMAGE, 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(FileConnections(camera), connections);
}

TEST(DeviceGigeDownload, TheLocationMapIsExtractedBesideItself) {
    ProfileCamera camera(Profile::kGeneric);
    zqemu::ApplyCameraFiles(camera.Model(), zqemu::LocationMapForm::kPlain);
    auto device = camera.Open();
    ASSERT_EQ(::mkdir("maps", 0755), 0);
    ASSERT_EQ(device->download_file("maps/location.bin.tmp", ZQ_STRING_LOCATION_MAP_FILE, 0), ZQ_SUCCESS);
    EXPECT_TRUE(Exists("maps/location.bin.tmp.bin"));
    const auto entries = zqemu::LocationMapEntries(zqemu::LocationMapForm::kPlain);
    EXPECT_EQ(ReadFile("maps/map.yaml"), entries[0].bytes);
    EXPECT_EQ(ReadFile("maps/map.pgm"), entries[1].bytes);

    // No separator: into "./"; one '\' only: into the folder before it.
    ASSERT_EQ(device->download_file("plain", ZQ_STRING_LOCATION_MAP_FILE, 0), ZQ_SUCCESS);
    EXPECT_TRUE(Exists("plain.bin"));
    EXPECT_EQ(ReadFile("map.yaml"), entries[0].bytes);
    ASSERT_EQ(device->download_file("win\\loc", ZQ_STRING_LOCATION_MAP_FILE, 0), ZQ_SUCCESS);
    EXPECT_TRUE(Exists("win\\loc.bin"));
    EXPECT_EQ(ReadFile("win/map.yaml"), entries[0].bytes);
}

// A location map that cannot be extracted whole is a failed download: the
// archive (it arrived whole) stays, nothing of the map does.  Refused
// before anything is written (an escaping entry), or part-way (a damaged
// entry after a good one).
TEST(DeviceGigeDownload, ALocationMapNotExtractedWholeFailsAndLeavesNoMap) {
    ProfileCamera camera(Profile::kGeneric);
    zqemu::ApplyCameraFiles(camera.Model(), zqemu::LocationMapForm::kEscaping);
    auto device = camera.Open();
    ASSERT_EQ(::mkdir("maps", 0755), 0);
    {
        LogCapture log;
        EXPECT_EQ(device->download_file("maps/location", ZQ_STRING_LOCATION_MAP_FILE, 0), ZQ_E_FILE_INVALID);
        EXPECT_TRUE(Exists("maps/location.bin"));
        EXPECT_FALSE(Exists("escaped.txt"));
        EXPECT_FALSE(Exists("maps/map.yaml"));
        EXPECT_TRUE(
            log.Contains(el::Level::Error, " zip_extract error, ret:" + std::to_string(FQAPI::kZipEntryRefused)))
            << log.Dump();
    }
    const auto entries = zqemu::LocationMapEntries(zqemu::LocationMapForm::kPlain);
    Bytes archive = zqemu::WriteZip({entries[0], {"map.pgm", Bytes(20000, 0x5A)}});
    // The second entry's deflate data, a little way in, made wrong.
    size_t last = 0;
    for (size_t i = 0; i + 4 < archive.size(); ++i) {
        if (archive[i] == 0x50 && archive[i + 1] == 0x4B && archive[i + 2] == 0x03 && archive[i + 3] == 0x04) {
            last = i;
        }
    }
    archive[last + 30 + 7 + (archive[last + 28] | archive[last + 29] << 8) + 3] ^= 0x55;
    camera.Model().PutFile(12, archive);
    LogCapture log;
    EXPECT_EQ(device->download_file("maps/damaged", ZQ_STRING_LOCATION_MAP_FILE, 0), ZQ_E_FILE_INVALID);
    EXPECT_EQ(ReadFile("maps/damaged.bin"), archive);
    EXPECT_FALSE(Exists("maps/map.yaml"));
    EXPECT_FALSE(Exists("maps/map.pgm"));
    EXPECT_TRUE(log.Contains(el::Level::Error, " zip_extract error, ret:" + std::to_string(FQAPI::kZipReadFailed)))
        << log.Dump();
}

TEST(DeviceGigeDownload, ABadDigestLeavesNoFile) {
    zqemu::Knobs knobs;
    knobs.head_md5 = std::string(32, '0');
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    zqemu::ApplyCameraFiles(camera.Model(), zqemu::LocationMapForm::kPlain);
    auto device = camera.Open();
    EXPECT_EQ(device->download_file("calib", ZQ_STRING_APD_CALIB_NAME, 0), ZQ_E_CRC_CHECK_FAILED);
    EXPECT_FALSE(Exists("calib.csv"));
    // A type the camera holds no file for.
    EXPECT_FALSE(device->fetch_files("reference.pgm", 24));
    EXPECT_FALSE(Exists("reference.pgm"));
}

// ---- firmware ----------------------------------------------------------------

TEST(DeviceGigeFirmware, TheImageGoesAsType5ThenTheNameAndRestartRegisters) {
    WriteFile("firmware.img", std::string(5000, 'F'));
    ProfileCamera camera(Profile::kGeneric);
    {
        FQAPI::DeviceGige closed(ZQ_DEVICE_K5);
        EXPECT_EQ(closed.firmwareupgrade("firmware.img"), ZQ_E_DEVICE_NOT_CONNECTED);
    }
    auto device = camera.Open();
    const size_t mark = camera.Mark();
    ASSERT_EQ(device->firmwareupgrade("firmware.img"), ZQ_SUCCESS);
    auto stored = camera.Model().LastUpload(5);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->bytes, ReadFile("firmware.img"));
    const auto writes = Writes(camera, mark);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(kFirmwareName, 1u));
    EXPECT_EQ(writes[1], std::make_pair(kRestart, 1u));
    const auto counters = camera.Model().GetCounters();
    EXPECT_EQ(counters.restarts, 1u);
    EXPECT_EQ(counters.firmware_installs, 1u);
    EXPECT_EQ(device->firmwareupgrade("missing.img"), ZQ_E_FILE_INVALID);
    // A path that opens but cannot be read installs nothing.
    ASSERT_EQ(mkdir("folder.img", 0755), 0);
    EXPECT_EQ(device->firmwareupgrade("folder.img"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(camera.Model().GetCounters().firmware_installs, 1u);
    EXPECT_EQ(Writes(camera, mark).size(), 2u);
}

// ---- the two-sensor camera -------------------------------------------------------

class TwoSensorFiles : public testing::Test {
protected:
    void SetUp() override { Start({}); }
    void Start(const std::vector<zqemu::LegacyFault>& faults) {
        device_.reset();
        camera_.reset();
        zqemu::Knobs knobs;
        knobs.legacy.enabled = true;
        knobs.legacy.faults = faults;
        camera_ = std::make_unique<ProfileCamera>(Profile::kW9, nullptr, knobs);
        device_ = camera_->Open(ZQ_SUCCESS, 0, ZQ_DEVICE_W9);
        FQAPI::DeviceGige::LegacyTiming timing;
        timing.start_ms = 500;
        timing.block_ms = 500;
        timing.end_ms = 500;
        timing.settle_ms = 0;
        device_->set_legacy_timing(timing);
    }
    size_t Datagrams() { return camera_->Model().Recorded().size(); }

    std::unique_ptr<ProfileCamera> camera_;
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

TEST_F(TwoSensorFiles, FirmwareGoesThroughTheLegacyTransferWithoutRegisters) {
    // An odd number of digits: the last byte's low nibble is 0.
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"AB\r\n", {0xAB}},
        {"0102:0a0B\n7", {0x01, 0x02, 0x0A, 0x0B, 0x70}},
        {std::string(3840, 'e'), Bytes(1920, 0xEE)},  // exactly two blocks: an empty remainder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        WriteFile("image.hex", c.text);
        const size_t mark = camera_->Mark();
        ASSERT_EQ(device_->firmwareupgrade("image.hex"), ZQ_SUCCESS);
        auto stored = camera_->Model().LastUpload(5);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, "legacy-firmware");
        EXPECT_EQ(*stored->bytes, c.bytes);
        EXPECT_TRUE(Writes(*camera_, mark).empty());
    }
    // Middle blocks, remainder, start and end, one datagram each.
    EXPECT_EQ(Datagrams(), 3u + 3u + 3u + 2u + 3u);
}

TEST_F(TwoSensorFiles, ParameterFilesGoInListOrderAndOtherTypesAreRefused) {
    WriteFile("p1.bin", std::string("\x01\x85payload-one", 13));
    WriteFile("p2.bin", std::string("\x01\x02payload-two", 13));
    ASSERT_EQ(device_->upload_files({"p1.bin", "p2.bin"}, 2), ZQ_SUCCESS);
    auto uploads = camera_->Model().Uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(*uploads[0].bytes, ReadFile("p1.bin"));
    EXPECT_EQ(uploads[0].msg_index, 0xFF85u);  // the second byte, signed and widened
    EXPECT_EQ(*uploads[1].bytes, ReadFile("p2.bin"));
    EXPECT_EQ(device_->upload_files({"p1.bin"}, 0), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(device_->upload_files({"p1.bin"}, 11), ZQ_E_NOT_SUPPORT);
}

TEST_F(TwoSensorFiles, CalibrationDocumentsGoToTheirSensorsWindows) {
    const std::string first = R"({"Intr_TOF": [1, 0, 2, 0, 1, 3, 0, 0, 1]})";
    const std::string second = R"({"Intr_TOF": [4, 0, 5, 0, 4, 6, 0, 0, 1]})";
    WriteFile("c0.json", first);
    WriteFile("c1.json", second);
    // Only the first path counts.
    ASSERT_EQ(device_->upload_files({"c0.json", "c1.json"}, 3), ZQ_SUCCESS);
    ASSERT_EQ(device_->upload_files({"c1.json"}, 35), ZQ_SUCCESS);
    EXPECT_EQ(camera_->Model().Document(zqemu::kCalibrationWindow), first);
    EXPECT_EQ(camera_->Model().Document(zqemu::kCalibrationWindow2), second);
    // A missing file reads as the empty text, which memory refuses; a
    // document too long for memory (the calibration windows have no file
    // type) fails too.  Neither changes a window.
    EXPECT_EQ(device_->upload_files({"missing.json"}, 3), ZQ_E_NETWORK_ERROR);
    WriteFile("long.json", "{\"pad\": \"" + std::string(1600, 'x') + "\"}");
    EXPECT_EQ(device_->upload_files({"long.json"}, 35), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(camera_->Model().Document(zqemu::kCalibrationWindow), first);
    EXPECT_EQ(camera_->Model().Document(zqemu::kCalibrationWindow2), second);
    EXPECT_EQ(Datagrams(), 0u);
}

TEST_F(TwoSensorFiles, BadFilesAreRefusedBeforeAnyDatagram) {
    WriteFile("image.BIN", "00");
    WriteFile("image.bin.old", "00");
    WriteFile("zero.bin", std::string("\x00\x01", 2));
    WriteFile("short.bin", "\x01");
    EXPECT_EQ(device_->firmwareupgrade("image.BIN"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_->firmwareupgrade("image.bin.old"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_->firmwareupgrade("missing.bin"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_->upload_files({"zero.bin"}, 2), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_->upload_files({"short.bin"}, 2), ZQ_E_FILE_INVALID);
    // A path that opens but cannot be read is no empty file.
    ASSERT_EQ(mkdir("folder.hex", 0755), 0);
    ASSERT_EQ(mkdir("folder.bin", 0755), 0);
    EXPECT_EQ(device_->firmwareupgrade("folder.hex"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_->upload_files({"folder.bin"}, 2), ZQ_E_FILE_INVALID);
    // Nor is a device that never ends: refused, not read until memory runs out.
    ASSERT_EQ(symlink("/dev/zero", "endless.hex"), 0);
    EXPECT_EQ(device_->firmwareupgrade("endless.hex"), ZQ_E_FILE_INVALID);
    // Nor a pipe nobody writes, which must not hold the call in its open.
    ASSERT_EQ(mkfifo("pipe.hex", 0600), 0);
    ASSERT_EQ(mkfifo("pipe.bin", 0600), 0);
    ZQ_STATE firmware = ZQ_SUCCESS;
    ZQ_STATE parameters = ZQ_SUCCESS;
    EXPECT_TRUE(zqtest::EndsWithoutAWriter("pipe.hex", [&] { firmware = device_->firmwareupgrade("pipe.hex"); }));
    EXPECT_TRUE(zqtest::EndsWithoutAWriter("pipe.bin", [&] { parameters = device_->upload_files({"pipe.bin"}, 2); }));
    EXPECT_EQ(firmware, ZQ_E_FILE_INVALID);
    EXPECT_EQ(parameters, ZQ_E_FILE_INVALID);
    EXPECT_EQ(Datagrams(), 0u);
    EXPECT_FALSE(camera_->Model().LastUpload(5));
}

// A parameter file longer than the block transfer carries is refused by its
// size, unread: a sparse file four times that long, whose pages cost nothing
// until read, must not raise the process's resident size.
TEST_F(TwoSensorFiles, AParameterFileTooLongIsRefusedBeforeItIsRead) {
    const uint64_t size = 4 * static_cast<uint64_t>(FQAPI::LegacyLargestFile(FQAPI::LegacyKind::kParam));
    WriteFile("huge.bin", std::string("\x01\x02", 2));
    ASSERT_EQ(::truncate("huge.bin", static_cast<off_t>(size)), 0);
    const bool reset = ResetPeakResident();
    const long before = PeakResidentKib();
    ASSERT_GT(before, 0);
    LogCapture log;
    EXPECT_EQ(device_->upload_files({"huge.bin"}, 2), ZQ_E_FILE_INVALID);
    const long grown = PeakResidentKib() - before;
    EXPECT_LT(grown, 32 * 1024) << "peak resident size grew by " << grown << " KiB (reset: " << reset << ")";
    EXPECT_TRUE(log.Contains(el::Level::Error,
                             " file too large for the block transfer, file_name:huge.bin size:" + std::to_string(size)))
        << log.Dump();
    EXPECT_EQ(Datagrams(), 0u);
}

// A second legacy transfer to the camera while one waits for its end reply
// is refused before it sends anything: the camera's replies carry no
// transfer id, so a reply to the second (its start's) would otherwise end
// the first's wait as if the camera had taken the whole image.
TEST_F(TwoSensorFiles, ASecondTransferMeanwhileIsRefusedAndTakesNoReplyOfTheFirst) {
    using zqemu::LegacyFaultKind;
    using zqemu::LegacyStage;
    Start({{LegacyStage::kEnd, 0, LegacyFaultKind::kSilence, 0}});
    FQAPI::DeviceGige::LegacyTiming timing;
    timing.start_ms = 2000;
    timing.block_ms = 2000;
    timing.end_ms = 10000;  // the second call comes within it, also on a loaded machine
    timing.settle_ms = 0;
    device_->set_legacy_timing(timing);
    WriteFile("image.hex", std::string(2 * 960 + 10, 'a'));
    WriteFile("p1.bin", std::string("\x01\x02payload-one", 13));
    LogCapture log;
    ZQ_STATE first = ZQ_SUCCESS;
    std::thread upgrade([&] { first = device_->firmwareupgrade("image.hex"); });
    auto end_sent = [&] {
        for (const auto& datagram : camera_->Model().Recorded()) {
            if (datagram.bytes.size() == 4 && datagram.bytes[3] == 4) {
                return true;
            }
        }
        return false;
    };
    const bool waiting = Eventually(end_sent);
    const size_t before = Datagrams();
    const ZQ_STATE second = device_->upload_files({"p1.bin"}, 2);
    const size_t after = Datagrams();
    upgrade.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(second, ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(log.Contains(el::Level::Error, " another legacy transfer to this camera is running")) << log.Dump();
    // The first still fails on its silent end, and the camera installed nothing.
    EXPECT_EQ(first, ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(log.Contains(el::Level::Error, " recv end response failed"));
    EXPECT_FALSE(camera_->Model().LastUpload(5));
    // Once it is over, the next transfer goes.
    Start({});
    EXPECT_EQ(device_->upload_files({"p1.bin"}, 2), ZQ_SUCCESS);
}

TEST_F(TwoSensorFiles, RefusalsSilenceAndShortRepliesFailTheirStep) {
    using zqemu::LegacyFaultKind;
    using zqemu::LegacyStage;
    const struct {
        zqemu::LegacyFault fault;
        const char* line;
    } cases[] = {
        {{LegacyStage::kStart, 0, LegacyFaultKind::kRefuse, 1}, " recv start response code failed, start_rspcode:1"},
        {{LegacyStage::kStart, 0, LegacyFaultKind::kSilence, 0}, " recv start response timeout"},
        {{LegacyStage::kStart, 0, LegacyFaultKind::kShort, 5}, " recv start response code failed"},
        {{LegacyStage::kBlock, 1, LegacyFaultKind::kSilence, 0}, " recv mid failed, pck_index:1"},
        {{LegacyStage::kBlock, 0, LegacyFaultKind::kRefuse, 7}, " recv mid response failed, pck_index:0"},
        {{LegacyStage::kRemainder, 0, LegacyFaultKind::kSilence, 0}, " recv remain response failed"},
        {{LegacyStage::kRemainder, 0, LegacyFaultKind::kShort, 1}, " recv remain response code failed"},
        {{LegacyStage::kEnd, 0, LegacyFaultKind::kRefuse, 2}, " recv end response code failed, end_response_code:2"},
        {{LegacyStage::kEnd, 0, LegacyFaultKind::kSilence, 0}, " recv end response failed"},
    };
    WriteFile("image.hex", std::string(2 * 960 * 2 + 10, 'a'));  // two middle blocks and a remainder
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Start({c.fault});
        LogCapture log;
        EXPECT_EQ(device_->firmwareupgrade("image.hex"), ZQ_E_NETWORK_ERROR);
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << log.Dump();
        EXPECT_FALSE(camera_->Model().LastUpload(5));
    }
}

}  // namespace
