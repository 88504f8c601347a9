// FQAPI::InterfaceGige's frame delivery and image part buffers against an
// emulated camera: parts handed to the per-part callback as the device layer
// hands them (the 12-bit forms, size checks with and without pre-read sizes,
// colour and JPEG, algorithm records, the frame states), the fetch of a
// frame set with its results, and the frame thread's callback per matched
// set while the camera streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/common/byte_order.h"
#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "api/gige/processing_setup.h"
#include "api/network/packet_ring.h"
#include "emulator/camera_documents.h"
#include "emulator/colour_clip.h"
#include "emulator/depth_scene.h"
#include "emulator/front_gvsp_registers.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/processing_test_support.h"
#include "tests/support/jpeg_encode.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"
#include "tests/support/video_fixtures.h"

namespace {

using namespace gigetest;
using FQAPI::frame_in_data_info;
using FQAPI::InterfaceGige;
using zqemu::GvspKind;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kWidth3d = 0x10002004;
constexpr uint32_t kHeight3d = 0x10002008;
constexpr uint32_t kWidth2d = 0x10001004;
constexpr uint32_t kHeight2d = 0x10001008;
constexpr uint32_t kColourEncoding = 0x10000058;
constexpr uint32_t kDepthOn = 0x10000024;
constexpr uint32_t kAmpOn = 0x10000020;
constexpr uint32_t kColourOn = 0x10000028;
constexpr uint32_t kTriggerMode = 0x10000054;
constexpr uint32_t kSyncFrame = 0x10000090;
constexpr uint32_t kChannels = 0x0904;
constexpr const char* kNoPreReadFirmware = "1.0.2.5_230320";  // before sizes were reported in advance

// One frame record as the frame callback saw it, with copies of its images.
struct Seen {
    int32_t state = 0;
    uint64_t handle = 0;
    FrameDataInfo blocks[4] = {};  // depth, amplitude, colour, algorithm
    std::vector<uint8_t> bytes[3];
    bool ext = false;
    FrameExtInfo ext_info{};
    FrameDataInfo dtof{};
    bool has_dtof = false;
    std::vector<uint8_t> dtof_bytes;
    ZqAvoidanceOutputN record{};  // the algorithm record (mode 1 fills the first 48 bytes)
    std::vector<uint8_t> first_list, second_list;
};

size_t BlockBytes(const FrameDataInfo& block) {
    return size_t(block.frame_width) * size_t(block.frame_height) * size_t(block.frame_channel) *
           (block.frame_data_type == 2 ? 2 : 1);
}

class Recorder {
public:
    static void OnFrame(FrameInfo* frame, void* user) { static_cast<Recorder*>(user)->Record(frame); }

    void Record(FrameInfo* frame) {
        Seen seen;
        seen.state = frame->frame_state;
        seen.handle = frame->handle;
        const FrameDataInfo* blocks[4] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data, &frame->app_data};
        for (int i = 0; i < 4; ++i) {
            seen.blocks[i] = *blocks[i];
            if (i < 3 && blocks[i]->frame_data != nullptr) {
                const auto* data = static_cast<const uint8_t*>(blocks[i]->frame_data);
                seen.bytes[i].assign(data, data + BlockBytes(*blocks[i]));
            }
        }
        if (frame->app_data.frame_data != nullptr &&
            (frame->app_data.frame_data_type == 0x10 || frame->app_data.frame_data_type == 0x13)) {
            const bool n = frame->app_data.frame_data_type == 0x13;
            std::memcpy(&seen.record, frame->app_data.frame_data,
                        n ? sizeof(ZqAvoidanceOutputN) : sizeof(ZqAvoidanceOutput));
            if (seen.record.first_list != nullptr) {
                seen.first_list.assign(seen.record.first_list, seen.record.first_list + seen.record.first_count * 16);
            }
            if (seen.record.second_list != nullptr) {
                seen.second_list.assign(seen.record.second_list,
                                        seen.record.second_list + seen.record.second_count * (n ? 1688 : 120));
            }
        }
        seen.ext = frame->ext_info != nullptr;
        if (seen.ext) {
            seen.ext_info = *frame->ext_info;
            if (frame->ext_info->dtof_data != nullptr) {
                seen.has_dtof = true;
                seen.dtof = *frame->ext_info->dtof_data;
                if (seen.dtof.frame_data != nullptr) {
                    const auto* data = static_cast<const uint8_t*>(seen.dtof.frame_data);
                    seen.dtof_bytes.assign(data, data + BlockBytes(seen.dtof));
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        arrived_.notify_all();
    }

    bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, 20s, [&] { return ready(seen_); });
    }
    std::vector<Seen> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t Size() { return Get().size(); }
    Seen Last() {
        auto all = Get();
        return all.empty() ? Seen{} : all.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Seen> seen_;
};

// A part as the device layer hands it over; `bytes` must outlive the call.
frame_in_data_info PartOf(int img_type, int width, int height, uint32_t data_size, std::vector<uint8_t>& bytes,
                          uint16_t payload_type = 1) {
    frame_in_data_info info;
    info.img_type = img_type;
    info.payload_type = payload_type;
    info.width = width;
    info.height = height;
    info.data_size = data_size;
    info.data = bytes.data();
    info.leader_word24 = 7;
    info.sensor_time = 1111;
    info.recv_time = 2222;
    return info;
}

struct CameraSetUp {
    uint32_t width = 640, height = 480;
    uint32_t colour_width = 64, colour_height = 48;
    uint32_t colour_encoding = 0;
    bool preread = true;
    bool sync = false;
    bool trigger = false;
    bool colour = false;
    uint32_t channels = 1;
    double fps = 20;
    // The depth filter given to the host (a median, so with the real
    // processing library in place every frame's depth is its result).
    bool processing = false;
    std::function<void(zqemu::Knobs&)> knobs;
    std::string param_document;  // the camera's parameter capabilities, when not the profile's
};

CameraSetUp Set(const std::function<void(CameraSetUp&)>& edit) {
    CameraSetUp set_up;
    edit(set_up);
    return set_up;
}

zqemu::Knobs MakeKnobs(const CameraSetUp& set_up) {
    zqemu::Knobs knobs;
    if (set_up.knobs) {
        set_up.knobs(knobs);
    }
    return knobs;
}

// An interface opened on one emulated camera, the frame callback recording.
class OpenInterface {
public:
    explicit OpenInterface(const CameraSetUp& set_up = {})
        : camera_(
              Profile::kGeneric,
              [&](zqemu::Identity& id) {
                  if (!set_up.preread) {
                      id.firmware_version = kNoPreReadFirmware;
                  }
              },
              MakeKnobs(set_up)) {
        zqemu::CameraModel& model = camera_.Model();
        model.WriteRegister(kChannels, set_up.channels);
        model.WriteRegister(kWidth3d, set_up.width);
        model.WriteRegister(kHeight3d, set_up.height);
        model.WriteRegister(0x1000200C, 80);  // raw width and height
        model.WriteRegister(0x10002010, 60);
        model.WriteRegister(kWidth2d, set_up.colour_width);
        model.WriteRegister(kHeight2d, set_up.colour_height);
        model.WriteRegister(kColourEncoding, set_up.colour_encoding);
        model.WriteRegister(0x1000202C, static_cast<uint32_t>(set_up.fps));
        model.WriteRegister(0x1000102C, static_cast<uint32_t>(set_up.fps));
        model.WriteRegister(kDepthOn, 1);
        model.WriteRegister(kAmpOn, 1);
        model.WriteRegister(kColourOn, set_up.colour ? 1 : 0);
        model.WriteRegister(kTriggerMode, set_up.trigger ? 1 : 0);
        model.WriteRegister(kSyncFrame, set_up.sync ? 1 : 0);
        if (set_up.processing) {
            model.SetDocument(zqemu::kFuncCapabilityWindow, FuncDocument({}));
            model.SetDocument(
                zqemu::kFilterWindow,
                R"({"filter_func": [{"func_name": "median", "func_param": {"r": 1}, "is_enable": true}]})");
            SetFeature(camera_, ZQ_INT_CALCULATE_UP, FQAPI::kMoveUpDepthFilter);
            SetFeature(camera_, ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 0);
            // The depth region: the whole image of this size.
            SetFeature(camera_, ZQ_INT_3D_IMAGE_OFFSET_X, 0);
            SetFeature(camera_, ZQ_INT_3D_IMAGE_OFFSET_Y, 0);
            SetFeature(camera_, TOF_Roi_brx, set_up.width);
            SetFeature(camera_, TOF_Roi_bry, set_up.height);
        }
        if (!set_up.param_document.empty()) {
            model.SetDocument(zqemu::kParamCapabilityWindow, set_up.param_document);
        }
        std::string ip = camera_.CameraIp();
        int port = -1;
        std::string local = camera_.HostIp();
        ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5;
        EXPECT_EQ(gige_.OpenDevice(ip, port, type, local, false, 0), ZQ_SUCCESS);
        EXPECT_EQ(gige_.device()->get_dev_flags().image_size_preread, set_up.preread);
    }
    ~OpenInterface() { gige_.Close(); }

    InterfaceGige& gige() { return gige_; }
    ProfileCamera& camera() { return camera_; }
    Recorder& recorder() { return recorder_; }
    void Register() { ASSERT_TRUE(gige_.RegistCallback(&Recorder::OnFrame, &recorder_)); }
    // One part through the device layer's callback; what the frame callback saw.
    Seen Deliver(int code, frame_in_data_info* info) {
        const size_t before = recorder_.Size();
        InterfaceGige::newframe_func(code, info, &gige_);
        if (recorder_.Size() > before) {
            return recorder_.Last();
        }
        Seen none;
        none.state = -999;  // no callback
        return none;
    }
    zqemu::GvspStreamConfig Config() { return zqemu::ComposeStreamConfig(camera_.Model()); }

private:
    ProfileCamera camera_;
    InterfaceGige gige_;
    Recorder recorder_;
};

std::vector<uint8_t> Samples16(const std::vector<uint16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The bytes of an image block as the application reads them.
std::vector<uint8_t> Image(const FrameDataInfo& block) {
    const auto* data = static_cast<const uint8_t*>(block.frame_data);
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + BlockBytes(block));
}

// A frame callback that holds the first record it gets until it is let go,
// then checks that its images still hold what they held when it came.
class HoldsItsFirstFrame {
public:
    static void OnFrame(FrameInfo* frame, void* user) { static_cast<HoldsItsFirstFrame*>(user)->Hold(frame); }

    bool WaitHeld() {
        return Wait([this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    bool WaitChecked() {
        return Wait([this] { return checked_; });
    }
    // What the held record showed: its frame number and images (depth,
    // amplitude, colour), and whether each still showed it at the end.
    int32_t number() const { return number_; }
    const std::vector<uint8_t>& bytes(int block) const { return bytes_[block]; }
    bool kept(int block) const { return kept_[block]; }

private:
    void Hold(FrameInfo* frame) {
        if (first_.exchange(false) == false) {
            return;
        }
        const FrameDataInfo* blocks[3] = {&frame->depth_data, &frame->amp_data, &frame->rgb_data};
        std::unique_lock<std::mutex> lock(mutex_);
        number_ = frame->ext_info != nullptr ? frame->ext_info->depth_leader_word : 0;
        for (int i = 0; i < 3; ++i) {
            bytes_[i] = Image(*blocks[i]);
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [this] { return released_; });
        // Still inside the callback: the record and its images are valid.
        for (int i = 0; i < 3; ++i) {
            kept_[i] = Image(*blocks[i]) == bytes_[i];
        }
        checked_ = true;
        changed_.notify_all();
    }
    bool Wait(const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, ready);
    }

    std::atomic<bool> first_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool checked_ = false;
    int32_t number_ = 0;
    std::vector<uint8_t> bytes_[3];
    bool kept_[3] = {};
};

// Takes `first` on another thread, whose frame callback (`holder`) holds its
// record, and `next` on this thread meanwhile (after `meanwhile`); true once
// the holder held its record and checked it after `next` was taken.
bool TakeTheNextWhileTheFirstIsHeld(OpenInterface& open, HoldsItsFirstFrame& holder, frame_in_data_info& first,
                                    frame_in_data_info& next, const std::function<void()>& meanwhile = nullptr) {
    InterfaceGige& gige = open.gige();
    if (!gige.RegistCallback(&HoldsItsFirstFrame::OnFrame, &holder)) {
        return false;
    }
    std::thread delivering([&] { InterfaceGige::newframe_func(0, &first, &gige); });
    const bool held = holder.WaitHeld();
    if (held) {
        if (meanwhile) {
            meanwhile();
        }
        InterfaceGige::newframe_func(0, &next, &gige);
    }
    holder.Release();
    const bool checked = holder.WaitChecked();
    delivering.join();
    open.Register();  // the holder goes
    return held && checked;
}

// ---- one part at a time -----------------------------------------------------------

TEST(InterfaceGigeParts, TwelveBitFormsAndTheOddTailAsOneTable) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.preread = false; }));
    open.Register();
    struct Row {
        uint32_t format;
        std::vector<uint8_t> part;  // padded to two bytes a pixel, as the device layer's buffer is
        int width;
        std::vector<uint16_t> samples;
    };
    const std::vector<Row> rows = {
        {FQAPI::kPixelFormatMono12, {0x34, 0x12}, 1, {0x1234}},
        {FQAPI::kPixelFormatMono12Packed, {0x12, 0x34, 0x56, 0}, 2, {0x124, 0x563}},
        {FQAPI::kPixelFormatMono12p, {0x12, 0x34, 0x56, 0}, 2, {0x412, 0x563}},
        {FQAPI::kPixelFormatMono12Packed, {0x12, 0x34, 0x56, 0x78, 0x9A, 0}, 3, {0x124, 0x563, 0x78A}},
        {FQAPI::kPixelFormatMono12p, {0x12, 0x34, 0x56, 0x78, 0x9A, 0}, 3, {0x412, 0x563, 0xA78}},
    };
    for (const Row& row : rows) {
        for (const int at : {0, 1, 2, 3}) {
            const int type = 1 + at / 2;
            const bool in_store = at % 2 == 1;
            std::vector<uint8_t> part = row.part;
            frame_in_data_info info = PartOf(type, row.width, 1, row.format, part);
            // As the stream hands a part over: in the store's buffer, shared.
            std::shared_ptr<uint8_t[]> stored(new uint8_t[part.size()]);
            if (in_store) {
                std::memcpy(stored.get(), part.data(), part.size());
                info.data = stored.get();
                info.frame = stored;
                info.frame_bytes = static_cast<uint32_t>(part.size());
            }
            const Seen seen = open.Deliver(0, &info);
            info.frame.reset();
            SCOPED_TRACE(testing::Message() << std::hex << row.format << " width " << row.width << " type " << type
                                            << (in_store ? " in the store's buffer" : ""));
            EXPECT_EQ(seen.state, 0);
            // Host samples are handed out where they lie (the interface
            // keeps the buffer); packed ones are unpacked into its own.
            const bool shared = in_store && row.format == FQAPI::kPixelFormatMono12;
            EXPECT_EQ(seen.blocks[type - 1].frame_data == stored.get(), shared);
            EXPECT_EQ(stored.use_count() > 1, shared);
            const FrameDataInfo& block = seen.blocks[type - 1];
            EXPECT_EQ(block.frame_data_type, 2);
            EXPECT_EQ(block.frame_width, row.width);
            EXPECT_EQ(block.frame_height, 1);
            EXPECT_EQ(block.frame_channel, 1);
            EXPECT_EQ(seen.bytes[type - 1], Samples16(row.samples));
            EXPECT_EQ(block.sensor_timestamp, 1111u);
            EXPECT_EQ(block.recv_timestamp, 2222u);
            EXPECT_EQ(type == 1 ? seen.ext_info.depth_leader_word : seen.ext_info.amp_leader_word, 7);
        }
    }
    // Mono8 (or anything but the three 12-bit forms) is dropped and counted.
    LogCapture logs;
    std::vector<uint8_t> part(8, 1);
    frame_in_data_info info = PartOf(1, 2, 2, FQAPI::kPixelFormatMono8, part);
    open.Deliver(0, &info);  // the line is written every 2nd time
    const Seen dropped = open.Deliver(0, &info);
    EXPECT_EQ(dropped.state, ZQ_E_IMAGE_PARTITION_ERROR);
    EXPECT_EQ(dropped.blocks[0].frame_data, nullptr);
    EXPECT_TRUE(logs.Contains(el::Level::Error, " not support this pixel_format:" +
                                                    std::to_string(FQAPI::kPixelFormatMono8) + " when partitionDepth"));
}

TEST(InterfaceGigeParts, PreReadSizesDropAPartOfAnotherSizeAndWithoutThemItResizes) {
    ZQ_TEST_IN_FRESH_PROCESS();
    std::vector<uint8_t> small(320 * 240 * 2, 0x11);
    std::vector<uint8_t> whole(640 * 480 * 2, 0x22);
    {
        OpenInterface open(Set([&](CameraSetUp& s) { s.preread = true; }));
        open.Register();
        for (int i = 0; i < 100; ++i) {
            LogCapture logs;
            frame_in_data_info info = PartOf(1, 320, 240, FQAPI::kPixelFormatMono12, small);
            const Seen seen = open.Deliver(0, &info);
            ASSERT_EQ(seen.state, i < 12 ? ZQ_E_IMAGE_PARTITION_ERROR : ZQ_E_IMAGE_SIZE_ERROR) << i;
            EXPECT_EQ(seen.blocks[0].frame_data, nullptr);
            // The size line is written every 100th time (this test's are the process's first 100).
            EXPECT_EQ(
                logs.Contains(el::Level::Error, "[100] real image size [320,240] not match expected size [640 ,480]"),
                i == 99);
        }
        frame_in_data_info info = PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, whole);
        const Seen seen = open.Deliver(0, &info);
        EXPECT_EQ(seen.state, 0);
        EXPECT_EQ(seen.blocks[0].frame_width, 640);
        EXPECT_EQ(seen.bytes[0], whole);
    }
    {
        OpenInterface open(Set([&](CameraSetUp& s) { s.preread = false; }));
        open.Register();
        LogCapture logs;
        frame_in_data_info info = PartOf(1, 320, 240, FQAPI::kPixelFormatMono12, small);
        const Seen seen = open.Deliver(0, &info);
        EXPECT_EQ(seen.state, 0);
        EXPECT_EQ(seen.blocks[0].frame_width, 320);
        EXPECT_EQ(seen.blocks[0].frame_height, 240);
        EXPECT_EQ(seen.bytes[0], small);
        EXPECT_EQ(open.gige().DepthOutputSize(), std::make_pair(320, 240));
        EXPECT_TRUE(logs.Contains(el::Level::Warning, " get depthdata width:320 height:240"));
    }
}

TEST(InterfaceGigePush, FrameStatesOfOnePartEach) {
    OpenInterface open;
    open.Register();
    std::vector<uint8_t> depth(640 * 480 * 2);
    for (size_t i = 0; i < depth.size(); ++i) {
        depth[i] = static_cast<uint8_t>(i * 7);
    }
    frame_in_data_info info = PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, depth);

    // A good part: its block, the others without data.
    Seen seen = open.Deliver(0, &info);
    EXPECT_EQ(seen.state, 0);
    EXPECT_EQ(seen.bytes[0], depth);
    EXPECT_EQ(seen.blocks[1].frame_data, nullptr);
    EXPECT_TRUE(seen.ext);
    EXPECT_EQ(seen.handle, open.gige().device()->device_info()->handle);

    // The interference flag: -29, the image still delivered.
    info.multi_machine_flag = 1;
    seen = open.Deliver(0, &info);
    EXPECT_EQ(seen.state, ZQ_E_FRAME_MULTI_MACHINE);
    EXPECT_EQ(seen.bytes[0], depth);
    info.multi_machine_flag = 0;

    // A lost part: -19 and no image at all.
    frame_in_data_info lost = info;
    lost.data = nullptr;
    seen = open.Deliver(ZQ_E_FRAME_LOSS, &lost);
    EXPECT_EQ(seen.state, ZQ_E_FRAME_LOSS);
    for (const FrameDataInfo& block : seen.blocks) {
        EXPECT_EQ(block.frame_data, nullptr);
    }

    // dToF: its own block, pointing at the device layer's data.
    std::vector<uint8_t> dtof(40 * 30 * 2, 5);
    frame_in_data_info tof = PartOf(7, 40, 30, 0, dtof);
    seen = open.Deliver(0, &tof);
    EXPECT_EQ(seen.state, 0);
    ASSERT_TRUE(seen.has_dtof);
    EXPECT_EQ(seen.dtof.frame_data, dtof.data());
    EXPECT_EQ(seen.dtof.frame_width, 40);
    EXPECT_EQ(seen.dtof.frame_channel, 1);
    EXPECT_EQ(seen.dtof.frame_data_type, 2);

    // Raw parts: the right size gives 0 and no block; a wrong size -11 at once (the counter jumps to 13).
    const int raw_width = 80;  // as the camera reports it (CameraSetUp)
    const int raw_height = 60;
    std::vector<uint8_t> raw_bytes(size_t(raw_width + 1) * raw_height * 2);
    frame_in_data_info right = PartOf(3, raw_width, raw_height, FQAPI::kPixelFormatMono12, raw_bytes);
    seen = open.Deliver(0, &right);
    EXPECT_EQ(seen.state, 0);
    for (const FrameDataInfo& block : seen.blocks) {
        EXPECT_EQ(block.frame_data, nullptr);
    }
    // Counted failures below the threshold give -12.
    std::vector<uint8_t> mono8(8, 1);
    frame_in_data_info bad = PartOf(2, 2, 2, FQAPI::kPixelFormatMono8, mono8);
    EXPECT_EQ(open.Deliver(0, &bad).state, ZQ_E_IMAGE_PARTITION_ERROR);
    frame_in_data_info wrong_raw = PartOf(3, raw_width + 1, raw_height, FQAPI::kPixelFormatMono12, raw_bytes);
    EXPECT_EQ(open.Deliver(0, &wrong_raw).state, ZQ_E_IMAGE_SIZE_ERROR);
    EXPECT_EQ(open.Deliver(0, &bad).state, ZQ_E_IMAGE_SIZE_ERROR);
    // A good part after that is still delivered with 0.
    EXPECT_EQ(open.Deliver(0, &info).state, 0);

    // An image type without a meaning here: no callback.
    frame_in_data_info odd = PartOf(6, 2, 2, 0, mono8);
    EXPECT_EQ(open.Deliver(0, &odd).state, -999);
}

// Later records keep pointing at the last dToF part's block: its buffer is
// held for them, so the device layer, which refills a buffer no one else
// holds with its next frame, leaves it as it was.
TEST(InterfaceGigePush, TheDtofBlockOfLaterRecordsStillShowsItsFrame) {
    OpenInterface open;
    open.Register();
    const std::vector<uint8_t> frame(40 * 30 * 2, 5);
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[frame.size()]);
    std::copy(frame.begin(), frame.end(), buffer.get());
    std::vector<uint8_t> unused;
    frame_in_data_info tof = PartOf(7, 40, 30, 0, unused);
    tof.data = buffer.get();
    tof.frame = buffer;
    tof.frame_bytes = static_cast<uint32_t>(frame.size());
    ASSERT_EQ(open.Deliver(0, &tof).dtof_bytes, frame);
    tof = frame_in_data_info{};  // the device layer's record lets go after the callback
    const auto refill = [&] {
        if (buffer.use_count() == 1) {
            std::fill(buffer.get(), buffer.get() + frame.size(), 0xEE);
        }
    };
    refill();

    std::vector<uint8_t> depth(640 * 480 * 2, 1);
    frame_in_data_info info = PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, depth);
    const Seen seen = open.Deliver(0, &info);
    ASSERT_TRUE(seen.has_dtof);
    EXPECT_EQ(seen.dtof.frame_data, buffer.get());
    EXPECT_EQ(seen.dtof_bytes, frame) << "a later record's dToF block showed another frame";
    refill();
    void* record = nullptr;
    ASSERT_EQ(open.gige().GetPtrValue(ZQ_PTR_FRAME_DATA, &record), ZQ_SUCCESS);
    const FrameDataInfo* block = static_cast<FrameInfo*>(record)->ext_info->dtof_data;
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->frame_data, buffer.get());
    EXPECT_EQ(Image(*block), frame);

    // A lost dToF part lets it go.
    frame_in_data_info lost = PartOf(7, 40, 30, 0, unused);
    lost.data = nullptr;
    open.Deliver(ZQ_E_FRAME_LOSS, &lost);
    EXPECT_EQ(buffer.use_count(), 1);
}

TEST(InterfaceGigePush, ALostPartNamesItsKindAndFrame) {
    // No image; the block of the lost part's kind takes its times and the
    // extension record its frame number, every other block stays as it was.
    OpenInterface open;
    open.Register();
    std::vector<uint8_t> depth(640 * 480 * 2, 3);
    frame_in_data_info good = PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, depth);
    Seen previous = open.Deliver(0, &good);
    ASSERT_EQ(previous.state, 0);
    const struct {
        int img_type;
        int block;  // 0-3 depth, amplitude, colour, algorithm; 4 dToF; -1 none
    } cases[] = {{1, 0}, {2, 1}, {4, 2}, {5, 3}, {7, 4}, {3, -1}, {0, -1}};
    auto words = [](const Seen& seen) {
        return std::array<int32_t, 4>{seen.ext_info.depth_leader_word, seen.ext_info.amp_leader_word,
                                      seen.ext_info.rgb_leader_word, seen.ext_info.app_leader_word};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.img_type);
        frame_in_data_info lost;
        lost.img_type = c.img_type;
        lost.payload_type = 1;
        lost.leader_word24 = 40 + c.img_type;
        lost.sensor_time = 5000 + static_cast<uint64_t>(c.img_type);
        lost.recv_time = 6000 + static_cast<uint64_t>(c.img_type);
        const Seen seen = open.Deliver(ZQ_E_FRAME_LOSS, &lost);
        ASSERT_EQ(seen.state, ZQ_E_FRAME_LOSS);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(seen.blocks[i].frame_data, nullptr);
            EXPECT_EQ(seen.blocks[i].frame_width, previous.blocks[i].frame_width) << i;
            if (i == c.block) {
                EXPECT_EQ(seen.blocks[i].sensor_timestamp, lost.sensor_time);
                EXPECT_EQ(seen.blocks[i].recv_timestamp, lost.recv_time);
                EXPECT_EQ(words(seen)[i], lost.leader_word24);
            } else {
                EXPECT_EQ(seen.blocks[i].recv_timestamp, previous.blocks[i].recv_timestamp) << i;
                EXPECT_EQ(words(seen)[i], words(previous)[i]) << i;
            }
        }
        if (c.block == 4) {
            ASSERT_TRUE(seen.has_dtof);
            EXPECT_EQ(seen.dtof.frame_data, nullptr);
            EXPECT_EQ(seen.dtof.recv_timestamp, lost.recv_time);
        }
        previous = seen;
    }
}

TEST(InterfaceGigePush, UncountedFailuresGiveMinusTwelveAndSynchronisedFramesChangeNothing) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.sync = true; }));
    open.Register();
    std::vector<uint8_t> depth(640 * 480 * 2, 3);
    frame_in_data_info info = PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, depth);
    // With synchronised frames on the per-part path calls nothing.
    EXPECT_EQ(open.Deliver(0, &info).state, -999);
    EXPECT_EQ(open.Deliver(ZQ_E_FRAME_LOSS, &info).state, -999);
    ASSERT_EQ(open.gige().SetCapability(ZQ_BOOL_ENABLE_SYNC_FRAME, 0), ZQ_SUCCESS);
    EXPECT_EQ(open.Deliver(0, &info).state, 0);
    // A part without data is not counted: -12 however often.
    frame_in_data_info empty = info;
    empty.data = nullptr;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(open.Deliver(0, &empty).state, ZQ_E_IMAGE_PARTITION_ERROR);
    }
}

TEST(InterfaceGigePush, ColourAndJpegParts) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.colour_encoding = 4; }));
    open.Register();
    std::vector<uint8_t> picture(64 * 48 * 3);
    for (size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<uint8_t>(i % 251);
    }
    std::vector<uint8_t> jpeg = zqtest::EncodeJpeg(picture, 64, 48);
    // As the device layer hands a JPEG part over: its byte count as width, height 1.
    frame_in_data_info info = PartOf(4, static_cast<int>(jpeg.size()), 1, static_cast<uint32_t>(jpeg.size()), jpeg, 6);
    Seen seen = open.Deliver(0, &info);
    EXPECT_EQ(seen.state, 0);
    EXPECT_EQ(seen.blocks[2].frame_width, 64);
    EXPECT_EQ(seen.blocks[2].frame_height, 48);
    EXPECT_EQ(seen.blocks[2].frame_channel, 3);
    EXPECT_EQ(seen.blocks[2].frame_data_type, 0);
    ASSERT_EQ(seen.bytes[2].size(), picture.size());
    int worst = 0;
    for (size_t i = 0; i < picture.size(); ++i) {
        worst = std::max(worst, std::abs(int(seen.bytes[2][i]) - int(picture[i])));
    }
    EXPECT_LE(worst, 8);  // quality 100, 4:4:4

    // A JPEG of another size than the camera reported: dropped and counted.
    std::vector<uint8_t> other = zqtest::EncodeJpeg(std::vector<uint8_t>(32 * 24 * 3, 9), 32, 24);
    frame_in_data_info small =
        PartOf(4, static_cast<int>(other.size()), 1, static_cast<uint32_t>(other.size()), other, 6);
    EXPECT_EQ(open.Deliver(0, &small).state, ZQ_E_IMAGE_PARTITION_ERROR);
    // Bytes that are no JPEG: -12, not counted (eleven counted failures later it is still -12).
    std::vector<uint8_t> garbage(100, 0x55);
    frame_in_data_info broken = PartOf(4, 100, 1, 100, garbage, 6);
    EXPECT_EQ(open.Deliver(0, &broken).state, ZQ_E_IMAGE_PARTITION_ERROR);
    // More bytes than channels x width x height: dropped and counted.
    std::vector<uint8_t> huge(64 * 48 * 3 + 1, 0);
    frame_in_data_info oversized =
        PartOf(4, static_cast<int>(huge.size()), 1, static_cast<uint32_t>(huge.size()), huge, 6);
    EXPECT_EQ(open.Deliver(0, &oversized).state, ZQ_E_IMAGE_PARTITION_ERROR);
    for (int i = 0; i < 11; ++i) {
        open.Deliver(0, &small);
    }
    EXPECT_EQ(open.Deliver(0, &broken).state, ZQ_E_IMAGE_SIZE_ERROR);  // 13 counted before: the counter decides
    EXPECT_EQ(open.Deliver(0, &info).state, 0);
}

// As the stream hands a colour part over, in the store's buffer: an
// uncompressed part is handed out where it lies (the interface keeps the
// buffer), a JPEG decoded into the interface's own; a part without a store
// buffer is copied there, never into a buffer shared before.
TEST(InterfaceGigeParts, UncompressedColourStaysInTheStoresBufferAJpegIsDecoded) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.colour_encoding = 4; }));
    open.Register();
    std::vector<uint8_t> yuv(64 * 48 * 2);
    std::vector<uint8_t> other(yuv.size());
    for (size_t i = 0; i < yuv.size(); ++i) {
        yuv[i] = static_cast<uint8_t>(i % 253);
        other[i] = static_cast<uint8_t>(i % 7);
    }
    std::vector<uint8_t> jpeg = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0x40), 64, 48);
    struct Row {
        const char* name;
        std::vector<uint8_t>* part;
        uint16_t payload_type;
        bool in_store;
        bool shared;
    };
    const std::vector<Row> rows = {
        {"uncompressed in the store's buffer", &yuv, 1, true, true},
        {"uncompressed without one", &other, 1, false, false},
        {"uncompressed in the store's buffer again", &yuv, 1, true, true},
        {"JPEG in the store's buffer", &jpeg, 6, true, false},
    };
    std::vector<std::shared_ptr<uint8_t[]>> shared_before;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool is_jpeg = row.payload_type == 6;
        std::vector<uint8_t>& part = *row.part;
        const int width = is_jpeg ? static_cast<int>(part.size()) : 64;
        const int height = is_jpeg ? 1 : 48;
        frame_in_data_info info = PartOf(4, width, height, static_cast<uint32_t>(part.size()), part, row.payload_type);
        info.elem_type = is_jpeg ? 0 : 2;
        info.channels = is_jpeg ? 3 : 1;
        std::shared_ptr<uint8_t[]> stored(new uint8_t[part.size()]);
        std::memcpy(stored.get(), part.data(), part.size());
        if (row.in_store) {
            info.data = stored.get();
            info.frame = stored;
            info.frame_bytes = static_cast<uint32_t>(part.size());
        }
        const Seen seen = open.Deliver(0, &info);
        info.frame.reset();
        ASSERT_EQ(seen.state, 0);
        const FrameDataInfo& block = seen.blocks[2];
        EXPECT_EQ(block.frame_data == stored.get(), row.shared);
        EXPECT_EQ(stored.use_count() > 1, row.shared);
        EXPECT_EQ(block.frame_width, 64);
        EXPECT_EQ(block.frame_height, 48);
        EXPECT_EQ(block.frame_channel, is_jpeg ? 3 : 1);
        EXPECT_EQ(block.frame_data_type, is_jpeg ? 0 : 2);
        EXPECT_EQ(block.sensor_timestamp, 1111u);
        EXPECT_EQ(seen.ext_info.rgb_leader_word, 7);
        if (is_jpeg) {
            ASSERT_EQ(seen.bytes[2].size(), 64u * 48u * 3u);
            EXPECT_NEAR(seen.bytes[2][0], 0x40, 8);
        } else {
            EXPECT_EQ(seen.bytes[2], part);
        }
        if (row.shared) {
            shared_before.push_back(stored);
        }
    }
    // The parts copied or decoded after a shared one left its bytes alone.
    for (const auto& buffer : shared_before) {
        EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + yuv.size()), yuv);
    }
}

// A part's callback holds its record while the next part of its kind is
// taken on another thread: the held image keeps its bytes until the
// callback returns.  With nobody holding it, the interface's own buffer
// is reused from part to part.
TEST(InterfaceGigePush, APartsCallbackKeepsItsImageWhileTheNextPartOfItsKindIsTaken) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.colour_encoding = 4; }));
    std::vector<uint8_t> tof_a(640 * 480 * 2);  // two bytes a pixel, as the device layer's buffer is
    std::vector<uint8_t> tof_b(tof_a.size());
    for (size_t i = 0; i < tof_a.size(); ++i) {
        tof_a[i] = static_cast<uint8_t>(i * 7);
        tof_b[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::vector<uint8_t> jpeg_a = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0x40), 64, 48);
    std::vector<uint8_t> jpeg_b = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0xA0), 64, 48);
    struct Row {
        const char* name;
        int img_type;
        uint32_t pixel_format;  // 0: a JPEG colour part
        std::vector<uint8_t>* first;
        std::vector<uint8_t>* second;
    };
    const std::vector<Row> rows = {
        {"Mono12 depth without a store buffer", 1, FQAPI::kPixelFormatMono12, &tof_a, &tof_b},
        {"Mono12Packed depth", 1, FQAPI::kPixelFormatMono12Packed, &tof_a, &tof_b},
        {"Mono12p amplitude", 2, FQAPI::kPixelFormatMono12p, &tof_a, &tof_b},
        {"JPEG colour", 4, 0, &jpeg_a, &jpeg_b},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto part = [&row](std::vector<uint8_t>& bytes) {
            return row.pixel_format != 0
                       ? PartOf(row.img_type, 640, 480, row.pixel_format, bytes)
                       : PartOf(4, static_cast<int>(bytes.size()), 1, static_cast<uint32_t>(bytes.size()), bytes, 6);
        };
        frame_in_data_info first = part(*row.first);
        frame_in_data_info second = part(*row.second);
        const int block = row.img_type == 4 ? 2 : row.img_type - 1;  // depth, amplitude, colour

        // Nobody holds the image: the parts reuse the interface's buffer (a
        // JPEG its two, decoded into in turn).
        open.Register();
        const Seen seen_first = open.Deliver(0, &first);
        const Seen seen_second = open.Deliver(0, &second);
        const Seen seen_third = open.Deliver(0, &first);
        ASSERT_EQ(seen_first.state, 0);
        ASSERT_EQ(seen_second.state, 0);
        ASSERT_NE(seen_first.bytes[block], seen_second.bytes[block]);
        EXPECT_EQ(seen_third.bytes[block], seen_first.bytes[block]);
        EXPECT_EQ(seen_first.blocks[block].frame_data == seen_second.blocks[block].frame_data, row.pixel_format != 0);
        EXPECT_EQ(seen_third.blocks[block].frame_data, seen_first.blocks[block].frame_data);

        // Held by its callback while the next part is taken.
        HoldsItsFirstFrame holder;
        ASSERT_TRUE(TakeTheNextWhileTheFirstIsHeld(open, holder, first, second));
        EXPECT_EQ(holder.bytes(block), seen_first.bytes[block]);
        EXPECT_TRUE(holder.kept(block));
    }
}

// A JPEG part that does not decode (cut off after its header) is dropped
// and leaves the picture before it whole: it is decoded into the buffer
// the published picture is not in.
TEST(InterfaceGigeParts, ADamagedJpegLeavesThePublishedPictureWhole) {
    OpenInterface open(Set([&](CameraSetUp& s) { s.colour_encoding = 4; }));
    InterfaceGige& gige = open.gige();
    std::vector<uint8_t> good = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0x40), 64, 48);
    std::vector<uint8_t> cut = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0xA0), 64, 48);
    cut.resize(cut.size() / 2);
    auto part = [](std::vector<uint8_t>& bytes) {
        return PartOf(4, static_cast<int>(bytes.size()), 1, static_cast<uint32_t>(bytes.size()), bytes, 6);
    };
    auto published = [&gige] {
        unsigned char* data = nullptr;
        int width = 0;
        int height = 0;
        EXPECT_TRUE(gige.GetImgData(&data, width, height, 4));
        return data == nullptr ? std::vector<uint8_t>()
                               : std::vector<uint8_t>(data, data + size_t(width) * size_t(height) * 3);
    };
    open.Register();
    frame_in_data_info first = part(good);
    ASSERT_EQ(open.Deliver(0, &first).state, 0);
    const std::vector<uint8_t> picture = published();
    ASSERT_EQ(picture.size(), 64u * 48u * 3u);
    for (int round = 0; round < 2; ++round) {  // twice: a failed decode leaves both buffers where they were
        frame_in_data_info damaged = part(cut);
        EXPECT_NE(open.Deliver(0, &damaged).state, 0);
        EXPECT_EQ(published(), picture);
    }
}

// The same with the host processing every part (the recording stand-in of
// the library, which rewrites its results in place for every frame): the
// callback's image, the library's result, keeps its bytes while the next
// part of its kind is processed on another thread.  With nobody holding it,
// the interface's copy of the result is reused from part to part.
TEST(InterfaceGigePush, AProcessedPartsCallbackKeepsItsImageWhileTheNextPartOfItsKindIsProcessed) {
    gigetest::Recorder library;  // outlives the interface
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.colour = true;
        s.colour_encoding = 4;
        s.processing = true;
    }));
    InterfaceGige& gige = open.gige();
    const std::pair<int32_t, int32_t> colour_size = gige.ColourOutputSize();
    library.ResultShape(2, colour_size.second, colour_size.first, ZQ_MAT_TYPE_8U, 3);
    std::vector<uint8_t> depth(640 * 480 * 2, 0x01);
    std::vector<uint8_t> amp(depth.size(), 0x02);
    std::vector<uint8_t> jpeg = zqtest::EncodeJpeg(std::vector<uint8_t>(64 * 48 * 3, 0x40), 64, 48);
    frame_in_data_info parts[3] = {
        PartOf(1, 640, 480, FQAPI::kPixelFormatMono12, depth), PartOf(2, 640, 480, FQAPI::kPixelFormatMono12, amp),
        PartOf(4, static_cast<int>(jpeg.size()), 1, static_cast<uint32_t>(jpeg.size()), jpeg, 6)};
    // Every image in place first: each part's processing has all three.
    open.Register();
    for (frame_in_data_info& part : parts) {
        ASSERT_EQ(open.Deliver(0, &part).state, 0);
    }
    for (int block = 0; block < 3; ++block) {  // depth, amplitude, colour
        SCOPED_TRACE(block);
        library.ResultFill(0xD0);
        open.Register();
        const Seen first = open.Deliver(0, &parts[block]);
        const Seen second = open.Deliver(0, &parts[block]);
        ASSERT_EQ(first.state, 0);
        ASSERT_FALSE(first.bytes[block].empty());
        EXPECT_EQ(first.bytes[block], std::vector<uint8_t>(first.bytes[block].size(), 0xD0 + block));
        EXPECT_EQ(first.blocks[block].frame_data, second.blocks[block].frame_data);

        HoldsItsFirstFrame holder;
        ASSERT_TRUE(TakeTheNextWhileTheFirstIsHeld(open, holder, parts[block], parts[block],
                                                   [&library] { library.ResultFill(0x10); }));
        EXPECT_EQ(holder.bytes(block), first.bytes[block]);
        EXPECT_TRUE(holder.kept(block));
    }
}

// ---- algorithm records ------------------------------------------------------------------

std::vector<uint8_t> AlgorithmPart(uint32_t first_word, uint32_t a, uint32_t b, size_t entry, bool trailer) {
    std::vector<uint8_t> part(28 + 16 * a + entry * b + (trailer ? 4096 : 0));
    FQAPI::WriteLe32(part.data(), first_word);
    for (size_t i = 4; i < 20; ++i) {
        part[i] = static_cast<uint8_t>(i);
    }
    FQAPI::WriteLe32(part.data() + 20, a);
    for (size_t i = 0; i < 16 * a; ++i) {
        part[24 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    FQAPI::WriteLe32(part.data() + 24 + 16 * a, b);
    for (size_t i = 0; i < entry * b; ++i) {
        part[28 + 16 * a + i] = static_cast<uint8_t>(i * 3);
    }
    if (trailer) {
        for (size_t i = 0; i < 4096; ++i) {
            part[28 + 16 * a + entry * b + i] = static_cast<uint8_t>(i ^ 0x5A);
        }
    }
    return part;
}

TEST(InterfaceGigePush, AlgorithmRecordsWithTheirListsAndHostileCounts) {
    OpenInterface open;
    open.Register();
    auto deliver = [&](std::vector<uint8_t>& part, uint16_t payload) {
        frame_in_data_info info = PartOf(5, static_cast<int>(part.size()), 1, 0, part, payload);
        return open.Deliver(0, &info);
    };
    // Mode 0: a counted failure.
    std::vector<uint8_t> part1 = AlgorithmPart(0, 2, 1, 120, false);
    EXPECT_EQ(deliver(part1, 0x8002).state, ZQ_E_IMAGE_PARTITION_ERROR);

    ASSERT_EQ(open.gige().SetCapability(ZQ_INT_ALGORITHM_MODE, 1), ZQ_SUCCESS);
    Seen seen = deliver(part1, 0x8002);
    EXPECT_EQ(seen.state, 0);
    EXPECT_EQ(seen.blocks[3].frame_data_type, 0x10);
    EXPECT_EQ(seen.record.result, 0u);
    EXPECT_EQ(seen.record.header[0], 4);
    EXPECT_EQ(seen.record.first_count, 2u);
    EXPECT_EQ(seen.first_list, std::vector<uint8_t>(part1.begin() + 24, part1.begin() + 56));
    EXPECT_EQ(seen.record.second_count, 1u);
    EXPECT_EQ(seen.second_list, std::vector<uint8_t>(part1.begin() + 60, part1.begin() + 180));
    EXPECT_EQ(seen.ext_info.app_leader_word, 7);
    EXPECT_EQ(seen.blocks[3].sensor_timestamp, 1111u);

    // A first word other than 0: that word alone.
    std::vector<uint8_t> result_only = AlgorithmPart(0x33, 2, 1, 120, false);
    seen = deliver(result_only, 0x8002);
    EXPECT_EQ(seen.state, 0);
    EXPECT_EQ(seen.record.result, 0x33u);
    EXPECT_EQ(seen.record.first_count, 0u);
    EXPECT_EQ(seen.record.first_list, nullptr);
    EXPECT_EQ(seen.record.second_list, nullptr);

    // Hostile counts: A or B far beyond the part, a product that wraps in 32 bits, one byte short.
    std::vector<std::vector<uint8_t>> hostile;
    hostile.push_back(AlgorithmPart(0, 0, 0, 120, false));
    FQAPI::WriteLe32(hostile.back().data() + 20, 0xFFFFFFFF);
    hostile.push_back(AlgorithmPart(0, 0, 0, 120, false));
    FQAPI::WriteLe32(hostile.back().data() + 24, 0xFFFFFFFF);
    hostile.push_back(AlgorithmPart(0, 0, 0, 120, false));
    FQAPI::WriteLe32(hostile.back().data() + 24, 0x2222223);  // x 120 wraps to a small number in 32 bits
    hostile.push_back(AlgorithmPart(0, 1, 1, 120, false));
    hostile.back().pop_back();
    for (auto& part : hostile) {
        EXPECT_EQ(deliver(part, 0x8002).state, ZQ_E_IMAGE_PARTITION_ERROR);
    }

    // Mode 4: 0x8005 with B = 0 still has its trailer.
    ASSERT_EQ(open.gige().SetCapability(ZQ_INT_ALGORITHM_MODE, 4), ZQ_SUCCESS);
    std::vector<uint8_t> part4 = AlgorithmPart(0, 1, 0, 1688, true);
    seen = deliver(part4, 0x8005);
    EXPECT_EQ(seen.state, 0);
    EXPECT_EQ(seen.blocks[3].frame_data_type, 0x13);
    EXPECT_EQ(seen.record.second_count, 0u);
    EXPECT_EQ(seen.record.second_list, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(seen.record.trailer, seen.record.trailer + 4096),
              std::vector<uint8_t>(part4.begin() + 28 + 16, part4.end()));
    std::vector<uint8_t> part4b = AlgorithmPart(0, 0, 2, 1688, true);
    seen = deliver(part4b, 0x8005);
    EXPECT_EQ(seen.second_list, std::vector<uint8_t>(part4b.begin() + 28, part4b.begin() + 28 + 2 * 1688));
    // The payload of mode 1 while the mode is 4: counted.
    EXPECT_EQ(deliver(part1, 0x8002).state, ZQ_E_IMAGE_PARTITION_ERROR);
}

// ---- streaming ----------------------------------------------------------------------------

bool IsPattern(const zqemu::GvspStreamConfig& config, GvspKind kind, int32_t frame, const std::vector<uint8_t>& bytes) {
    return bytes == zqemu::GvspPattern(kind, static_cast<uint32_t>(frame), zqemu::GvspFrameBytes(config, kind));
}

TEST(InterfaceGigePull, GetNewFrameResults) {
    {
        InterfaceGige no_device;
        EXPECT_EQ(no_device.GetNewFrame(10), ZQ_E_INPUT_ILLEGAL);
        void* frame = nullptr;
        EXPECT_EQ(no_device.GetFrameData(&frame), ZQ_E_INPUT_ILLEGAL);
    }
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.trigger = true;
    }));
    InterfaceGige& gige = open.gige();
    EXPECT_EQ(gige.GetNewFrame(10), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    void* frame = nullptr;
    EXPECT_EQ(gige.GetFrameData(&frame), ZQ_E_INPUT_ILLEGAL);
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    {
        // Trigger mode: nothing arrives, nothing is logged.
        LogCapture logs;
        EXPECT_EQ(gige.GetNewFrame(50), ZQ_E_TIME_OUT);
        EXPECT_FALSE(logs.ContainsText("GetNewFrame"));
    }
    // One trigger, one frame set, taken whole.
    open.camera().Sender()->Trigger();
    ZQ_STATE got = ZQ_E_TIME_OUT;
    for (int i = 0; i < 20 && got == ZQ_E_TIME_OUT; ++i) {
        got = gige.GetNewFrame(1000);
    }
    ASSERT_EQ(got, ZQ_SUCCESS);
    ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_FRAME_DATA, &frame), ZQ_SUCCESS);
    auto* info = static_cast<FrameInfo*>(frame);
    ASSERT_NE(info->depth_data.frame_data, nullptr);
    ASSERT_NE(info->amp_data.frame_data, nullptr);
    EXPECT_EQ(info->depth_data.frame_width, 96);
    EXPECT_EQ(info->depth_data.frame_height, 40);
    const auto config = open.Config();
    const auto* depth = static_cast<const uint8_t*>(info->depth_data.frame_data);
    EXPECT_TRUE(IsPattern(config, GvspKind::kDepth, info->ext_info->depth_leader_word,
                          std::vector<uint8_t>(depth, depth + 96 * 40 * 2)));
    EXPECT_EQ(info->ext_info->depth_leader_word, info->ext_info->amp_leader_word);
    EXPECT_EQ(info->frame_state, 0);
    gige.Stop();
    EXPECT_EQ(gige.GetNewFrame(10), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
}

// The forms a camera streams its images in: the ones the frame stores'
// buffers hold as they are handed out (Mono12 depth and amplitude,
// uncompressed colour), and the ones the interface unpacks or decodes into
// buffers of its own (the packed 12-bit forms, JPEG colour).
struct StreamForm {
    const char* name;
    uint32_t tof_format;
    bool jpeg;  // else uncompressed colour
};
const StreamForm kStreamForms[] = {
    {"Mono12", FQAPI::kPixelFormatMono12, false},
    {"Mono12PackedAndJpeg", FQAPI::kPixelFormatMono12Packed, true},
    {"Mono12pAndJpeg", FQAPI::kPixelFormatMono12p, true},
};
constexpr int kJpegClipFrames = 4;  // frame n shows clip picture (n - 1) mod 4

// A test over one receive path and one row of a table of stream forms.
using PathAndRow = std::tuple<FQAPI::GvspReceivePath, int>;
class OnEachReceivePath : public ::testing::TestWithParam<PathAndRow> {
protected:
    void SetUp() override {
        if (path() == FQAPI::GvspReceivePath::kRing && !FQAPI::PacketRing::CanOpen()) {
            GTEST_SKIP() << "no packet socket for this process (CAP_NET_RAW)";
        }
    }
    FQAPI::GvspReceivePath path() const { return std::get<0>(GetParam()); }
    int row() const { return std::get<1>(GetParam()); }
};

// Both receive paths with every row of `rows`, named "<path>_<row name>".
template <typename Row, size_t kRows>
auto PathsAndRows(const Row (&)[kRows]) {
    return ::testing::Combine(::testing::Values(FQAPI::GvspReceivePath::kSocket, FQAPI::GvspReceivePath::kRing),
                              ::testing::Range(0, static_cast<int>(kRows)));
}
template <typename Row, size_t kRows>
auto PathAndRowName(const Row (&rows)[kRows]) {
    return [&rows](const ::testing::TestParamInfo<PathAndRow>& info) {
        return std::string(FQAPI::GvspReceivePathName(std::get<0>(info.param))) + "_" +
               rows[std::get<1>(info.param)].name;
    };
}

// A stream of one form over one receive path, with frames of 96 x 40 and
// colour of 64 x 48.
class InterfaceGigeFramesOnEachPath : public OnEachReceivePath {
protected:
    const StreamForm& form() const { return kStreamForms[row()]; }

    std::unique_ptr<OpenInterface> Open(bool sync, bool processing = false) {
        const StreamForm& f = form();
        std::shared_ptr<const zqemu::ColourClip> clip;
        if (f.jpeg) {
            auto made = zqemu::MakeColourClip(zqemu::ColourCodec::kJpeg, 64, 48, kJpegClipFrames);
            EXPECT_TRUE(made.has_value());
            clip = std::make_shared<const zqemu::ColourClip>(made.value_or(zqemu::ColourClip{}));
        }
        auto open = std::make_unique<OpenInterface>(Set([&](CameraSetUp& s) {
            s.width = 96;
            s.height = 40;
            s.colour = true;
            s.colour_encoding = f.jpeg ? 4 : 0;  // else uncompressed (YUV 4:2:2), two bytes a pixel
            s.sync = sync;
            s.fps = 30;
            s.processing = processing;
            s.knobs = [&](zqemu::Knobs& k) {
                k.stream.shape.depth_pixel_format = f.tof_format;
                k.stream.shape.jpeg_clip = clip;
            };
        }));
        open->gige().device()->set_stream_receive_path(path());
        return open;
    }

    // Whether `image` is what frame `number` of `kind` must show: the
    // camera's pattern (the 12-bit forms widened), or its JPEG picture.
    bool Shows(OpenInterface& open, GvspKind kind, int32_t number, const std::vector<uint8_t>& image) const {
        const auto config = open.Config();
        if (kind == GvspKind::kColour && form().jpeg) {
            return image.size() == 64 * 48 * 3 &&
                   zqtest::QuadrantError(image.data(), 64, 48, (number - 1) % kJpegClipFrames) <= 12;
        }
        const std::vector<uint8_t> sent =
            zqemu::GvspPattern(kind, static_cast<uint32_t>(number), zqemu::GvspFrameBytes(config, kind));
        if (kind == GvspKind::kColour || form().tof_format == FQAPI::kPixelFormatMono12) {
            return image == sent;
        }
        std::vector<uint16_t> samples(96 * 40);
        return FQAPI::UnpackMono12SamplesPortable(form().tof_format, sent.data(), sent.size(), samples.size(),
                                                  samples.data(), samples.size()) == FQAPI::UnpackStatus::kOk &&
               image == Samples16(samples);
    }
    // The frame thread's callback holds the first frame set's record while
    // this thread fetches newer sets; with `processing` (the real library
    // filtering depth) the depth is the library's result.
    void HoldTheFirstSetWhileTheApplicationFetches(bool processing) {
        // The library and the holder outlive the interface, whose close ends every callback.
        std::unique_ptr<ProcessingLibrary> library =
            processing ? std::make_unique<ProcessingLibrary>(ZQ_TEST_DATAPROCESS_PATH) : nullptr;
        HoldsItsFirstFrame holder;
        std::unique_ptr<OpenInterface> open = Open(true, processing);
        InterfaceGige& gige = open->gige();
        ASSERT_TRUE(gige.RegistCallback(&HoldsItsFirstFrame::OnFrame, &holder));
        ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        ASSERT_TRUE(holder.WaitHeld());
        const int32_t held = holder.number();
        ASSERT_GT(held, 0);
        // Newer sets, until one shows another picture than the held one in
        // every kind (the JPEG clip repeats every four frames).
        int fetched = 0;
        int32_t newest = held;
        for (int i = 0; i < 20 && (fetched < 2 || (newest - held) % kJpegClipFrames == 0); ++i) {
            FrameInfo* frame = Fetch(gige);
            ASSERT_NE(frame, nullptr);
            newest = frame->ext_info->depth_leader_word;
            ASSERT_GT(newest, held);
            if (processing) {
                EXPECT_NE(Image(frame->depth_data), holder.bytes(0)) << "a newer set's filtered depth";
            } else {
                EXPECT_TRUE(Shows(*open, GvspKind::kDepth, newest, Image(frame->depth_data)));
            }
            EXPECT_TRUE(Shows(*open, GvspKind::kAmplitude, newest, Image(frame->amp_data)));
            EXPECT_TRUE(Shows(*open, GvspKind::kColour, frame->ext_info->rgb_leader_word, Image(frame->rgb_data)));
            ++fetched;
        }
        holder.Release();
        ASSERT_TRUE(holder.WaitChecked());
        gige.Stop();
        // Processed, the depth is the library's, not the received one.
        EXPECT_EQ(Shows(*open, GvspKind::kDepth, held, holder.bytes(0)), !processing);
        EXPECT_TRUE(Shows(*open, GvspKind::kAmplitude, held, holder.bytes(1)));
        EXPECT_TRUE(Shows(*open, GvspKind::kColour, held, holder.bytes(2)));
        EXPECT_TRUE(holder.kept(0)) << "depth";
        EXPECT_TRUE(holder.kept(1)) << "amplitude";
        EXPECT_TRUE(holder.kept(2)) << "colour";
    }
    // The frame record after a successful fetch, or null.
    static FrameInfo* Fetch(InterfaceGige& gige) {
        ZQ_STATE got = ZQ_E_TIME_OUT;
        for (int i = 0; i < 20 && got != ZQ_SUCCESS; ++i) {
            got = gige.GetNewFrame(1000);
        }
        void* frame = nullptr;
        return got == ZQ_SUCCESS && gige.GetPtrValue(ZQ_PTR_FRAME_DATA, &frame) == ZQ_SUCCESS
                   ? static_cast<FrameInfo*>(frame)
                   : nullptr;
    }
};

// The frame a fetch handed out while the stream goes on: its images are the
// stores' own buffers where they need no unpacking (no copy on the way), and
// the store, coming round to that entry again, leaves them to their holder;
// unpacked and decoded ones stay as they are until the next fetch.
TEST_P(InterfaceGigeFramesOnEachPath, AFetchedFrameIsTheStoredOneAndKeepsItsBytesUntilTheNextFetch) {
    std::unique_ptr<OpenInterface> open = Open(false);
    InterfaceGige& gige = open->gige();
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    EXPECT_EQ(gige.device()->stream_ring_active(), path() == FQAPI::GvspReceivePath::kRing);
    const FQAPI::FrameStores& stores = gige.device()->frame_stores();
    const bool in_store = !form().jpeg;

    // 1: fetched, then the stream stopped (no receive thread runs): the
    // images handed out are the stores' reader copies, where they can be.
    {
        FrameInfo* frame = Fetch(gige);
        ASSERT_NE(frame, nullptr);
        gige.Stop();
        EXPECT_EQ(frame->depth_data.frame_data == stores.Get(1)->reader().data.get(),
                  form().tof_format == FQAPI::kPixelFormatMono12);
        EXPECT_EQ(frame->amp_data.frame_data == stores.Get(2)->reader().data.get(),
                  form().tof_format == FQAPI::kPixelFormatMono12);
        EXPECT_EQ(frame->rgb_data.frame_data == stores.Get(4)->reader().data.get(), in_store);
        EXPECT_TRUE(Shows(*open, GvspKind::kDepth, frame->ext_info->depth_leader_word, Image(frame->depth_data)));
        EXPECT_TRUE(Shows(*open, GvspKind::kColour, frame->ext_info->rgb_leader_word, Image(frame->rgb_data)));
    }

    // 2: fetched, then more frames arrive than the store has entries while
    // the application holds the frame.
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    FrameInfo* frame = Fetch(gige);
    ASSERT_NE(frame, nullptr);
    const int32_t number = frame->ext_info->depth_leader_word;
    ASSERT_EQ(frame->ext_info->rgb_leader_word, number);
    const FrameDataInfo depth = frame->depth_data;
    const FrameDataInfo amp = frame->amp_data;
    const FrameDataInfo colour = frame->rgb_data;
    const std::vector<uint8_t> depth_bytes = Image(depth);
    const std::vector<uint8_t> amp_bytes = Image(amp);
    const std::vector<uint8_t> colour_bytes = Image(colour);
    ASSERT_TRUE(Shows(*open, GvspKind::kDepth, number, depth_bytes));
    ASSERT_TRUE(Shows(*open, GvspKind::kAmplitude, number, amp_bytes));
    ASSERT_TRUE(Shows(*open, GvspKind::kColour, number, colour_bytes));
    zqemu::FrontGvsp* sender = open->camera().Sender();
    ASSERT_TRUE(sender->WaitForFrameSets(sender->Counters().frame_sets + 3 * FQAPI::kFrameRingEntries, 20s));
    gige.Stop();
    // Every entry of the three stores was opened again after the held frame
    // (0: opened, not completed before the stop).
    for (int type : {1, 2, 4}) {
        int newer = 0;
        for (int i = 0; i < FQAPI::kFrameRingEntries; ++i) {
            const int32_t entry_number = stores.Get(type)->Entry(i).leader_word24;
            EXPECT_TRUE(entry_number == 0 || entry_number > number) << "type " << type << " entry " << i;
            newer += entry_number > number ? 1 : 0;
        }
        EXPECT_GE(newer, FQAPI::kFrameRingEntries - 1) << "type " << type;
    }
    // Within the header's bound (until the next fetch) the frame is as it was.
    EXPECT_EQ(Image(depth), depth_bytes);
    EXPECT_EQ(Image(amp), amp_bytes);
    EXPECT_EQ(Image(colour), colour_bytes);

    // The next fetch replaces it.
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    frame = Fetch(gige);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(Shows(*open, GvspKind::kDepth, frame->ext_info->depth_leader_word, Image(frame->depth_data)));
    EXPECT_TRUE(Shows(*open, GvspKind::kColour, frame->ext_info->rgb_leader_word, Image(frame->rgb_data)));
    gige.Stop();
}

// A frame set's callback (synchronised frames: on the frame thread) holds
// its record while the application fetches newer frame sets on its own
// thread: until the callback returns, its images keep its frame's bytes,
// whatever form they came in.
TEST_P(InterfaceGigeFramesOnEachPath, AFrameSetCallbackKeepsItsImagesWhileTheApplicationFetchesNewerSets) {
    HoldTheFirstSetWhileTheApplicationFetches(false);
}

// The same with the host filtering depth: the frame set's depth is the
// processing library's result, which the library rewrites for every newer
// set.
TEST_P(InterfaceGigeFramesOnEachPath, AProcessedFrameSetCallbackKeepsItsImagesWhileTheApplicationFetchesNewerSets) {
    HoldTheFirstSetWhileTheApplicationFetches(true);
}

INSTANTIATE_TEST_SUITE_P(PathsAndForms, InterfaceGigeFramesOnEachPath, PathsAndRows(kStreamForms),
                         PathAndRowName(kStreamForms));

// The forms a camera may send depth and amplitude samples in, each written by
// the emulator from its byte layout, and whether the host takes it.
struct SceneForm {
    const char* name;
    uint32_t format;
    int32_t refused;  // 0 when taken, else the state of every part of the form
    int width = 96;
    int height = 40;
};
const SceneForm kSceneForms[] = {
    {"Mono12", FQAPI::kPixelFormatMono12, 0},
    {"Mono12Packed", FQAPI::kPixelFormatMono12Packed, 0},
    {"Mono12p", FQAPI::kPixelFormatMono12p, 0},
    // An odd sample count: the last sample takes two bytes of its group.
    {"Mono12PackedOddCount", FQAPI::kPixelFormatMono12Packed, 0, 95, 41},
    {"Mono12pOddCount", FQAPI::kPixelFormatMono12p, 0, 95, 41},
    // Two bytes a sample, as the host's frames are sized, in a form it does not convert.
    {"Mono16", zqemu::kPixMono16, ZQ_E_IMAGE_PARTITION_ERROR},
    // One byte a sample: shorter than the host's frame of two bytes a pixel, so never whole.
    {"Mono8", FQAPI::kPixelFormatMono8, ZQ_E_FRAME_LOSS},
};

class InterfaceGigeSceneForms : public OnEachReceivePath {
protected:
    const SceneForm& form() const { return kSceneForms[row()]; }
};

// The depth and amplitude samples handed out are the scene's, whatever form
// the camera sent them in; a form the host does not take gives no image,
// each part counted.
TEST_P(InterfaceGigeSceneForms, TheSamplesHandedOutAreTheScenesInEachForm) {
    const int width = form().width;
    const int height = form().height;
    // A lens that sees the whole scene at this size: every object, the dark
    // patch, depth from 900 to 1500 mm.
    const zqemu::LensIntrinsics lens = {78, 78, (width - 1) / 2.0, (height - 1) / 2.0, 0, 0, 0, 0, 0};
    const zqemu::SceneImages scene = zqemu::RenderScene(zqemu::StandardScene(1500), lens, width, height);
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = static_cast<uint32_t>(width);
        s.height = static_cast<uint32_t>(height);
        s.fps = 30;
        s.knobs = [&](zqemu::Knobs& k) {
            k.stream.shape.depth_pixel_format = form().format;
            k.stream.shape.depth_image = scene.depth;
            k.stream.shape.amplitude_image = scene.amplitude;
        };
    }));
    open.gige().device()->set_stream_receive_path(path());
    open.Register();
    ASSERT_EQ(open.gige().Start(), ZQ_SUCCESS);
    auto parts = [&](const std::vector<Seen>& seen, int block) {
        return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
            return form().refused != 0 ? s.state != 0 : !s.bytes[block].empty();
        });
    };
    ASSERT_TRUE(open.recorder().WaitFor(
        [&](const std::vector<Seen>& seen) { return parts(seen, 0) >= 4 && parts(seen, 1) >= 4; }));
    open.gige().Stop();

    // What each form carries of the scene: the packed forms hold 12 bits.
    auto meant = [&](const std::vector<uint16_t>& image) {
        std::vector<uint16_t> samples = image;
        if (form().format != FQAPI::kPixelFormatMono12) {
            for (uint16_t& sample : samples) {
                sample = std::min<uint16_t>(sample, 0x0FFF);
            }
        }
        return Samples16(samples);
    };
    const std::vector<uint8_t> depth = meant(*scene.depth);
    const std::vector<uint8_t> amplitude = meant(*scene.amplitude);
    int depth_parts = 0;
    int amplitude_parts = 0;
    for (const Seen& seen : open.recorder().Get()) {
        if (form().refused != 0) {
            // Past the threshold the counted failures give -11.
            EXPECT_TRUE(seen.state == form().refused ||
                        (form().refused == ZQ_E_IMAGE_PARTITION_ERROR && seen.state == ZQ_E_IMAGE_SIZE_ERROR))
                << seen.state;
            EXPECT_TRUE(seen.bytes[0].empty() && seen.bytes[1].empty());
            continue;
        }
        EXPECT_EQ(seen.state, 0);
        if (!seen.bytes[0].empty()) {
            ++depth_parts;
            EXPECT_EQ(seen.blocks[0].frame_width, width);
            EXPECT_EQ(seen.blocks[0].frame_data_type, 2);
            EXPECT_TRUE(seen.bytes[0] == depth) << "depth of frame " << seen.ext_info.depth_leader_word;
        }
        if (!seen.bytes[1].empty()) {
            ++amplitude_parts;
            EXPECT_TRUE(seen.bytes[1] == amplitude) << "amplitude of frame " << seen.ext_info.amp_leader_word;
        }
    }
    if (form().refused == 0) {
        EXPECT_GE(depth_parts, 4);
        EXPECT_GE(amplitude_parts, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(PathsAndForms, InterfaceGigeSceneForms, PathsAndRows(kSceneForms),
                         PathAndRowName(kSceneForms));

TEST(InterfaceGigePull, MismatchedAndInterferedSetsAreTakenWithTheirResult) {
    struct Row {
        const char* name;
        std::function<void(zqemu::GvspFaults&)> fault;
        ZQ_STATE expected;
    };
    const std::vector<Row> rows = {
        {"skewed amplitude",
         [](zqemu::GvspFaults& f) {
             f.skew_kind = GvspKind::kAmplitude;
             f.skew = 1000;
         },
         ZQ_E_FRAME_ID_NOT_MATCH},
        {"interference", [](zqemu::GvspFaults& f) { f.interference = true; }, ZQ_E_FRAME_MULTI_MACHINE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OpenInterface open(Set([&](CameraSetUp& s) {
            s.width = 96;
            s.height = 40;
            s.sync = true;
            s.knobs = [&](zqemu::Knobs& k) { row.fault(k.stream.shape.faults); };
        }));
        InterfaceGige& gige = open.gige();
        ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        ZQ_STATE got = ZQ_E_TIME_OUT;
        for (int i = 0; i < 20 && got != row.expected; ++i) {
            got = gige.GetNewFrame(1000);
        }
        EXPECT_EQ(got, row.expected);
        void* frame = nullptr;
        ASSERT_EQ(gige.GetFrameData(&frame), ZQ_SUCCESS);
        EXPECT_NE(static_cast<FrameInfo*>(frame)->depth_data.frame_data, nullptr);
        gige.Stop();
    }
}

// The camera sends another size than it reported in advance: each set it
// sends then is dropped whole, a failure of the fetch, never a success with
// no image; the frame thread's callback gets no such empty record either.
TEST(InterfaceGigePull, ASetOfAnotherSizeThanReportedIsAFailureNotAnEmptyFrame) {
    for (const bool callback : {false, true}) {
        SCOPED_TRACE(callback ? "frame thread" : "application");
        OpenInterface open(Set([&](CameraSetUp& s) {
            s.width = 96;
            s.height = 40;
            s.sync = true;
        }));
        InterfaceGige& gige = open.gige();
        ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        zqemu::FrontGvsp* sender = open.camera().Sender();
        ASSERT_NE(sender, nullptr);
        // The camera changes its size on its own, and sends a few sets of it.
        open.camera().Model().WriteRegister(kWidth3d, 48);
        open.camera().Model().WriteRegister(kHeight3d, 20);
        ASSERT_TRUE(sender->WaitForFrameSets(sender->Counters().frame_sets + 3, kWait));
        if (callback) {
            open.Register();
            ASSERT_TRUE(open.recorder().WaitFor([](const std::vector<Seen>&) { return true; }));
            const uint64_t sent = sender->Counters().frame_sets;
            ASSERT_TRUE(sender->WaitForFrameSets(sent + 5, kWait));
            gige.Stop();
            for (const Seen& seen : open.recorder().Get()) {
                EXPECT_FALSE(seen.state == ZQ_SUCCESS && seen.blocks[0].frame_data == nullptr &&
                             seen.blocks[1].frame_data == nullptr)
                    << "an empty record handed out as a good frame";
            }
            continue;
        }
        int failures = 0;
        for (int i = 0; i < 20 && failures < 3; ++i) {
            const ZQ_STATE got = gige.GetNewFrame(1000);
            if (got == ZQ_E_IMAGE_PARTITION_ERROR || got == ZQ_E_IMAGE_SIZE_ERROR) {
                ++failures;
                continue;
            }
            ASSERT_EQ(got, ZQ_SUCCESS) << i;
            // Only a set still of the reported size comes whole.
            void* frame = nullptr;
            ASSERT_EQ(gige.GetFrameData(&frame), ZQ_SUCCESS);
            const auto* info = static_cast<FrameInfo*>(frame);
            EXPECT_NE(info->depth_data.frame_data, nullptr) << i;
            EXPECT_NE(info->amp_data.frame_data, nullptr) << i;
            EXPECT_EQ(info->depth_data.frame_width, 96) << i;
        }
        EXPECT_EQ(failures, 3);
        gige.Stop();
    }
}

// A camera whose image sizes the host may write: the parameter document
// with the four sizes writable.
std::string SettableSizesDocument() {
    std::string document = zqemu::document_data::kMainParamCapability;
    for (const char* key : {"tof_width", "tof_height", "rgb_width", "rgb_height"}) {
        const std::string entry = std::string("\"") + key + "\": {";
        const size_t at = document.find(entry);
        EXPECT_NE(at, std::string::npos) << key;
        if (at == std::string::npos) {
            continue;
        }
        const size_t end = document.find('}', at);
        document.replace(at, end - at + 1, entry + "\"min\": 16, \"max\": 640, \"support\": 1}");
    }
    return document;
}

// A write of an image size while the stream runs: the host follows it, so
// the sets of the new size are taken whole, never dropped as of another
// size than the camera reported.
TEST(InterfaceGigePull, AnImageSizeWrittenWhileStreamingIsTheSizeFetchedSetsHave) {
    struct Row {
        const char* name;
        int width_id, height_id;
        bool colour;
    };
    const Row rows[] = {{"3D", ZQ_INT_3D_IMAGE_WIDTH, ZQ_INT_3D_IMAGE_HEIGHT, false},
                        {"2D", ZQ_INT_2D_IMAGE_WIDTH, ZQ_INT_2D_IMAGE_HEIGHT, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OpenInterface open(Set([&](CameraSetUp& s) {
            s.width = 96;
            s.height = 40;
            s.sync = true;
            s.colour = row.colour;
            s.param_document = SettableSizesDocument();
        }));
        InterfaceGige& gige = open.gige();
        ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
        ASSERT_EQ(gige.SetIntValue(row.width_id, 48), ZQ_SUCCESS);
        ASSERT_EQ(gige.SetIntValue(row.height_id, 20), ZQ_SUCCESS);
        ZqIntValueInfo width{};
        ASSERT_EQ(gige.GetIntValue(row.width_id, &width, true), ZQ_SUCCESS);
        EXPECT_EQ(width.cur_value, 48);
        zqemu::FrontGvsp* sender = open.camera().Sender();
        ASSERT_NE(sender, nullptr);
        ASSERT_TRUE(sender->WaitForFrameSets(sender->Counters().frame_sets + 2, kWait));
        // Sets already on their way may still be of the old size.
        int of_new_size = 0;
        for (int i = 0; i < 20 && of_new_size < 3; ++i) {
            if (gige.GetNewFrame(1000) != ZQ_SUCCESS) {
                continue;
            }
            void* frame = nullptr;
            ASSERT_EQ(gige.GetFrameData(&frame), ZQ_SUCCESS);
            const FrameDataInfo& block =
                row.colour ? static_cast<FrameInfo*>(frame)->rgb_data : static_cast<FrameInfo*>(frame)->depth_data;
            if (block.frame_data != nullptr && block.frame_width == 48) {
                EXPECT_EQ(block.frame_height, 20);
                ++of_new_size;
            }
        }
        EXPECT_EQ(of_new_size, 3);
        gige.Stop();
    }
}

TEST(InterfaceGigePull, GetNewFrameLogsOncePerRunOfFailures) {
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.sync = true;
    }));
    InterfaceGige& gige = open.gige();
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    ZQ_STATE got = ZQ_E_TIME_OUT;
    for (int i = 0; i < 20 && got != ZQ_SUCCESS; ++i) {
        got = gige.GetNewFrame(1000);
    }
    ASSERT_EQ(got, ZQ_SUCCESS);
    open.camera().Model().EditKnobs([](zqemu::Knobs& k) { k.stream.shape.faults.silence = true; });
    // Frames already on their way may still complete: wait for the first failure.
    LogCapture logs;
    int failures = 0;
    for (int i = 0; i < 40 && failures < 3; ++i) {
        if (gige.GetNewFrame(100) == ZQ_E_TIME_OUT) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(logs.Count(el::Level::Error, "GetNewFrame " + gige.DeviceName() + " get_one_frame failed"), 1);
    gige.Stop();
}

TEST(InterfaceGigeFrameThread, CallsBackOncePerMatchedSetAndCloseIsPrompt) {
    auto open = std::make_unique<OpenInterface>(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.sync = true;
    }));
    InterfaceGige& gige = open->gige();
    open->Register();
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(open->recorder().WaitFor([](const std::vector<Seen>& seen) { return seen.size() >= 5; }));
    const auto config = open->Config();
    std::vector<int32_t> numbers;
    for (const Seen& seen : open->recorder().Get()) {
        ASSERT_TRUE(seen.ext);
        EXPECT_EQ(seen.state, 0);
        EXPECT_EQ(seen.ext_info.depth_leader_word, seen.ext_info.amp_leader_word);
        EXPECT_TRUE(IsPattern(config, GvspKind::kDepth, seen.ext_info.depth_leader_word, seen.bytes[0]));
        EXPECT_TRUE(IsPattern(config, GvspKind::kAmplitude, seen.ext_info.amp_leader_word, seen.bytes[1]));
        numbers.push_back(seen.ext_info.depth_leader_word);
    }
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_GT(numbers[i], numbers[i - 1]) << "one callback per set";
    }
    gige.Close();
    EXPECT_FALSE(gige.frame_thread_running());
}

TEST(InterfaceGigePush, StreamedPartsMatchThePatternOneCallbackEach) {
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.colour_width = 64;
        s.colour_height = 48;
        s.colour_encoding = 4;
        s.colour = true;
        s.channels = 3;
    }));
    std::vector<uint8_t> picture(64 * 48 * 3, 0);
    for (size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<uint8_t>((i / 3) % 200);
    }
    zqemu::ColourClip clip;  // one picture, sent in every colour frame
    clip.codec = zqemu::ColourCodec::kJpeg;
    clip.width = 64;
    clip.height = 48;
    clip.frames.push_back(zqtest::EncodeJpeg(picture, 64, 48));
    auto shared = std::make_shared<const zqemu::ColourClip>(clip);
    open.camera().Model().EditKnobs([&](zqemu::Knobs& k) { k.stream.shape.jpeg_clip = shared; });
    open.Register();
    ASSERT_EQ(open.gige().Start(), ZQ_SUCCESS);
    auto kinds = [](const std::vector<Seen>& seen, int block) {
        return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return !s.bytes[block].empty(); });
    };
    ASSERT_TRUE(open.recorder().WaitFor([&](const std::vector<Seen>& seen) {
        return kinds(seen, 0) >= 3 && kinds(seen, 1) >= 3 && kinds(seen, 2) >= 3;
    }));
    open.gige().Stop();
    const auto config = open.Config();
    for (const Seen& seen : open.recorder().Get()) {
        int with_data = 0;
        for (int i = 0; i < 3; ++i) {
            with_data += seen.bytes[i].empty() ? 0 : 1;
        }
        EXPECT_LE(with_data, 1) << "one part per callback";
        if (seen.state != 0) {
            continue;
        }
        if (!seen.bytes[0].empty()) {
            EXPECT_TRUE(IsPattern(config, GvspKind::kDepth, seen.ext_info.depth_leader_word, seen.bytes[0]));
        }
        if (!seen.bytes[1].empty()) {
            EXPECT_TRUE(IsPattern(config, GvspKind::kAmplitude, seen.ext_info.amp_leader_word, seen.bytes[1]));
        }
        if (!seen.bytes[2].empty()) {
            EXPECT_EQ(seen.blocks[2].frame_width, 64);
            EXPECT_EQ(seen.blocks[2].frame_channel, 3);
            ASSERT_EQ(seen.bytes[2].size(), picture.size());
        }
    }
}

}  // namespace

namespace {

// A frame callback that reads the frame record of its own device again, on
// its own thread, while parts arrive on two receive threads and the
// application fetches frame sets at the same time.
struct ReadsBack {
    InterfaceGige* gige = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> same_record{0};
    static void OnFrame(FrameInfo* frame, void* user) {
        auto* self = static_cast<ReadsBack*>(user);
        void* again = nullptr;
        const ZQ_STATE read = self->gige->GetPtrValue(ZQ_PTR_FRAME_DATA, &again);
        // -4: the application's fetch began meanwhile and cleared the fetched flag.
        if ((read == ZQ_SUCCESS && again == frame) || read == ZQ_E_INPUT_ILLEGAL) {
            self->same_record.fetch_add(1);
        }
        self->calls.fetch_add(1);
    }
};

TEST(InterfaceGigePush, ACallbackReadsItsOwnFrameRecordWhileAFetchRuns) {
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.channels = 2;  // depth and amplitude on receive threads of their own
    }));
    InterfaceGige& gige = open.gige();
    ReadsBack reads;
    reads.gige = &gige;
    ASSERT_TRUE(gige.RegistCallback(&ReadsBack::OnFrame, &reads));
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    // In push mode a fetch returns as soon as a part has been delivered:
    // fetch until the callbacks have come, within a generous deadline.
    int fetched = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((fetched < 5 || reads.calls.load() < 20) && std::chrono::steady_clock::now() < deadline) {
        if (gige.GetNewFrame(200) == ZQ_SUCCESS) {
            void* frame = nullptr;
            EXPECT_EQ(gige.GetFrameData(&frame), ZQ_SUCCESS);
            ++fetched;
        }
    }
    gige.Stop();
    EXPECT_GE(fetched, 5);
    EXPECT_GE(reads.calls.load(), 20);
    EXPECT_EQ(reads.same_record.load(), reads.calls.load());
}

}  // namespace

namespace {

// A frame callback that closes its own device, on a receive thread, while
// the other receive thread waits to deliver.
struct ClosesItsDevice {
    InterfaceGige* gige = nullptr;
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::condition_variable closed_cv;
    bool closed = false;
    static void OnFrame(FrameInfo* /*frame*/, void* user) {
        auto* self = static_cast<ClosesItsDevice*>(user);
        if (self->closing.exchange(true)) {
            return;
        }
        self->gige->Close();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->closed = true;
        self->closed_cv.notify_all();
    }
};

TEST(InterfaceGigePush, ACallbackMayCloseItsOwnDevice) {
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.channels = 2;
    }));
    ClosesItsDevice closes;
    closes.gige = &open.gige();
    ASSERT_TRUE(open.gige().RegistCallback(&ClosesItsDevice::OnFrame, &closes));
    // The first part may come, and close the device, before the start has
    // returned: then the start is no success.
    const ZQ_STATE started = open.gige().Start();
    EXPECT_TRUE(started == ZQ_SUCCESS || (started == ZQ_E_DEVICE_NOT_CONNECTED && !open.gige().IsOpened())) << started;
    std::unique_lock<std::mutex> lock(closes.mutex);
    EXPECT_TRUE(closes.closed_cv.wait_for(lock, 20s, [&] { return closes.closed; }));
    EXPECT_FALSE(open.gige().IsOpened());
}

// A frame callback that stops its own stream while the application's thread
// stops or closes the same device: the callback first, or the application's
// call first (the callback waits, bounded, until that call is about to run);
// the callback of a part (on a receive thread) or of a frame set (on the
// frame thread, whose next fetch may be waiting for a set).
struct StopsItsStream {
    InterfaceGige* gige = nullptr;
    bool application_first = false;
    std::atomic<bool> once{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> application_going{false};
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
    static void OnFrame(FrameInfo* /*frame*/, void* user) {
        auto* self = static_cast<StopsItsStream*>(user);
        if (self->once.exchange(true)) {
            return;
        }
        self->entered.store(true);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (self->application_first && !self->application_going.load() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        self->gige->Stop();
        std::lock_guard<std::mutex> lock(self->mutex);
        self->stopped = true;
        self->stopped_cv.notify_all();
    }
};

void StopOrCloseBesideACallbackThatStops(bool close, bool application_first, bool frame_sets) {
    OpenInterface open(Set([&](CameraSetUp& s) {
        s.width = 96;
        s.height = 40;
        s.channels = 2;
        s.sync = frame_sets;
    }));
    InterfaceGige& gige = open.gige();
    StopsItsStream stops;
    stops.gige = &gige;
    stops.application_first = application_first;
    ASSERT_EQ(gige.Start(), ZQ_SUCCESS);
    ASSERT_TRUE(gige.RegistCallback(&StopsItsStream::OnFrame, &stops));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stops.entered.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(stops.entered.load());
    stops.application_going.store(true);
    if (close) {
        gige.Close();
    } else {
        gige.Stop();
    }
    {
        std::unique_lock<std::mutex> lock(stops.mutex);
        EXPECT_TRUE(stops.stopped_cv.wait_for(lock, 20s, [&] { return stops.stopped; }));
    }
    EXPECT_EQ(gige.IsOpened(), !close);
    if (!close) {
        // Stopped once, whoever came first, and startable again.
        EXPECT_FALSE(gige.device()->stream_started());
        EXPECT_EQ(gige.Start(), ZQ_SUCCESS);
        gige.Stop();
    }
}

TEST(InterfaceGigePush, ACallbackStopsItsStreamWhileTheApplicationStopsOrClosesTheDevice) {
    struct Case {
        const char* name;
        bool close;
        bool application_first;
    };
    for (const bool frame_sets : {false, true}) {
        for (const Case& c :
             {Case{"stop, callback first", false, false}, Case{"stop, application first", false, true},
              Case{"close, callback first", true, false}, Case{"close, application first", true, true}}) {
            SCOPED_TRACE(std::string(c.name) + (frame_sets ? ", frame sets" : ", parts"));
            StopOrCloseBesideACallbackThatStops(c.close, c.application_first, frame_sets);
        }
    }
}

}  // namespace
