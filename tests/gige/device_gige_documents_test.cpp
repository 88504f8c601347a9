// FQAPI::DeviceGige's documents in camera memory windows against an emulated
// camera: reads and writes through memory, the file channel when a window
// read fails or a document is too long for memory, the windows whose failure
// is final, what is left on disk, and the calibration documents of the
// two-sensor camera.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/gige/device_gige.h"
#include "emulator/camera_documents.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::Profile;
using zqtest::LogCapture;
namespace docs = zqemu::document_data;

// Short names for the windows used below. The first four have a file type, so a failed memory read
// can be made good over the file channel. The two calibration windows have none, so for them the
// memory path is the only one.
constexpr uint32_t kFilter = zqemu::kFilterWindow;
constexpr uint32_t kAlgorithmParams = zqemu::kAlgorithmParamsWindow;
constexpr uint32_t kParamCapability = zqemu::kParamCapabilityWindow;
constexpr uint32_t kFuncCapability = zqemu::kFuncCapabilityWindow;
constexpr uint32_t kCalibration = zqemu::kCalibrationWindow;
constexpr uint32_t kCalibration2 = zqemu::kCalibrationWindow2;

// Files and uploads in the emulator are raw bytes, so the text is compared without a terminating
// zero.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What the file channel serves for a window's type, unlike its memory copy.
std::string FileCopy(int file_type) {
    // The type is part of the text, so a test can tell one window's document from another's: type
    // 22 gives {"served_by": "file channel", "type": 22}.
    return "{\"served_by\": \"file channel\", \"type\": " + std::to_string(file_type) + "}";
}

// The four windows with a file type.
constexpr std::pair<uint32_t, int> kFileWindows[] = {
    {kFilter, 20}, {kAlgorithmParams, 21}, {kParamCapability, 22}, {kFuncCapability, 23}};

// Opens a device on an emulated camera for each test. Members are destroyed in reverse order of
// declaration: the device goes first, while its camera still exists, and the temporary folder goes
// last, after anything that might write to it.
class Documents : public ::testing::Test {
protected:
    // The profile has to be known here because the camera is built with the fixture, before SetUp
    // opens the device. A derived fixture picks another camera by passing its profile.
    explicit Documents(Profile profile = Profile::kGeneric) : camera_(profile) {}
    void SetUp() override { device_ = camera_.Open(); }

    zqemu::CameraModel& Model() { return camera_.Model(); }
    // Adds to the set of failing windows, so a second call widens the failure and does not replace
    // it.
    void FailReads(std::initializer_list<uint32_t> windows) {
        Model().EditKnobs([&](zqemu::Knobs& k) { k.control.failing_document_reads.insert(windows); });
    }
    // Counts from the camera's creation, so a zero also covers the open in SetUp, not just the
    // calls of the test body.
    uint64_t FileConnections() { return Model().GetCounters().file_connections; }
    // Every window with a file type fails its memory read, and the file
    // channel serves a copy unlike the memory's.
    void FailEveryFileWindow() {
        // The file copies differ from the memory documents on purpose: a text equal to
        // FileCopy(type) proves that it came over the file channel.
        for (const auto& [window, type] : kFileWindows) {
            Model().PutFile(type, BytesOf(FileCopy(type)));
        }
        FailReads({kFilter, kAlgorithmParams, kParamCapability, kFuncCapability});
    }

    TempFolder temp_;
    ProfileCamera camera_;
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

// Walks the emulator's own list of windows, so a window added there is covered without a change
// here. Each must be fetched by a single READMEM, and none may cause a file connection.
TEST_F(Documents, WindowsAreReadThroughMemory) {
    for (const zqemu::DocumentWindow& window : zqemu::DocumentWindows()) {
        const auto expected = Model().Document(window.address);
        if (!expected) {
            continue;  // the calibration windows: the two-sensor camera's
        }
        SCOPED_TRACE(window.name);
        const size_t mark = camera_.Mark();
        // Starts with a text of its own to show that the read replaces the string and does not
        // append to it.
        std::string text = "old";
        ASSERT_TRUE(device_->operate_file_from_devmem(window.address, text, true));
        EXPECT_EQ(text, *expected);
        const auto reads = Only(camera_.RequestsSince(mark), kReadMem, window.address);
        ASSERT_EQ(reads.size(), 1u);
        // Four bytes are read from offset 12, past the 8-byte header and the 4-byte address. The
        // count itself is in the last two of them, so the two before it must be zero for the value
        // to be 3072.
        EXPECT_EQ(zqemu_test::Be32(reads[0].bytes, 12), 3072u) << "a whole window";
    }
    EXPECT_EQ(FileConnections(), 0u);
}

TEST_F(Documents, FailedWindowReadsFallBackToTheFileChannelAndLeaveNoFile) {
    FailEveryFileWindow();
    for (const auto& [window, type] : kFileWindows) {
        SCOPED_TRACE(type);
        // Taken before the call, so that the wait below recognises this window's transfer and not
        // the one left by the previous turn of the loop.
        const size_t transfers = Model().Transfers().size();
        std::string text;
        ASSERT_TRUE(device_->operate_file_from_devmem(window, text, true));
        EXPECT_EQ(text, FileCopy(type));
        // The camera records a transfer on its own side, which may be after the device has
        // returned. Without the wait, back() could still be the record of the window before.
        ASSERT_TRUE(Model().WaitFor([&] { return Model().Transfers().size() > transfers; }, kWait));
        const zqemu::TransferRecord record = Model().Transfers().back();
        EXPECT_FALSE(record.upload);
        EXPECT_EQ(record.file_type, type);
        EXPECT_TRUE(temp_.Entries().empty());
    }
    // Relative names, so these look in the working directory, where a file would escape the check
    // of the temporary folder above.
    EXPECT_FALSE(FileExists("tmp.json"));
    EXPECT_FALSE(FileExists("./tmp.json"));
}

// Four threads share one device and make three reads each, twelve fallbacks in all. If two of them
// shared a file on disk, one could read the other's document or find it gone. The type inside
// FileCopy makes such a mix-up visible.
TEST_F(Documents, ConcurrentFallbacksEachGetTheirOwnDocument) {
    FailEveryFileWindow();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const auto& [window, type] : kFileWindows) {
        // The window and type are copied into the lambda because the loop's variables are gone or
        // changed by the time the thread runs. The counter is shared by reference and therefore
        // atomic.
        threads.emplace_back([&, window = window, type = type] {
            for (int i = 0; i < 3; ++i) {
                std::string text;
                if (!device_->operate_file_from_devmem(window, text, true) || text != FileCopy(type)) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    // The joins must come before the checks: only then is the count final and no fallback still
    // holding a file in the folder.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(temp_.Entries().empty());
}

// Two ways the file channel can fail after the memory read has failed. In both, the caller's
// string must keep its content and no file may stay behind.
TEST_F(Documents, FileChannelFailuresOfTheFallback) {
    FailReads({kParamCapability});
    {
        // The camera refuses the download.
        zqemu::FileFault refuse;
        // The fault strikes at the start of the transfer, before any document data.
        refuse.stage = zqemu::FileStage::kBegin;
        Model().EditKnobs([&](zqemu::Knobs& k) { k.file_faults = {refuse}; });
        LogCapture logs;
        std::string text = "kept";
        EXPECT_FALSE(device_->operate_file_from_devmem(kParamCapability, text, true));
        EXPECT_EQ(text, "kept");
        EXPECT_TRUE(logs.Contains(el::Level::Error, " tcp file transmission receive rsp msg not match, file_type:22"))
            << logs.Dump();
        // Faults stay in the knobs until removed. Left in place, this one would refuse the next
        // download as well, and the length check below would not be reached.
        Model().EditKnobs([&](zqemu::Knobs& k) { k.file_faults.clear(); });
    }
    {
        // A document announced longer than 1 MiB is refused at its head,
        // before any of it is written.
        Model().PutFile(22, Bytes((1u << 20) + 1, 'x'));
        const size_t before = Model().Transfers().size();
        LogCapture logs;
        std::string text = "kept";
        EXPECT_FALSE(device_->operate_file_from_devmem(kParamCapability, text, true));
        EXPECT_EQ(text, "kept");
        EXPECT_TRUE(logs.Contains(el::Level::Error, " receive file_msg_head error, file_length:1048577 over 1048576"))
            << logs.Dump();
        ASSERT_TRUE(Model().WaitFor([&] { return Model().Transfers().size() > before; }, kWait));
        EXPECT_EQ(Model().Transfers().back().messages.size(), 1u) << "no byte of it was asked for";
    }
    EXPECT_TRUE(temp_.Entries().empty());
}

// Each fallback lands in a file of its own: a camera whose file channel
// stalls in the middle of a fetch holds up no other camera's.
TEST(DocumentsOfTwoCameras, AStalledFallbackHoldsUpNoOtherCamera) {
    TempFolder temp;
    ProfileCamera stalled(Profile::kGeneric);
    ProfileCamera other(Profile::kGeneric);
    auto slow = stalled.Open();
    auto quick = other.Open();
    for (ProfileCamera* camera : {&stalled, &other}) {
        camera->Model().PutFile(22, BytesOf(FileCopy(22)));
        camera->Model().EditKnobs([](zqemu::Knobs& k) { k.control.failing_document_reads.insert(kParamCapability); });
    }
    zqemu::FileFault silence;
    // With silence at the data stage the connection is accepted and the transfer begins, then
    // nothing more comes. The slow device is thus held in the middle of its fetch, not turned away
    // at once.
    silence.stage = zqemu::FileStage::kData;
    silence.kind = zqemu::FileFaultKind::kSilence;
    stalled.Model().EditKnobs([&](zqemu::Knobs& k) { k.file_faults = {silence}; });
    // This flag is read while the thread still runs, so it is atomic. The plain slow_read is read
    // only after the join, which makes it visible here.
    std::atomic<bool> slow_done{false};
    bool slow_read = true;
    std::thread first([&] {
        std::string text;
        slow_read = slow->operate_file_from_devmem(kParamCapability, text, true);
        slow_done.store(true);
    });
    // Waits until the stalled camera has a file connection, so the quick read really overlaps the
    // stall. The result is only stored, because an ASSERT that returned here would destroy a
    // joinable thread and end the process.
    const bool fetching = Eventually([&] { return stalled.Model().GetCounters().file_connections >= 1; });
    std::string text;
    const bool quick_read = quick->operate_file_from_devmem(kParamCapability, text, true);
    // Must be sampled before the join. After it slow_done is set in any case, and the check would
    // say nothing about the order of the two reads.
    const bool before_the_stall_ended = !slow_done.load();
    first.join();
    ASSERT_TRUE(fetching);
    EXPECT_TRUE(quick_read);
    EXPECT_EQ(text, FileCopy(22));
    EXPECT_TRUE(before_the_stall_ended);
    EXPECT_FALSE(slow_read);
    EXPECT_TRUE(temp.Entries().empty());
}

// The camera offers no file channel at all. A read whose memory path fails and a write too long
// for memory both depend on it, so both must fail, the read with a line in the log.
TEST(DocumentsWithoutFileChannel, TheFallbackCannotConnect) {
    zqemu::Knobs knobs;
    knobs.file_channel = false;
    knobs.control.failing_document_reads = {kParamCapability};
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    auto device = camera.Open();
    LogCapture logs;
    std::string text;
    EXPECT_FALSE(device->operate_file_from_devmem(kParamCapability, text, true));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " init tcp_file_socket error, mem_addr:")) << logs.Dump();
    // One byte over the 1500 that go through memory, which sends the write to the file channel.
    std::string long_text(1501, ' ');
    EXPECT_FALSE(device->operate_file_from_devmem(kFilter, long_text, false));
}

// These windows have no file type to ask the file channel for, so a failed memory read is final.
// The calibration window is reached through operate_camera_intr, which turns the failure into
// ZQ_E_NETWORK_ERROR.
TEST_F(Documents, WindowsWithoutFileTypeFailAtOnce) {
    FailReads({zqemu::kAlgorithmVersionWindow, zqemu::kOsVersionWindow, zqemu::kMapNameWindow, kCalibration});
    for (uint32_t window : {zqemu::kAlgorithmVersionWindow, zqemu::kOsVersionWindow, zqemu::kMapNameWindow}) {
        LogCapture logs;
        std::string text;
        EXPECT_FALSE(device_->operate_file_from_devmem(window, text, true));
        EXPECT_TRUE(logs.Contains(el::Level::Error, "  not support this string type:0 mem_addr:")) << logs.Dump();
    }
    LogCapture logs;
    std::string text;
    EXPECT_EQ(device_->operate_camera_intr(text, 0, true), ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " operate_camera_intr json failed, camera_index:0 is_read:1"));
    EXPECT_EQ(FileConnections(), 0u);
}

TEST_F(Documents, WritesUpTo1500BytesGoThroughMemoryLongerOnesOverTheFileChannel) {
    struct Row {
        uint32_t window;
        size_t size;
        bool accepted;
        int upload_type;  // 0: through memory (or nothing sent)
    };
    // The sizes sit on both sides of the limit: 1500 is the last that goes through memory, 1501
    // the first that does not.
    const Row rows[] = {
        {kFilter, 1500, true, 0},           {kFilter, 1501, true, 20},          {kAlgorithmParams, 1500, true, 0},
        {kAlgorithmParams, 1501, true, 21}, {kParamCapability, 1501, false, 0},  // read-only over the file channel
        {kFuncCapability, 1501, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.window) + " " + std::to_string(row.size));
        // The fixed characters around the padding are 9 before and 2 after, 11 in all. For 1500
        // that leaves 1489 letters p.
        std::string text = "{\"pad\": \"" + std::string(row.size - 11, 'p') + "\"}";
        ASSERT_EQ(text.size(), row.size);
        const size_t mark = camera_.Mark();
        const size_t uploads = Model().Uploads().size();
        LogCapture logs;
        EXPECT_EQ(device_->operate_file_from_devmem(row.window, text, false), row.accepted);
        const auto writes = Only(camera_.RequestsSince(mark), kWriteMem, row.window);
        // A refused write must leave no trace on either path: no WRITEMEM to the window and no new
        // upload.
        if (!row.accepted) {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(Model().Uploads().size(), uploads);
            EXPECT_TRUE(logs.Contains(el::Level::Error, "  not support this string type:0 mem_addr:"));
            continue;
        }
        if (row.upload_type == 0) {
            ASSERT_EQ(writes.size(), 1u);
            // A WRITEMEM request is an 8-byte header, a 4-byte address and the data, so 1500 bytes
            // of text make a request of 1512.
            EXPECT_EQ(writes[0].bytes.size(), 12 + row.size) << "the text without a terminating zero";
            EXPECT_EQ(Model().Uploads().size(), uploads);
        } else {
            EXPECT_TRUE(writes.empty());
            ASSERT_TRUE(Model().LastUpload(row.upload_type));
            EXPECT_EQ(*Model().LastUpload(row.upload_type)->bytes, BytesOf(text));
        }
        // Either way the camera keeps the document in its window.
        EXPECT_EQ(Model().Document(row.window), text);
    }
}

// The camera answers the write with an error status. The device must return false and log the text
// it could not store. An empty text must be refused as well.
TEST_F(Documents, FailedMemoryWriteIsReported) {
    camera_.AddFault(kWriteMem, kFilter, zqemu::ControlFaultKind::kStatus, 0x8006, 20);
    LogCapture logs;
    std::string text = "{\"filter_level\": 1}";
    EXPECT_FALSE(device_->operate_file_from_devmem(kFilter, text, false));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " set_mem failed, filestr:{\"filter_level\": 1}")) << logs.Dump();
    std::string empty;
    EXPECT_FALSE(device_->operate_file_from_devmem(kFilter, empty, false));
}

TEST_F(Documents, OnlySensorsZeroAndOneHaveCalibrationDocuments) {
    // The nearest values outside 0 and 1 on either side, and one far off. They are refused before
    // any request goes out, for reads and writes alike.
    for (int sensor : {-1, 2, 35}) {
        for (bool read : {true, false}) {
            const size_t mark = camera_.Mark();
            LogCapture logs;
            std::string text = "{}";
            EXPECT_EQ(device_->operate_camera_intr(text, sensor, read), ZQ_E_INPUT_ILLEGAL);
            EXPECT_TRUE(logs.Contains(
                el::Level::Error, " operate_camera_intr failed, not support camera_index:" + std::to_string(sensor)));
            EXPECT_TRUE(camera_.RequestsSince(mark).empty());
        }
    }
}

// The same fixture on the two-sensor profile, whose camera has the calibration documents.
class TwoSensorDocuments : public Documents {
protected:
    TwoSensorDocuments() : Documents(Profile::kW9) {}
};

template <size_t N>
void ExpectArray(const float (&actual)[N], const std::vector<float>& expected, const char* name) {
    // The size is checked first because the loop indexes expected up to N. A failed ASSERT leaves
    // only this helper, and the calling test goes on with its next array. The floats are compared
    // exactly, with no tolerance.
    ASSERT_EQ(expected.size(), N) << name;
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(actual[i], expected[i]) << name << "[" << i << "]";
    }
}

// Builds the layout of an array that holds several parts back to back, such as a rotation followed
// by a translation.
std::vector<float> Join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Copies the first count values, by default the whole array. A count of 3 takes the leading three
// of a longer row; count must not exceed N.
template <size_t N>
std::vector<float> V(const float (&values)[N], size_t count = N) {
    return std::vector<float>(values, values + count);
}

TEST_F(TwoSensorDocuments, TheOpenFillsBothSensorsArrays) {
    const FQAPI::DeviceInfo info = *device_->device_info();
    ExpectArray(info.TOF_Intr, V(docs::kTofIntrinsics[0]), "TOF_Intr");
    ExpectArray(info.RGB_Intr, V(docs::kRgbIntrinsics[0]), "RGB_Intr");
    ExpectArray(info.RD_TD_RGB_Extr, Join({V(docs::kRotation), V(docs::kRgbTranslation)}), "RD_TD_RGB_Extr");
    ExpectArray(info.RD_TD_VirtualTOF_Extr, Join({V(docs::kRotation), V(docs::kVirtualTranslation[0])}),
                "RD_TD_VirtualTOF_Extr");
    ExpectArray(info.TOF_RGB_DistCoeffs, Join({V(docs::kTofCoefficients[0]), V(docs::kRgbCoefficients[0])}),
                "TOF_RGB_DistCoeffs");
    // Sensor 1: no "TDtoRGB" (zeros), three ToF coefficients (places 3 and 4
    // keep what they held: nothing yet).
    ExpectArray(info.TOF_Intr2, V(docs::kTofIntrinsics[1]), "TOF_Intr2");
    ExpectArray(info.RGB_Intr2, V(docs::kRgbIntrinsics[1]), "RGB_Intr2");
    ExpectArray(info.RD_TD_RGB_Extr2, Join({V(docs::kRotation), {0, 0, 0}}), "RD_TD_RGB_Extr2");
    ExpectArray(info.RD_TD_VirtualTOF_Extr2, Join({V(docs::kRotation), V(docs::kVirtualTranslation[1])}),
                "RD_TD_VirtualTOF_Extr2");
    ExpectArray(info.TOF_RGB_DistCoeffs2, Join({V(docs::kTofCoefficients[1], 3), {0, 0}, V(docs::kRgbCoefficients[1])}),
                "TOF_RGB_DistCoeffs2");
    EXPECT_EQ(info.intrinsics_json, docs::CalibrationDocument(0));
    EXPECT_EQ(info.intrinsics_json2, docs::CalibrationDocument(1));
    EXPECT_EQ(FileConnections(), 0u);
}

TEST_F(TwoSensorDocuments, CalibrationWritesGoToTheSensorsWindow) {
    // A short document is enough to show that sensor 1 writes to the second window and leaves the
    // first as it was.
    std::string text = "{\"Intr_TOF\": [1, 2, 3]}";
    EXPECT_EQ(device_->operate_camera_intr(text, 1, false), ZQ_SUCCESS);
    EXPECT_EQ(Model().Document(kCalibration2), text);
    EXPECT_EQ(Model().Document(kCalibration), docs::CalibrationDocument(0));

    // Too long for memory, and a calibration document has no file type.
    std::string long_text(1501, ' ');
    const size_t mark = camera_.Mark();
    LogCapture logs;
    EXPECT_EQ(device_->operate_camera_intr(long_text, 0, false), ZQ_E_NETWORK_ERROR);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "  not support this string type:0 mem_addr:"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " operate_camera_intr json failed, camera_index:0 is_read:0"));
    EXPECT_TRUE(camera_.RequestsSince(mark).empty());
    EXPECT_EQ(FileConnections(), 0u);
}

TEST(TwoSensorDocumentsOpen, AFailedCalibrationReadLeavesTheArraysAndTheOpenGoesOn) {
    zqemu::Knobs knobs;
    // The failure has to be set before the open, which is when the documents are read, so it is
    // handed to the camera's constructor.
    knobs.control.failing_document_reads = {kCalibration};
    ProfileCamera camera(Profile::kW9, {}, knobs);
    // Started before the open, because the lines checked below are written during it.
    LogCapture logs;
    auto device = camera.Open();
    ASSERT_TRUE(device->is_opened());
    const FQAPI::DeviceInfo info = *device->device_info();
    // The array keeps its initial zeros and the document stays empty, while sensor 1, read from
    // its own window, is filled as usual. One sensor's failure must not cost the other its
    // calibration.
    EXPECT_EQ(info.TOF_Intr[0], 0.0f);
    EXPECT_TRUE(info.intrinsics_json.empty());
    ExpectArray(info.TOF_Intr2, V(docs::kTofIntrinsics[1]), "TOF_Intr2");
    EXPECT_TRUE(logs.Contains(el::Level::Error, " operate_camera_intr json failed, camera_index:0 is_read:1"));
    EXPECT_FALSE(logs.Contains(el::Level::Warning, " tof1 unified_depth:"));
    EXPECT_EQ(camera.Model().GetCounters().file_connections, 0u);
}

}  // namespace
