// The emulator's file-channel contents and colour clips on their own: the
// description key of the download files, the archives it writes and reads,
// its parameter file, the firmware restart, and the clips' access units.
#include <gtest/gtest.h>

#include "emulator/archive.h"
#include "emulator/camera_description.h"
#include "emulator/camera_files.h"
#include "emulator/camera_model.h"
#include "emulator/colour_clip.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(EmulatorCameraFiles, TheKeyServesEveryDownloadTypeAndTheMapArchiveRoundTrips) {
    auto description = zqemu::ParseCameraDescription("gvcp:10.0.0.5,camera-files=escaping");
    ASSERT_TRUE(description.camera_files);
    EXPECT_EQ(*description.camera_files, zqemu::LocationMapForm::kEscaping);
    EXPECT_THROW(zqemu::ParseCameraDescription("gvcp:10.0.0.5,camera-files=maybe"), std::invalid_argument);

    zqemu::CameraModel camera(description.identity, description.knobs);
    zqemu::ApplyControlContents(description, camera);
    for (int type : {6, 7, 8, 9, 12, 13, 15}) {
        EXPECT_TRUE(camera.ServedFile(type)) << type;
    }
    auto map = zqemu::ReadZip(*camera.ServedFile(12)->bytes);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 3u);
    EXPECT_EQ((*map)[2].name, "../escaped.txt");
    EXPECT_FALSE(zqemu::ReadZip(Bytes{'P', 'K', 3, 4, 0}));
}

// An uploaded archive is unpacked in memory: what all its entries hold
// together is bounded, not each entry alone, so many entries that each stay
// under the bound cannot add up without one.
TEST(EmulatorCameraFiles, AnArchiveIsUnpackedWithinOneBoundForAllItsEntries) {
    const std::vector<zqemu::ArchiveEntry> entries = {
        {"a.bin", Bytes(600, 1)}, {"b.bin", Bytes(600, 2)}, {"c.bin", Bytes(600, 3)}};
    const Bytes archive = zqemu::WriteZip(entries);
    ASSERT_FALSE(archive.empty());
    EXPECT_FALSE(zqemu::ReadZip(archive, 1000)) << "1800 bytes in all";
    EXPECT_FALSE(zqemu::ReadZip(archive, 1799));
    auto read = zqemu::ReadZip(archive, 1800);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[2].bytes, Bytes(600, 3));
}

TEST(EmulatorCameraFiles, ParametersExportAndImportAndTheFirmwareRestart) {
    zqemu::CameraModel camera({}, {});
    camera.WriteRegister(0x10000058, 3);
    auto exported = zqemu::ParseParameterFile(*camera.ServedFile(15)->bytes);
    EXPECT_EQ(exported.at(0x10000058), 3u);
    EXPECT_EQ(zqemu::ParseParameterFile(Bytes{'x', '=', '1', '\n', '0', 'x', '1', '=', '\n'}).size(), 0u);

    zqemu::StoredFile import;
    import.file_type = 14;
    const std::string text = "0x10000058=1\njunk\n0x00000D00=42\n";
    import.bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    camera.StoreUpload(import);
    EXPECT_EQ(camera.ReadRegister(0x10000058), 1u);
    EXPECT_EQ(camera.ReadRegister(0x0D00), 42u);

    // A restart without a firmware upload installs nothing.
    camera.WriteRegister(0x1000000C, 1);
    camera.WriteRegister(0x10000008, 1);
    zqemu::StoredFile firmware;
    firmware.file_type = 5;
    firmware.bytes = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    camera.StoreUpload(firmware);
    camera.WriteRegister(0x1000000C, 1);
    camera.WriteRegister(0x10000008, 1);
    const auto counters = camera.GetCounters();
    EXPECT_EQ(counters.restarts, 2u);
    EXPECT_EQ(counters.firmware_installs, 1u);
    EXPECT_EQ(counters.parameter_imports, 1u);
}

TEST(EmulatorColourClip, KeyFramesCarryTheirParameterSetsAndJpegsTheirMarkers) {
    auto h264 = zqemu::MakeColourClip(zqemu::ColourCodec::kH264, 64, 48, 6, 3);
    ASSERT_TRUE(h264);
    ASSERT_EQ(h264->frames.size(), 6u);
    // Annex B: an access unit that starts a group holds SPS (7) and PPS (8).
    auto has_nal = [](const Bytes& unit, int type) {
        for (size_t i = 0; i + 3 < unit.size(); ++i) {
            if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == type) {
                return true;
            }
        }
        return false;
    };
    for (size_t i : {0u, 3u}) {
        EXPECT_TRUE(has_nal(h264->frames[i], 7)) << i;
        EXPECT_TRUE(has_nal(h264->frames[i], 8)) << i;
        EXPECT_TRUE(has_nal(h264->frames[i], 5)) << i;
    }
    EXPECT_FALSE(has_nal(h264->frames[1], 7));
    auto jpeg = zqemu::MakeColourClip(zqemu::ColourCodec::kJpeg, 16, 8, 2);
    ASSERT_TRUE(jpeg);
    for (const auto& frame : jpeg->frames) {
        ASSERT_GE(frame.size(), 4u);
        EXPECT_EQ(frame[0], 0xFF);
        EXPECT_EQ(frame[1], 0xD8);
        EXPECT_EQ(frame[frame.size() - 2], 0xFF);
        EXPECT_EQ(frame[frame.size() - 1], 0xD9);
    }
    EXPECT_FALSE(zqemu::MakeColourClip(zqemu::ColourCodec::kH264, 63, 48, 1));
}

}  // namespace
