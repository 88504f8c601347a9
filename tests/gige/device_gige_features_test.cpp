// FQAPI::DeviceGige's feature registers, parameter cache and device-layer
// options, and its register, sensor-register and custom-memory access,
// against an emulated camera: what each write sends, what a read-back
// mismatch does, the refreshes that geometry and calibration features
// trigger, and the bounds of every access.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/gige/device_gige.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqemu::ControlRecord;
using zqemu::Profile;
using zqtest::LogCapture;

// A write to kSave makes the camera store its parameters, which the emulator counts as
// parameter_saves. The other two are the start addresses of the custom memory areas, picked by the
// user_data argument of oper_custom_mem. Each area is 0x20000 bytes long.
constexpr uint32_t kSave = 0x10000014;
constexpr uint32_t kSdkData = 0x1000B178;
constexpr uint32_t kUserData = 0x1005C000;

// Command and first address of each request.
std::vector<std::pair<uint16_t, uint32_t>> Shape(const std::vector<ControlRecord>& requests) {
    // Keeps the order of the requests, so a comparison checks the sequence as well as the set.
    // Values are left out and are checked separately where they matter.
    std::vector<std::pair<uint16_t, uint32_t>> shape;
    for (const auto& request : requests) {
        shape.emplace_back(request.command, request.address);
    }
    return shape;
}

// The register pairs of a WRITEREG request (as many as its payload length says).
std::vector<std::pair<uint32_t, uint32_t>> Pairs(const ControlRecord& request) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Offset 4 of the header holds the payload length, and a pair takes 8 bytes: a length of 24
    // means three pairs.
    const size_t count = zqemu_test::Be16(request.bytes, 4) / 8;
    for (size_t i = 0; i < count; ++i) {
        // The first pair follows the 8-byte header, its address at 8 and its value at 12. The
        // second is at 16 and 20.
        pairs.emplace_back(zqemu_test::Be32(request.bytes, 8 + 8 * i), zqemu_test::Be32(request.bytes, 12 + 8 * i));
    }
    return pairs;
}

// Opens a device on an emulated camera for each test. The device is declared after the camera, so
// it is destroyed first, while the camera can still answer its closing requests.
class Features : public ::testing::Test {
protected:
    explicit Features(Profile profile = Profile::kGeneric) : camera_(profile) {}
    void SetUp() override { device_ = camera_.Open(ZQ_SUCCESS, 5); }

    unsigned int Cached(int id) {
        // A value of its own to start from, so that a lookup that fills in nothing cannot pass for
        // a cached value.
        unsigned int value = 0xDEAD;
        EXPECT_TRUE(device_->get_one_param(id, value, true)) << id;
        return value;
    }

    ProfileCamera camera_;
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

// --- Feature writes ------------------------------------------------------

TEST_F(Features, WriteSendsWriteSaveAndReadBack) {
    // Each row is a feature with its register and the full list of requests that one write must
    // cause. The four rows cover the combinations: saved and read back, read back only, saved
    // only, and neither.
    struct Row {
        int id;
        uint32_t reg;
        std::vector<std::pair<uint16_t, uint32_t>> sent;
    };
    const Row rows[] = {
        {ZQ_INT_FIRST_EXPOSURE, 0x1000209C, {{kWriteReg, 0x1000209C}, {kWriteReg, kSave}, {kReadReg, 0x1000209C}}},
        {ZQ_BOOL_ENABLE_3D_HFLIP, 0x1000203C, {{kWriteReg, 0x1000203C}, {kReadReg, 0x1000203C}}},  // not saved
        {ZQ_INT_CALCULATE_UP, 0x10000088, {{kWriteReg, 0x10000088}, {kWriteReg, kSave}}},  // saved, no read-back
        {ZQ_INT_LVDS_DELAY_TIME, 0x1000704C, {{kWriteReg, 0x1000704C}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const uint64_t saves = camera_.Model().GetCounters().parameter_saves;
        const size_t mark = camera_.Mark();
        // The value 7 differs from what is cached for these features. An equal value would be
        // answered from the cache and nothing would be sent.
        EXPECT_TRUE(device_->enabled_capability(row.id, 7u));
        EXPECT_EQ(Shape(camera_.RequestsSince(mark)), row.sent);
        EXPECT_EQ(WrittenValue(camera_.RequestsSince(mark)[0]), 7u);
        EXPECT_EQ(camera_.Model().ReadRegister(row.reg), 7u);
        EXPECT_EQ(Cached(row.id), 7u);
        // Saved means that the second request goes to kSave. For the 3D flip the second request is
        // the read-back of its own register, so no save is expected there.
        const bool saved = row.sent.size() > 1 && row.sent[1].second == kSave;
        EXPECT_EQ(camera_.Model().GetCounters().parameter_saves, saves + (saved ? 1 : 0));
    }
}

TEST_F(Features, TheCachedValueIsNotWrittenAgainUnlessAlwaysWritten) {
    // The line about an equal value is logged at info level, so that level has to be on before the
    // capture can see it.
    EnableInfoLog();
    LogCapture logs;
    size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_FIRST_EXPOSURE, 1000u));  // the camera's value
    // An unchanged mark means that the camera has received no new request.
    EXPECT_EQ(camera_.Mark(), mark);
    EXPECT_TRUE(logs.Contains(el::Level::Info, " params_[ZQ_INT_FIRST_EXPOSURE] equal value, value:1000"));
    // The auto-exposure level is always written.
    mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_3D_AUTO_EXPOSURE_LEVEL, 50u));
    EXPECT_EQ(Only(camera_.RequestsSince(mark), kWriteReg, 0x100020DC).size(), 1u);
}

TEST_F(Features, ReadBackMismatchIsRefusedAndNotCached) {
    // The camera acknowledges the write but answers 3 when the register is read. Only the
    // comparison after the read-back can notice this.
    camera_.Model().EditKnobs([](zqemu::Knobs& k) { k.control.read_back[0x1000209C] = 3; });
    LogCapture logs;
    EXPECT_FALSE(device_->enabled_capability(ZQ_INT_FIRST_EXPOSURE, 1234u));
    bool found = false;
    for (const auto& line : logs.Lines()) {
        // Compares the whole line and not just a part of it, so both numbers must be exact, with
        // nothing before or after them.
        found = found ||
                (line.level == el::Level::Error && line.text == " get new register value:3 not same as set value:1234");
    }
    EXPECT_TRUE(found) << logs.Dump();
    // The cache is updated only after the read-back agrees. It therefore still holds 1000, and a
    // second attempt with 1234 would be sent again instead of being taken as already set.
    EXPECT_EQ(Cached(ZQ_INT_FIRST_EXPOSURE), 1000u);
}

TEST_F(Features, FailedWriteChangesNothing) {
    // Without resends one fault is enough to fail the write, and the count of requests below is
    // exactly one.
    device_->set_request_resend(false);
    camera_.AddFault(kWriteReg, 0x1000209C, ControlFaultKind::kStatus, 0x8006);
    const size_t mark = camera_.Mark();
    EXPECT_FALSE(device_->enabled_capability(ZQ_INT_FIRST_EXPOSURE, 1234u));
    EXPECT_EQ(camera_.RequestsSince(mark).size(), 1u);  // no save, no read-back
    EXPECT_EQ(Cached(ZQ_INT_FIRST_EXPOSURE), 1000u);
}

// Some features are commands and have no value to remember. The firmware name goes to one register
// and is followed by a 1 in a second one. The order matters, as the name has to be there first.
TEST_F(Features, CommandsAreWrittenNotCached) {
    size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_STRING_FIRMWARE_NAME, 0x31u));
    auto sent = camera_.RequestsSince(mark);
    EXPECT_EQ(Shape(sent),
              (std::vector<std::pair<uint16_t, uint32_t>>{{kWriteReg, 0x1000000C}, {kWriteReg, 0x10000008}}));
    EXPECT_EQ(WrittenValue(sent[0]), 0x31u);
    EXPECT_EQ(WrittenValue(sent[1]), 1u);
    unsigned int value = 0;
    // The value was sent but never cached, so even a cache lookup fails for this feature.
    EXPECT_FALSE(device_->get_one_param(ZQ_STRING_FIRMWARE_NAME, value, true));

    // A reset of the parameters closes the device: the camera restarts.
    mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_CMD_RESET_PARAM, 1u));
    // Only the first request is compared. The close that follows is judged by its effects: the
    // device is no longer open, the camera has no controller, and the heartbeat thread has ended.
    EXPECT_EQ(Shape(camera_.RequestsSince(mark))[0], (std::pair<uint16_t, uint32_t>{kWriteReg, 0x10000010}));
    EXPECT_FALSE(device_->is_opened());
    EXPECT_FALSE(camera_.Model().Controller());
    EXPECT_EQ(ThreadsNamedSettle("zq_heart", 0), 0);
}

TEST_F(Features, GeometryAndCalibrationFeaturesRefreshThem) {
    // The camera halves its 3D image and reports new intrinsics once binning is on.
    camera_.Model().WriteRegister(0x10002004, 320);
    camera_.Model().WriteRegister(0x10002008, 240);
    // The camera holds this value as an 8-byte double and the device as a float. 260.125 is 260
    // plus 1/8 and exact in both, so the check below needs no tolerance.
    double fx = 260.125;
    uint8_t bytes[8];
    std::memcpy(bytes, &fx, 8);
    camera_.Model().WriteMemory(0x10008068, bytes, 8);

    size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_3D_BINNING_MODE, 1u));
    auto sent = camera_.RequestsSince(mark);
    // One width from each end of the group stands for the whole refresh: the 3D width and a
    // register of another image size.
    EXPECT_EQ(Only(sent, kReadReg, 0x10002004).size(), 1u);
    EXPECT_EQ(Only(sent, kReadReg, 0x10003020).size(), 1u);  // all eight sizes
    EXPECT_EQ(Only(sent, kReadMem).size(), 3u);              // the three calibration blocks
    EXPECT_EQ(Cached(ZQ_INT_3D_IMAGE_WIDTH), 320u);
    EXPECT_EQ(Cached(ZQ_INT_3D_IMAGE_HEIGHT), 240u);
    EXPECT_EQ(device_->device_info()->TOF_Intr[0], 260.125f);

    // Undistortion: the calibration only.
    mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_3D_UNDISTORT, 0u));
    sent = camera_.RequestsSince(mark);
    // The absence of a read of the 3D width shows that the sizes were left alone, while the three
    // calibration blocks were fetched as before.
    EXPECT_TRUE(Only(sent, kReadReg, 0x10002004).empty());
    EXPECT_EQ(Only(sent, kReadMem).size(), 3u);
}

// A write can return false although the camera has taken the value: the refresh after it counts
// towards the result. The new scale is cached, but the array of the failed block keeps its old
// numbers and is not cleared.
TEST_F(Features, FailedCalibrationBlockFailsTheWriteAndKeepsItsArray) {
    device_->set_request_resend(false);
    const float before = device_->device_info()->TOF_Intr[0];
    camera_.AddFault(kReadMem, 0x10008068, ControlFaultKind::kStatus, 0x8006);
    EXPECT_FALSE(device_->enabled_capability(ZQ_INT_3D_UNDISTORT_SCALE, 50u));
    EXPECT_EQ(device_->device_info()->TOF_Intr[0], before);
    EXPECT_EQ(Cached(ZQ_INT_3D_UNDISTORT_SCALE), 50u);  // the write itself went through
}

TEST_F(Features, EncodingAndSyncFrames) {
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_2D_ENCODE_TYPE, 2u));
    EXPECT_EQ(device_->device_info()->rgb_enc_type, 2u);

    // Switching sync frames on turns frame pushing off. Switching them off turns pushing on again
    // only when a new-frame callback is bound, which is why the same pair of calls is made with
    // and without one.
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_SYNC_FRAME, true));
    EXPECT_TRUE(device_->sync_frame());
    EXPECT_FALSE(device_->frame_push());
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_SYNC_FRAME, false));
    EXPECT_FALSE(device_->sync_frame());
    EXPECT_FALSE(device_->frame_push());  // no new-frame callback bound: left as it was
    device_->set_new_frame_callback_bound(true);
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_SYNC_FRAME, true));
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_SYNC_FRAME, false));
    EXPECT_TRUE(device_->frame_push());
}

TEST_F(Features, StreamFlagsFollowTheCache) {
    // Called by hand once for the starting state. Afterwards the writes themselves bring the flags
    // up to date, since the test does not call it again before the second check.
    device_->update_stream_flags();
    EXPECT_EQ(device_->stream_flags(), (std::array<bool, 6>{true, true, true, false, false, false}));
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_GRAY_DATA, true));
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_ALGORITHM_MODE, 3u));
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_2D_STREAM, false));
    // Three places changed with the three writes: the first went to false when the 2D stream was
    // switched off, and the fourth and fifth went to true with gray data and algorithm mode 3.
    EXPECT_EQ(device_->stream_flags(), (std::array<bool, 6>{false, true, true, true, true, false}));
}

TEST_F(Features, DeviceLayerOptions) {
    size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_GVSP_PACKET_SIZE, 8000u));
    EXPECT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_AUTO_RECONNECT, false));
    EXPECT_EQ(camera_.Mark(), mark);  // nothing sent
    EXPECT_EQ(device_->gvsp_packet_size(), 8000);
    EXPECT_FALSE(device_->auto_reconnect());
    unsigned int value = 0;
    // Even with the cache flag false nothing is sent, because the packet size is kept in the
    // device object and no register is asked.
    EXPECT_TRUE(device_->get_one_param(ZQ_INT_GVSP_PACKET_SIZE, value, false));
    EXPECT_EQ(value, 8000u);
    EXPECT_EQ(camera_.Mark(), mark);

    // Only sizes an IPv4 packet can have are taken: a larger one would size
    // the stream's receive buffers after it.
    LogCapture log;
    // 575 and 65536 are the nearest values outside the range. The last two probe the conversion to
    // the signed 32-bit size that is kept: 0xFFFFFFFF would become -1 there and pass a check of
    // the upper limit alone.
    for (unsigned int refused : {0u, 575u, 65536u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_FALSE(device_->enabled_capability(ZQ_INT_GVSP_PACKET_SIZE, refused)) << refused;
        EXPECT_EQ(device_->gvsp_packet_size(), 8000) << refused;
    }
    EXPECT_EQ(log.Count(el::Level::Error, "out of range [576, 65535]"), 5) << log.Dump();
    // Both limits belong to the range. The 8000 at the end puts back the earlier size.
    for (unsigned int taken : {576u, 65535u, 8000u}) {
        EXPECT_TRUE(device_->enabled_capability(ZQ_INT_GVSP_PACKET_SIZE, taken)) << taken;
        EXPECT_EQ(device_->gvsp_packet_size(), static_cast<int32_t>(taken));
    }
    EXPECT_EQ(camera_.Mark(), mark);

    // The heartbeat time lives in 0x0938.
    EXPECT_TRUE(device_->enabled_capability(ZQ_INT_HEART_TIME, 5000u));
    EXPECT_EQ(camera_.Model().ReadRegister(0x0938), 5000u);
    EXPECT_TRUE(device_->get_one_param(ZQ_INT_HEART_TIME, value, false));
    EXPECT_EQ(value, 5000u);
    // An unanswered read fails and leaves the caller's value alone.
    camera_.AddFault(kReadReg, 0x0938, ControlFaultKind::kNoReply, 0, 10);
    // The register now differs from the 5000 written before, so a read that got through after all
    // would show up as 7000.
    camera_.Model().WriteRegister(0x0938, 7000);
    value = 1;
    EXPECT_FALSE(device_->get_one_param(ZQ_INT_HEART_TIME, value, false));
    // The heartbeat time has no cached copy that could be handed out first, so a failed read
    // leaves the 1 in place. A cached feature behaves differently, as the failed read of the gain
    // in LiveReadsFollowTheCamera shows.
    EXPECT_EQ(value, 1u);
}

// The reconnect switch lives in the library: it reads as it was written,
// from the library, with nothing sent (no register holds it).
TEST_F(Features, TheReconnectSwitchReadsAsWritten) {
    const size_t mark = camera_.Mark();
    // Goes through off, on and off again, so that neither state can pass merely by being the
    // default.
    for (const bool on : {false, true, false}) {
        ASSERT_TRUE(device_->enabled_capability(ZQ_BOOL_ENABLE_AUTO_RECONNECT, on));
        for (const bool from_cache : {false, true}) {
            // 7 is neither 0 nor 1, so the check fails if the call returns true without setting
            // the value.
            unsigned int value = 7;
            EXPECT_TRUE(device_->get_one_param(ZQ_BOOL_ENABLE_AUTO_RECONNECT, value, from_cache)) << on;
            EXPECT_EQ(value, on ? 1u : 0u);
        }
    }
    EXPECT_EQ(camera_.Mark(), mark);
}

TEST_F(Features, LiveReadsFollowTheCamera) {
    // Changed directly in the camera, so the cache still holds 1 until a live read. That read
    // returns 9 and also renews the cache.
    camera_.Model().WriteRegister(0x10002044, 9);
    EXPECT_EQ(Cached(ZQ_INT_GAIN), 1u);
    unsigned int value = 0;
    EXPECT_TRUE(device_->get_one_param(ZQ_INT_GAIN, value, false));
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(Cached(ZQ_INT_GAIN), 9u);
    // A failed read leaves the value as it was.
    device_->set_request_resend(false);
    camera_.AddFault(kReadReg, 0x10002044, ControlFaultKind::kStatus, 0x8006);
    // Neither the cached nor the camera's value. It is 9 afterwards although the call fails, so a
    // caller must go by the result and not by whether the value changed.
    value = 77;
    EXPECT_FALSE(device_->get_one_param(ZQ_INT_GAIN, value, false));
    EXPECT_EQ(value, 9u);  // the cached value, as the cache lookup put it there
}

// A feature the device does not know is refused on both paths without a request. The write logs it
// by name, the read by its number 1004. Here the caller's 5 survives, because there is no cached
// value to put in its place.
TEST_F(Features, UnknownFeatures) {
    LogCapture logs;
    const size_t mark = camera_.Mark();
    EXPECT_FALSE(device_->enabled_capability(ZQ_INT_FOURTH_EXPOSURE, 1u));
    EXPECT_TRUE(logs.Contains(el::Level::Error,
                              " enabled_capability failed, not find this type:ZQ_INT_FOURTH_EXPOSURE value:1"));
    unsigned int value = 5;
    EXPECT_FALSE(device_->get_one_param(ZQ_INT_FOURTH_EXPOSURE, value, false));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " get_one_param failed, not find this type:1004"));
    EXPECT_EQ(camera_.Mark(), mark);
}

// -999.999 is the answer for a feature that has no float value, and for the temperature of a
// closed device. The frame rate never comes back as zero here: without a stream it is 0.00001,
// before and after the close.
TEST_F(Features, FloatValuesAndFrameRates) {
    LogCapture logs;
    EXPECT_FLOAT_EQ(device_->get_float_value(ZQ_FLOAT_FILTER_LEVEL), -999.999f);
    EXPECT_TRUE(logs.Contains(el::Level::Error,
                              " not support this cmd, get_float_value fialed! cmdtype:ZQ_FLOAT_FILTER_LEVEL"));
    EXPECT_FLOAT_EQ(device_->get_float_value(ZQ_FLOAT_DEVICE_TEMPERATURE), 0.0f);  // until a heartbeat
    EXPECT_FLOAT_EQ(device_->get_fps(1), 0.00001f);                                // not streaming
    device_->close();
    EXPECT_FLOAT_EQ(device_->get_float_value(ZQ_FLOAT_DEVICE_TEMPERATURE), -999.999f);
    EXPECT_FLOAT_EQ(device_->get_fps(1), 0.00001f);
}

// The latch is shared by all devices of the process. The closed device logs its first refusal and
// stays silent on the second. A successful call on another, open device arms the line again, so
// the third refusal is logged and the count goes to 2.
TEST(FeaturesClosed, TheNotOpenLineIsWrittenOnceUntilAnOpenDeviceArmsIt) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the line's latch is the process's, set as it loads
    ProfileCamera camera(Profile::kGeneric);
    FQAPI::DeviceGige closed(ZQ_DEVICE_K5);
    LogCapture logs;
    const std::string line = " enabled_capability error, device not open";
    EXPECT_FALSE(closed.enabled_capability(ZQ_INT_GAIN, 2u));
    EXPECT_FALSE(closed.enabled_capability(ZQ_INT_GAIN, 2u));
    EXPECT_EQ(logs.Count(el::Level::Error, line), 1);
    auto open = camera.Open();
    EXPECT_TRUE(open->enabled_capability(ZQ_INT_GAIN, 2u));
    EXPECT_FALSE(closed.enabled_capability(ZQ_INT_GAIN, 2u));
    EXPECT_EQ(logs.Count(el::Level::Error, line), 2);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "enabled_capability  enabled_capability error, device not open"));
}

// The same fixture on the two-sensor profile, whose temperature and voltage registers are read
// below.
class TwoSensorFeatures : public Features {
protected:
    TwoSensorFeatures() : Features(Profile::kW9) {}
};

// These five registers are converted when read as float, and the result must equal the emulator's
// number exactly. The cache holds unsigned integers, so a temperature kept there loses its
// fraction.
TEST_F(TwoSensorFeatures, TemperatureRegistersAreFixedPoint) {
    namespace data = zqemu::profile_data;
    const std::pair<uint32_t, float> registers[] = {{0x10002034, data::kSensorTemperature},
                                                    {0x10002038, data::kDeviceTemperature},
                                                    {0x10007030, data::kApdTemperature},
                                                    {0x10007034, data::kApdVoltage},
                                                    {0x10002230, data::kTof2Temperature}};
    for (const auto& reg : registers) {
        float value = 0;
        EXPECT_TRUE(device_->get_reg<float>(reg.first, value, 2000));
        EXPECT_EQ(value, reg.second) << std::hex << reg.first;
    }
    EXPECT_EQ(Cached(ZQ_FLOAT_TOF2_TEMPERATURE), 40u);  // whole degrees
    // Any other register is a plain word.
    unsigned int width = 0;
    EXPECT_TRUE(device_->get_reg<unsigned int>(0x10002004, width, 2000));
    EXPECT_EQ(width, 640u);
}

// --- Register access -----------------------------------------------------

TEST_F(Features, OperateRegisterResults) {
    uint32_t value = 1;
    EXPECT_EQ(device_->operate_register(0x1000701C, value, false), ZQ_SUCCESS);
    // Cleared so that the 1 found afterwards must have come from the camera and not from the write
    // before.
    value = 0;
    EXPECT_EQ(device_->operate_register(0x1000701C, value, true), ZQ_SUCCESS);
    EXPECT_EQ(value, 1u);

    // While reconnecting nothing is sent, whatever the address.
    const size_t mark = camera_.Mark();
    // The flag is set by hand, with the connection still intact. The refusal therefore comes from
    // the flag alone, and the unchanged mark proves that it comes before any request. It is
    // cleared again because the error cases below need requests to go out.
    device_->set_reconnecting(true);
    EXPECT_EQ(device_->operate_register(0x10000054, value, true), ZQ_E_RECONNECTING);
    EXPECT_EQ(device_->operate_register(0x1000701C, value, false), ZQ_E_RECONNECTING);
    EXPECT_EQ(camera_.Mark(), mark);
    device_->set_reconnecting(false);

    device_->set_request_resend(false);
    // Faults are tied to a command as well as an address, so the read and the write each need one
    // of their own.
    camera_.AddFault(kReadReg, 0x10000054, ControlFaultKind::kStatus, 0x8006);
    camera_.AddFault(kWriteReg, 0x10000054, ControlFaultKind::kStatus, 0x8006);
    EXPECT_EQ(device_->operate_register(0x10000054, value, true), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(device_->operate_register(0x10000054, value, false), ZQ_E_NETWORK_ERROR);
}

TEST(OperateRegister, OlderFirmwareLacksTheAvoidIoRegisters) {
    ProfileCamera camera(Profile::kGeneric, [](zqemu::Identity& id) { id.firmware_version = "1.0.2.5_230610"; });
    auto device = camera.Open();
    // The test depends on this version being recognised as one without the feature. If it were
    // not, the refusals below would mean nothing, hence an ASSERT.
    ASSERT_FALSE(device->get_dev_flags().avoid_io_result);
    const size_t mark = camera.Mark();
    uint32_t value = 1;
    // Reading and writing are refused alike, and locally: the mark does not move. The last call
    // shows that only these registers are affected, as 0x10000054 still answers.
    EXPECT_EQ(device->operate_register(0x1000701C, value, true), ZQ_E_DEVICE_NEED_UPDATE);
    EXPECT_EQ(device->operate_register(0x10000070, value, false), ZQ_E_DEVICE_NEED_UPDATE);
    EXPECT_EQ(camera.Mark(), mark);
    EXPECT_EQ(device->operate_register(0x10000054, value, true), ZQ_SUCCESS);
}

// The first argument of oper_custom_reg picks the register file and the second is 1 to write or 0
// to read. Other values of either are refused before anything is sent.
TEST_F(Features, SensorRegistersSelectWriteAndReadTheirFile) {
    uint32_t addr = 0x3000;
    uint32_t value = 0x77;
    size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->oper_custom_reg(1, 1, addr, value));
    auto sent = camera_.RequestsSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    // File, address and value travel in one request, in this order, so no other request can come
    // between the selection and the write.
    EXPECT_EQ(Pairs(sent[0]),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000048, 1}, {0x1000004C, 0x3000}, {0x10000050, 0x77}}));
    EXPECT_EQ(camera_.Model().SensorRegister(1, 0x3000), 0x77u);
    // The same address in the other file still has its old content, which shows that the selection
    // took effect.
    EXPECT_EQ(camera_.Model().SensorRegister(0, 0x3000), 0x5A00u);

    addr = 0x3001;
    value = 0;
    mark = camera_.Mark();
    EXPECT_TRUE(device_->oper_custom_reg(0, 0, addr, value));
    EXPECT_EQ(value, 0x0100u);
    sent = camera_.RequestsSince(mark);
    // A read takes two requests: one that sets file and address, then a READREG of the data
    // register. The first carries no value pair, as that would write to the sensor register.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Pairs(sent[0]), (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000048, 0}, {0x1000004C, 0x3001}}));
    EXPECT_EQ(sent[1].command, kReadReg);
    EXPECT_EQ(sent[1].address, 0x10000050u);

    LogCapture logs;
    mark = camera_.Mark();
    EXPECT_FALSE(device_->oper_custom_reg(2, 0, addr, value));
    EXPECT_FALSE(device_->oper_custom_reg(0, 2, addr, value));
    EXPECT_EQ(camera_.Mark(), mark);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " input param illegal, rgb_or_tof:2"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " input param illegal, write_or_read:2"));
}

// An acknowledgement that carries no value is a read that succeeds and
// changes nothing (as for every register read): the caller's value stays,
// never one the camera did not send.
TEST_F(Features, AReadAnsweredWithoutAValueLeavesTheCallersValue) {
    uint32_t addr = 0x3001;
    uint32_t value = 0x55;
    // The acknowledgement claims a payload length of 0, so it holds no register value. The calls
    // still report success, which means the result alone does not tell whether a value arrived.
    camera_.AddFault(kReadReg, 0x10000050, ControlFaultKind::kPayloadLength, 0, 20);
    EXPECT_TRUE(device_->oper_custom_reg(0, 0, addr, value));
    EXPECT_EQ(value, 0x55u);
    value = 0x66;
    camera_.AddFault(kReadReg, 0x10000054, ControlFaultKind::kPayloadLength, 0, 20);
    EXPECT_EQ(device_->operate_register(0x10000054, value, true), ZQ_SUCCESS);
    EXPECT_EQ(value, 0x66u);
}

// --- Custom memory -------------------------------------------------------

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    }
    return bytes;
}

// The address and data length of each WRITEMEM or READMEM.
std::vector<std::pair<uint32_t, size_t>> Pieces(const std::vector<ControlRecord>& requests, uint16_t command) {
    std::vector<std::pair<uint32_t, size_t>> pieces;
    for (const auto& request : Only(requests, command)) {
        // For a write the length is what follows the 12 bytes of header and address. A read
        // carries no data, so its length is the count field at offset 14.
        pieces.emplace_back(request.address,
                            command == kWriteMem ? request.bytes.size() - 12 : zqemu_test::Be16(request.bytes, 14));
    }
    return pieces;
}

TEST_F(Features, CustomMemoryGoesInPiecesOf1472) {
    for (bool user_data : {false, true}) {
        SCOPED_TRACE(user_data);
        const uint32_t base = user_data ? kUserData : kSdkData;
        // Each area gets its own seed, so data that ended up in the wrong area would not match.
        Bytes block = Pattern(3000, user_data ? 5 : 9);
        unsigned char* data = block.data();
        uint32_t size = 3000;
        size_t mark = camera_.Mark();
        EXPECT_TRUE(device_->oper_custom_mem(1, 0x100, &data, size, user_data));
        // 3000 bytes are two full pieces of 1472 and a remainder of 56, each at the address where
        // the one before it ended.
        EXPECT_EQ(Pieces(camera_.RequestsSince(mark), kWriteMem),
                  (std::vector<std::pair<uint32_t, size_t>>{
                      {base + 0x100, 1472}, {base + 0x100 + 1472, 1472}, {base + 0x100 + 2944, 56}}));
        EXPECT_EQ(camera_.Model().ReadMemory(base + 0x100, 3000), block);

        // On a write the pointer leads to the caller's data. On a read it starts as null, and the
        // call sets it to the buffer with the result.
        unsigned char* read = nullptr;
        mark = camera_.Mark();
        EXPECT_TRUE(device_->oper_custom_mem(0, 0x100, &read, size, user_data));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Bytes(read, read + 3000), block);
        EXPECT_EQ(Pieces(camera_.RequestsSince(mark), kReadMem),
                  (std::vector<std::pair<uint32_t, size_t>>{
                      {base + 0x100, 1472}, {base + 0x100 + 1472, 1472}, {base + 0x100 + 2944, 56}}));
    }
    // Whole pieces only: no empty remainder.
    Bytes block = Pattern(2944, 1);
    unsigned char* data = block.data();
    uint32_t size = 2944;
    const size_t mark = camera_.Mark();
    EXPECT_TRUE(device_->oper_custom_mem(1, 0, &data, size, false));
    EXPECT_EQ(Only(camera_.RequestsSince(mark), kWriteMem).size(), 2u);
}

TEST_F(Features, AFailingPieceHandsOutNothing) {
    device_->set_request_resend(false);
    // 4500 bytes are three full pieces, 4416 in all, and a remainder of 84. The fault hits the
    // second piece, so there are pieces both before and after it.
    Bytes block = Pattern(4500, 3);
    camera_.Model().WriteMemory(kSdkData, block.data(), block.size());
    camera_.AddFault(kReadMem, kSdkData + 1472, ControlFaultKind::kStatus, 0x8006);
    LogCapture logs;
    unsigned char sentinel = 0;
    // Points to a known byte instead of null, so the check can tell an untouched pointer from one
    // that was reset.
    unsigned char* read = &sentinel;
    uint32_t size = 4500;
    size_t mark = camera_.Mark();
    EXPECT_FALSE(device_->oper_custom_mem(0, 0, &read, size, false));
    EXPECT_EQ(read, &sentinel);
    // Every full piece is tried, the remainder is not.
    EXPECT_EQ(
        Pieces(camera_.RequestsSince(mark), kReadMem),
        (std::vector<std::pair<uint32_t, size_t>>{{kSdkData, 1472}, {kSdkData + 1472, 1472}, {kSdkData + 2944, 1472}}));
    EXPECT_TRUE(logs.Contains(el::Level::Error, " get_mem custom_addr failed"));

    camera_.AddFault(kWriteMem, kSdkData + 1472, ControlFaultKind::kStatus, 0x8006);
    unsigned char* data = block.data();
    mark = camera_.Mark();
    EXPECT_FALSE(device_->oper_custom_mem(1, 0, &data, size, false));
    // The same rule for writes: three full pieces go out and the remainder of 84 does not. The
    // pieces around the failed one are sent all the same, so a failed write can leave the area
    // partly changed.
    EXPECT_EQ(Only(camera_.RequestsSince(mark), kWriteMem).size(), 3u);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " set_mem custom_addr failed"));
}

TEST_F(Features, CustomMemoryBounds) {
    LogCapture logs;
    Bytes whole = Pattern(0x20000, 11);
    unsigned char* data = whole.data();
    uint32_t size = 1;
    const size_t mark = camera_.Mark();
    // Outside the area, or wrapping round it in 32 bits: refused, nothing sent.
    EXPECT_FALSE(device_->oper_custom_mem(1, 0x20000, &data, size, false));
    // 0x10 plus 0xFFFFFFFF is 0x10000000F, which in 32 bits wraps to 0xF and would look as if it
    // lay inside the area.
    size = 0xFFFFFFFF;
    EXPECT_FALSE(device_->oper_custom_mem(1, 0x10, &data, size, false));
    // An empty write is refused, unlike the empty read further down.
    size = 0;
    EXPECT_FALSE(device_->oper_custom_mem(1, 0, &data, size, false));
    EXPECT_EQ(logs.Count(el::Level::Error, " input param illegal, write data_size or start_addr illegal"), 3);
    unsigned char* read = nullptr;
    size = 0xFFFFFFFF;  // a read is bounded too: nothing of that size is allocated
    EXPECT_FALSE(device_->oper_custom_mem(0, 0x10000, &read, size, false));
    // 0x10000 plus 0x10001 is 0x20001, one byte past the end of the area.
    size = 0x10001;
    EXPECT_FALSE(device_->oper_custom_mem(0, 0x10000, &read, size, true));
    EXPECT_EQ(logs.Count(el::Level::Error, " input param illegal, read data_size or start_addr illegal"), 2);
    size = 1;
    // A start beyond the area is refused even for a single byte. Four bad calls follow each other
    // here, and three of them write the line counted below.
    EXPECT_FALSE(device_->oper_custom_mem(0, 0x20001, &read, size, false));
    EXPECT_FALSE(device_->oper_custom_mem(0, 0, nullptr, size, false));
    unsigned char* none = nullptr;
    EXPECT_FALSE(device_->oper_custom_mem(1, 0, &none, size, false));
    EXPECT_FALSE(device_->oper_custom_mem(2, 0, &read, size, false));
    EXPECT_EQ(logs.Count(el::Level::Error, " input param illegal, input param data is NULL or start_addr illegal"), 3);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(camera_.Mark(), mark);

    // A read of nothing succeeds with an empty buffer.
    size = 0;
    // The start may equal the length of the area as long as nothing is read: 0x20000 plus 0 is
    // still within the limit. The caller gets a pointer that is not null, but no request is sent.
    EXPECT_TRUE(device_->oper_custom_mem(0, 0x20000, &read, size, false));
    EXPECT_NE(read, nullptr);
    EXPECT_EQ(camera_.Mark(), mark);

    // The whole area: 89 full pieces and 64 bytes.
    size = 0x20000;
    EXPECT_TRUE(device_->oper_custom_mem(1, 0, &data, size, true));
    // The mark from the start of the test still serves, since every call before this write was
    // checked to have sent nothing. The requests counted are therefore those of this write alone.
    auto pieces = Pieces(camera_.RequestsSince(mark), kWriteMem);
    ASSERT_EQ(pieces.size(), 90u);
    // 89 times 1472 is 131008, and 64 more make 131072, which is 0x20000: the last piece ends
    // exactly at the end of the area.
    EXPECT_EQ(pieces.back(), (std::pair<uint32_t, size_t>{kUserData + 89 * 1472, 64}));
    EXPECT_EQ(camera_.Model().ReadMemory(kUserData, 0x20000), whole);
}

}  // namespace
