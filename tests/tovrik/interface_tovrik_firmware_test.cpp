// The second family's firmware upgrade against the emulated camera on
// loopback: the file's name checks, the bytes on the wire, the camera's
// restart and the reconnect that follows, and a camera that stops reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/second_frames.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class TovrikFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        log_.emplace();
        statuses_.Register(device_);
        ASSERT_EQ(camera_.Open(device_), ZQ_SUCCESS);
    }
    std::vector<int> CodesSince(size_t mark) {
        std::vector<int> codes;
        const auto commands = camera_.Channel().commands;
        for (size_t i = mark; i < commands.size(); ++i) {
            if (commands[i].code != 0) {  // the heartbeat's probes
                codes.push_back(commands[i].code);
            }
        }
        return codes;
    }
    size_t Mark() { return camera_.Channel().commands.size(); }
    void Firmware(const std::function<void(zqemu::SecondFirmwareState&)>& edit) {
        camera_.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) { edit(s.firmware); });
    }

    zqtest::StatusRecorder statuses_;
    std::optional<zqtest::LogCapture> log_;
    zqtest::OneSecondCamera camera_;
    InterfaceTovrik device_;
};

TEST_F(TovrikFirmware, AFiveByteFileThenTheRestartAndTheReconnect) {
    Firmware([](zqemu::SecondFirmwareState& f) { f.restart = 1500ms; });
    const std::vector<uint8_t> image = {0x10, 0x20, 0x30, 0x40, 0x50};
    WriteFile("image.bin", image);
    const size_t mark = Mark();
    ASSERT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "image.bin"), ZQ_SUCCESS);
    const auto channel = camera_.Channel();
    ASSERT_EQ(channel.firmware.images.size(), 1u);
    EXPECT_EQ(channel.firmware.images[0], image);
    // The command (A3 0F), then the length 05 00 00 00.
    bool found = false;
    for (size_t i = mark; i < channel.commands.size(); ++i) {
        if (channel.commands[i].code == ZQ_STRING_FIRMWARE_NAME) {
            found = true;
            EXPECT_EQ(channel.commands[i].bytes, (std::vector<uint8_t>{0xA3, 0x0F}));
            EXPECT_EQ(channel.commands[i].payload, (std::vector<uint8_t>{5, 0, 0, 0}));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(channel.firmware.restarts, 1u);
    EXPECT_TRUE(log_->Contains(el::Level::Warning, "File Transfer Finished! Wait Reconnect..."));
    EXPECT_TRUE(log_->Contains(el::Level::Warning, "Update Done"));

    // Until the restarted camera takes the new connection: disconnected.
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(device_.GetLastError(), "Device Disconnected");
    // No frame exchange either: the record comes with the admission's result.
    void* value = nullptr;
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_FRAME_DATA, &value), ZQ_E_NETWORK_ERROR);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<FrameInfo*>(value)->frame_state, ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(static_cast<FrameInfo*>(value)->depth_data.frame_data, nullptr);
    EXPECT_EQ(device_.GetPtrValue(ZQ_PTR_3D_DEPTH_DATA, &value), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(value, nullptr);
    ASSERT_TRUE(statuses_.WaitFor(4));
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(camera_.Channel().accepted, 2u);
}

// The camera restarts once it has the image: a status callback registered
// before it is back is told 3 (reconnecting), as while any lost camera is
// away, and then 4; also when the camera is slow to end the connection.
TEST_F(TovrikFirmware, ACallbackRegisteredDuringTheRestartIsToldReconnecting) {
    Firmware([](zqemu::SecondFirmwareState& f) {
        f.restart = 1500ms;
        f.end_later = 1000ms;
    });
    WriteFile("image.bin", {0x10, 0x20});
    ASSERT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "image.bin"), ZQ_SUCCESS);
    zqtest::StatusRecorder late;
    late.Register(device_);
    ASSERT_TRUE(late.WaitFor(4));
    EXPECT_EQ(late.Seen(), (std::vector<int>{3, 4}));
    EXPECT_TRUE(device_.IsConnected());
    device_.UnRegisterStatusCallback();  // returns once the calls to this recorder are over
    statuses_.Register(device_);         // the fixture's outlives the device
}

TEST_F(TovrikFirmware, NamesRefusedBeforeAnyTraffic) {
    WriteFile("image.bin.txt", {1});
    WriteFile("image", {1});
    struct Case {
        const char* path;
        ZQ_STATE result;
        const char* error;
    };
    const Case cases[] = {
        {"", ZQ_E_INPUT_ILLEGAL, "Input File Name Error when TrUpdateDevVersion"},
        {"image.bin.txt", ZQ_E_FILE_INVALID, "File Format Error"},
        {"image", ZQ_E_FILE_INVALID, "File Format Error"},
        {"missing.zip", ZQ_E_FILE_INVALID, "Open File missing.zip Error"},
        {"C:\\fw\\missing.Zip", ZQ_E_FILE_INVALID, "Open File C:/fw/missing.Zip Error"},
    };
    for (const Case& c : cases) {
        const size_t mark = Mark();
        EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, c.path), c.result) << c.path;
        EXPECT_EQ(device_.GetLastError(), c.error) << c.path;
        EXPECT_EQ(CodesSince(mark), std::vector<int>{}) << c.path;
    }
    EXPECT_EQ(camera_.Channel().firmware.images.size(), 0u);
}

// A name that is no regular file (a pipe, which would hold the open until a
// writer came; a folder) is refused before any traffic, at once.
TEST_F(TovrikFirmware, OnlyARegularFileIsSent) {
    ASSERT_EQ(::mkfifo("pipe.bin", 0600), 0);
    ASSERT_EQ(::mkdir("folder.zip", 0700), 0);
    for (const char* path : {"pipe.bin", "folder.zip"}) {
        const size_t mark = Mark();
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<ZQ_STATE> result;
        std::thread upgrade([&] {
            const ZQ_STATE got = device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, path);
            std::lock_guard<std::mutex> lock(mutex);
            result = got;
            changed.notify_all();
        });
        bool returned = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            returned = changed.wait_for(lock, 10s, [&] { return result.has_value(); });
        }
        if (!returned) {
            // A writer lets the open go on, so that the call ends.
            const int writer = ::open(path, O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        upgrade.join();
        EXPECT_TRUE(returned) << path << ": the call waited for a writer";
        EXPECT_EQ(result, std::optional<ZQ_STATE>(ZQ_E_FILE_INVALID)) << path;
        EXPECT_EQ(device_.GetLastError(), std::string("Open File ") + path + " Error") << path;
        EXPECT_EQ(CodesSince(mark), std::vector<int>{}) << path;
    }
    EXPECT_EQ(camera_.Channel().firmware.images.size(), 0u);
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS) << "the connection stays";
}

TEST_F(TovrikFirmware, BackslashPathsAndAnEmptyImage) {
    // On this system a backslash is part of the name: the file is opened as
    // named and shown with slashes.
    WriteFile("C:\\fw\\image.BIN", {});
    ASSERT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "C:\\fw\\image.BIN"), ZQ_SUCCESS);
    EXPECT_TRUE(log_->Contains(el::Level::Warning, "Load Update File C:/fw/image.BIN"));
    const auto channel = camera_.Channel();
    ASSERT_EQ(channel.firmware.images.size(), 1u);
    EXPECT_TRUE(channel.firmware.images[0].empty());
    ASSERT_TRUE(statuses_.WaitFor(4));
}

TEST_F(TovrikFirmware, TheCameraRefuses) {
    WriteFile("image.zip", {1, 2, 3});
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[ZQ_STRING_FIRMWARE_NAME] = "busy"; });
    EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "image.zip"), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "busy");
    camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for.clear(); });
    // The whole image unconfirmed: the connection stays.
    Firmware([](zqemu::SecondFirmwareState& f) { f.final_status = "flash error"; });
    EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "image.zip"), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "flash error");
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(camera_.Channel().firmware.restarts, 0u);
}

// The file changes after its length was announced (the camera's first
// answer comes late, the file is changed meanwhile): exactly the announced
// bytes go, or, when the file has become shorter, the upgrade fails and the
// connection is dropped without another byte (the camera would take it for
// the image's), so the camera keeps no image; the heartbeat reconnects.
class TovrikFirmwareFileChanges : public TovrikFirmware {
protected:
    ZQ_STATE UpgradeWhileTheFileChanges(const std::function<void()>& change) {
        camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.late_for[ZQ_STRING_FIRMWARE_NAME] = 600ms; });
        ZQ_STATE result = ZQ_ERROR;
        std::thread upgrade([&] { result = device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "image.bin"); });
        const bool asked = camera_.WaitChannel(
            [](const zqemu::SecondChannelState& s) { return s.CountCommands(ZQ_STRING_FIRMWARE_NAME) >= 1; });
        change();
        upgrade.join();
        EXPECT_TRUE(asked);
        camera_.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.late_for.clear(); });
        return result;
    }
    const std::vector<uint8_t> image_ = {0x10, 0x20, 0x30, 0x40, 0x50};
};

TEST_F(TovrikFirmwareFileChanges, AFileThatGrowsSendsWhatWasAnnounced) {
    Firmware([](zqemu::SecondFirmwareState& f) { f.final_status = "flash error"; });  // the connection stays
    WriteFile("image.bin", image_);
    const ZQ_STATE result = UpgradeWhileTheFileChanges([] {
        std::ofstream out("image.bin", std::ios::binary | std::ios::app);
        out.write("\xA3\x0F", 2);  // a FIRMWARE command, were it read as one
    });
    EXPECT_EQ(result, ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "flash error");
    ASSERT_EQ(camera_.Channel().firmware.images.size(), 1u);
    EXPECT_EQ(camera_.Channel().firmware.images[0], image_);
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(camera_.Channel().CountCommands(ZQ_STRING_FIRMWARE_NAME), 1u) << "nothing after the image";
}

TEST_F(TovrikFirmwareFileChanges, AFileThatShrinksFailsTheUpgrade) {
    // Larger than what the reader buffers ahead.
    WriteFile("image.bin", std::vector<uint8_t>(256 * 1024, 0x5A));
    const ZQ_STATE result = UpgradeWhileTheFileChanges([] { WriteFile("image.bin", {0x10, 0x20}); });
    EXPECT_EQ(result, ZQ_E_FILE_INVALID);
    EXPECT_EQ(device_.GetLastError(), "Read File image.bin Error");
    ASSERT_TRUE(statuses_.WaitFor(4));
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(camera_.Channel().firmware.images.size(), 0u);
    EXPECT_EQ(camera_.Channel().firmware.restarts, 0u);
}

TEST_F(TovrikFirmware, AStalledCameraEndsTheUpgrade) {
    // Larger than both sides' socket buffers, so the sends block.
    std::vector<uint8_t> image(48u << 20);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 31);
    }
    WriteFile("big.bin", image);
    Firmware([](zqemu::SecondFirmwareState& f) { f.stall_after = 1u << 20; });
    const uint64_t probes = camera_.Channel().probes;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "big.bin"), ZQ_E_NETWORK_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(device_.GetLastError().rfind("Send File:  errno[", 0), 0u) << device_.GetLastError();
    EXPECT_EQ(camera_.Channel().probes, probes) << "no probe during the transfer";
    EXPECT_EQ(camera_.Channel().firmware.images.size(), 0u);
}

// A camera that reads the image slowly but steadily: the transfer has a
// deadline of its own, the data limit and a second per
// kFirmwareFloorBytesPerS of the image, and the upgrade fails once it has
// passed, the camera left waiting for the rest.
TEST_F(TovrikFirmware, ASlowCameraEndsTheUpgradeAtItsDeadline) {
    std::vector<uint8_t> image(8u << 20);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    WriteFile("slow.bin", image);
    // Far below the floor, and steady: each of its reads is progress.
    Firmware([](zqemu::SecondFirmwareState& f) { f.read_rate = 32u << 10; });
    const auto limit = std::chrono::milliseconds(InterfaceTovrik::kDataLimitMs +
                                                 static_cast<int64_t>(image.size()) * 1000 /
                                                     static_cast<int64_t>(InterfaceTovrik::kFirmwareFloorBytesPerS));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "slow.bin"), ZQ_E_NETWORK_ERROR);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took, limit - 1s);  // its whole deadline, not a piece's
    EXPECT_LT(took, limit + 6s) << took.count() << " ms";
    EXPECT_EQ(device_.GetLastError().rfind("Send File:  errno[", 0), 0u) << device_.GetLastError();
    EXPECT_TRUE(device_.OutOfStep()) << "the camera still waits for the rest of the image";
    EXPECT_EQ(camera_.Channel().firmware.images.size(), 0u);
}

}  // namespace
