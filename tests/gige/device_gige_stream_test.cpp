// FQAPI::DeviceGige's streams against an emulated camera on loopback: what
// start and stop write and check on the camera's channel registers, the
// sockets they leave, the first-frame wait and every failing step; the
// synchronised fetch's results; and each of the camera's fault knobs as the
// device's stores and new-frame callback see them, every delivered image
// compared with the emulator's pixel pattern.  Frame rates stay modest (20
// frame sets a second of small images): the tests assert on what a knob
// causes, never on zero loss at speed.  Every case runs on both receive
// paths, the sockets' receive threads and the packet ring (skipped where the
// process may not open one).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/gige/device_gige.h"
#include "api/network/packet_ring.h"
#include "emulator/front_gvsp_registers.h"
#include "tests/gige/gige_camera.h"
#include "tests/support/log_capture.h"

namespace {

using namespace gigetest;
using zqemu::ControlFaultKind;
using zqemu::GvspKind;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr uint32_t kStartStream = 0x10000000;
constexpr uint32_t kRecvPort = 0x0D00;
constexpr uint32_t kRecvSize = 0x0D04;
constexpr uint32_t kRecvIp = 0x0D18;
constexpr uint32_t kChannels = 0x0904;
constexpr uint32_t kDepthOn = 0x10000024;
constexpr uint32_t kAmpOn = 0x10000020;
constexpr uint32_t kColourOn = 0x10000028;
constexpr uint32_t kRawOn = 0x1000001C;
constexpr uint32_t kAlgorithmMode = 0x1000005C;
constexpr uint32_t kTriggerMode = 0x10000054;
constexpr uint32_t kSyncFrame = 0x10000090;

// The images the camera sends: small, at 20 frame sets a second.
struct Streams {
    uint32_t channels = 1;
    bool depth = true;
    bool amplitude = true;
    bool colour = false;
    bool raw = false;
    bool algorithm = false;
    bool trigger = false;
    bool sync = false;
};

void Configure(zqemu::CameraModel& model, const Streams& streams) {
    model.WriteRegister(kChannels, streams.channels);
    model.WriteRegister(0x10002004, 96);  // 3D width and height
    model.WriteRegister(0x10002008, 40);
    model.WriteRegister(0x10001004, 48);  // 2D
    model.WriteRegister(0x10001008, 20);
    model.WriteRegister(0x1000202C, 20);  // frame rates
    model.WriteRegister(0x1000102C, 20);
    model.WriteRegister(kDepthOn, streams.depth ? 1 : 0);
    model.WriteRegister(kAmpOn, streams.amplitude ? 1 : 0);
    model.WriteRegister(kColourOn, streams.colour ? 1 : 0);
    model.WriteRegister(kRawOn, streams.raw ? 1 : 0);
    model.WriteRegister(kAlgorithmMode, streams.algorithm ? 1 : 0);
    model.WriteRegister(kTriggerMode, streams.trigger ? 1 : 0);
    model.WriteRegister(kSyncFrame, streams.sync ? 1 : 0);
}

// What the new-frame callback received.
struct Part {
    int code = 0;
    int img_type = 0;
    int32_t frame = 0;
    int32_t multi = 0;
    std::vector<uint8_t> bytes;
};

class Parts {
public:
    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        auto* self = static_cast<Parts*>(owner);
        Part part;
        part.code = code;
        part.img_type = info->img_type;
        part.frame = info->leader_word24;
        part.multi = info->multi_machine_flag;
        if (info->data != nullptr) {
            const size_t n = info->img_type == 4
                                 ? info->data_size
                                 : static_cast<size_t>(info->width) * info->height * (info->img_type == 5 ? 1 : 2);
            part.bytes.assign(info->data, info->data + n);
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->parts_.push_back(std::move(part));
        }
        self->arrived_.notify_all();
    }

    bool WaitFor(const std::function<bool(const std::vector<Part>&)>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, 20s, [&] { return ready(parts_); });
    }
    std::vector<Part> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return parts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Part> parts_;
};

size_t Count(const std::vector<Part>& parts, int type, int code) {
    return static_cast<size_t>(
        std::count_if(parts.begin(), parts.end(), [&](const Part& p) { return p.img_type == type && p.code == code; }));
}

GvspKind KindOf(int image_type, const zqemu::GvspStreamConfig& config) {
    switch (image_type) {
        case 1:
            return GvspKind::kDepth;
        case 2:
            return GvspKind::kAmplitude;
        case 3:
            return GvspKind::kRaw;
        case 5:
            return GvspKind::kAlgorithm;
        default:
            for (GvspKind kind : config.kinds) {
                if (kind == GvspKind::kColour || kind == GvspKind::kJpeg || kind == GvspKind::kEncoded) {
                    return kind;
                }
            }
            return GvspKind::kColour;
    }
}

// The emulator's bytes for one frame of an image type.
bool MatchesPattern(const zqemu::GvspStreamConfig& config, int image_type, uint32_t frame, const uint8_t* data,
                    size_t size) {
    const GvspKind kind = KindOf(image_type, config);
    const std::vector<uint8_t> expected = zqemu::GvspPattern(kind, frame, zqemu::GvspFrameBytes(config, kind));
    return data != nullptr && size >= expected.size() && std::equal(expected.begin(), expected.end(), data);
}

// Frames of an image type (1, 2, 4 or 5) counted lost while `log` recorded:
// the counter now and what the heartbeat's stream watch logged each time
// before it cleared the counters.
uint32_t CountedLost(const FQAPI::DeviceGige& device, const LogCapture& log, int image_type) {
    const char* label = image_type == 1 ? " depth " : image_type == 2 ? " amp " : image_type == 4 ? " rgb " : " app ";
    uint32_t lost = device.lost_frames(image_type);
    for (const zqtest::LogLine& line : log.Lines()) {
        const size_t at = line.text.find(" frame loss:");
        const size_t field = at == std::string::npos ? at : line.text.find(label, at);
        if (field != std::string::npos) {
            lost += static_cast<uint32_t>(std::stoul(line.text.substr(field + std::strlen(label))));
        }
    }
    return lost;
}

// The receive path of the running case: what every StreamCamera's device
// is given.
FQAPI::GvspReceivePath g_path = FQAPI::GvspReceivePath::kSocket;

class DeviceGigeStream : public ::testing::TestWithParam<FQAPI::GvspReceivePath> {
protected:
    void SetUp() override {
        g_path = GetParam();
        if (g_path == FQAPI::GvspReceivePath::kRing && !FQAPI::PacketRing::CanOpen()) {
            GTEST_SKIP() << "no packet socket for this process (CAP_NET_RAW)";
        }
    }
};

// One camera with small streams, opened; the stream not yet started.
class StreamCamera {
public:
    explicit StreamCamera(const Streams& streams, Profile profile = Profile::kGeneric,
                          const std::function<void(zqemu::Knobs&)>& knobs = {}, ZQ_DEVICE_TYPE type = ZQ_DEVICE_K5)
        : camera_(profile, {}, MakeKnobs(knobs)) {
        Configure(camera_.Model(), streams);
        device_ = camera_.Open(ZQ_SUCCESS, 0, type);
        if (device_) {
            device_->set_stream_receive_path(g_path);
        }
    }
    ~StreamCamera() {
        if (device_) {
            device_->close();
        }
    }

    ProfileCamera& camera() { return camera_; }
    FQAPI::DeviceGige& device() { return *device_; }
    zqemu::GvspStreamConfig Config() { return zqemu::ComposeStreamConfig(camera_.Model()); }

    // Per-part delivery into `parts`.
    void Push(Parts& parts) {
        device_->set_new_frame_callback(&Parts::OnPart, &parts);
        ASSERT_TRUE(device_->frame_push());
    }

    // Fetches until a fetch gives something other than -18 and takes a depth
    // frame (a wait can time out on a loaded machine, and without
    // synchronised frames the fetch then succeeds with the others alone).
    ZQ_STATE FetchWithDepth(uint32_t* depth) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const ZQ_STATE result = device_->get_one_frame(1000);
            FQAPI::Data frame;
            if (result != ZQ_E_TIME_OUT && device_->get_img_data_ex(1, frame)) {
                *depth = static_cast<uint32_t>(frame.leader_word24);
                EXPECT_TRUE(MatchesPattern(Config(), 1, *depth, frame.data.get(), frame.buf_size)) << *depth;
                return result;
            }
        }
        ADD_FAILURE() << "no depth frame fetched";
        return ZQ_E_TIME_OUT;
    }

    // The reader copy of a type after a fetch, checked against the pattern;
    // its frame number.
    uint32_t TakeChecked(int image_type) {
        FQAPI::Data frame;
        EXPECT_TRUE(device_->get_img_data_ex(image_type, frame)) << image_type;
        const uint32_t number = static_cast<uint32_t>(frame.leader_word24);
        EXPECT_TRUE(MatchesPattern(Config(), image_type, number, frame.data.get(), frame.buf_size))
            << "type " << image_type << " frame " << number;
        return number;
    }

private:
    static zqemu::Knobs MakeKnobs(const std::function<void(zqemu::Knobs&)>& edit) {
        zqemu::Knobs knobs;
        if (edit) {
            edit(knobs);
        }
        return knobs;
    }

    ProfileCamera camera_;
    std::unique_ptr<FQAPI::DeviceGige> device_;
};

// The (address, value) of every WRITEREG and the address of every READREG
// since `mark`, for the stream registers.
std::vector<std::string> StreamRequests(ProfileCamera& camera, size_t mark) {
    std::vector<std::string> shape;
    for (const auto& request : camera.RequestsSince(mark)) {
        const bool stream_reg =
            (request.address >= 0x0D00 && request.address < 0x0E40) || request.address == kStartStream;
        if (!stream_reg) {
            continue;
        }
        char text[64];
        if (request.command == kWriteReg) {
            std::snprintf(text, sizeof text, "W %04X=%u", request.address, WrittenValue(request));
        } else {
            std::snprintf(text, sizeof text, "R %04X", request.address);
        }
        shape.push_back(text);
    }
    return shape;
}

// --- Start and stop ---------------------------------------------------------

TEST_P(DeviceGigeStream, OneChannelStartConfiguresChannelZeroWaitsForAFrameAndStopClears) {
    EnableInfoLog();
    Streams streams;
    streams.sync = true;  // a fetch that succeeds has taken both, with one number
    StreamCamera camera(streams);
    FQAPI::DeviceGige& device = camera.device();
    LogCapture log;
    const size_t mark = camera.camera().Mark();
    ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
    EXPECT_TRUE(device.stream_started());
    EXPECT_TRUE(device.stream_confirmed());
    EXPECT_TRUE(device.stream_socket_open(0));
    EXPECT_EQ(device.stream_ring_active(), GetParam() == FQAPI::GvspReceivePath::kRing);
    EXPECT_TRUE(log.Contains(el::Level::Warning, std::string(" stream receive: ") +
                                                     (device.stream_ring_active() ? "packet ring" : "sockets")));
    for (int slot = 1; slot < 5; ++slot) {
        EXPECT_FALSE(device.stream_socket_open(slot)) << slot;
    }
    const int port = device.stream_port(0);
    ASSERT_GT(port, 0);
    const uint32_t host = camera.camera().HostAddress();
    EXPECT_EQ(StreamRequests(camera.camera(), mark),
              (std::vector<std::string>{"W 0D18=" + std::to_string(host), "R 0D18", "W 0D00=" + std::to_string(port),
                                        "R 0D00", "W 0D04=1500", "R 0D04", "W 10000000=1"}));
    EXPECT_EQ(device.gvsp_real_data_size(), 1472);
    // The start returned after its first fetch: a frame set arrived.
    EXPECT_GE(camera.camera().Sender()->Counters().frame_sets, 1u);
    EXPECT_NE(device.stream_shared().stores.Get(1), nullptr);
    EXPECT_TRUE(log.Contains(el::Level::Warning, " device start stream success. current trigger_mode:0"));
    EXPECT_TRUE(log.Contains(el::Level::Warning, " begin start stream. depth 1 amp 1 rgb 0 app 0"));
    EXPECT_TRUE(log.Contains(el::Level::Info, " set_start_param recv_ip:" + camera.camera().HostIp() +
                                                  " recv_port:" + std::to_string(device.stream_port(0)) +
                                                  " set recv_size:1500 response recv_size:1500"));

    uint32_t depth = 0;
    ASSERT_EQ(camera.FetchWithDepth(&depth), ZQ_SUCCESS);
    EXPECT_EQ(camera.TakeChecked(2), depth);
    EXPECT_GE(depth, 1u);
    // Once per fetched frame.
    FQAPI::Data again;
    EXPECT_FALSE(device.get_img_data_ex(1, again));

    const size_t before_stop = camera.camera().Mark();
    EXPECT_TRUE(device.stop_stream());
    EXPECT_EQ(StreamRequests(camera.camera(), before_stop), (std::vector<std::string>{"W 10000000=0"}));
    EXPECT_FALSE(device.stream_started());
    EXPECT_FALSE(device.stream_confirmed());
    EXPECT_FALSE(device.stream_socket_open(0));
    FQAPI::TImgData* store = device.stream_shared().stores.Get(1);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->ready_index(), -1);
    EXPECT_FALSE(store->ready_flag());
    EXPECT_TRUE(log.Contains(el::Level::Info, " clear_buf_data when stop..."));
    EXPECT_TRUE(log.Contains(el::Level::Warning, " Device stop_stream success"));
    // Stopped: a second stop writes nothing; the fetch and readers refuse.
    const size_t after_stop = camera.camera().Mark();
    EXPECT_TRUE(device.stop_stream());
    EXPECT_TRUE(StreamRequests(camera.camera(), after_stop).empty());
    EXPECT_EQ(device.get_one_frame(10), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_FALSE(device.get_img_data_ex(1, again));

    // A later start reuses the port the system chose.
    ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
    EXPECT_EQ(device.stream_port(0), port);
}

TEST_P(DeviceGigeStream, FiveChannelsBindOneSocketPerStreamAndTakeTheReadBackSize) {
    // The camera keeps 1400-byte packets whatever it is asked for.
    Streams streams;
    streams.channels = 5;
    streams.colour = true;
    streams.raw = true;
    streams.algorithm = true;
    streams.sync = true;
    StreamCamera camera(streams, Profile::kGeneric, [](zqemu::Knobs& k) {
        for (uint32_t i = 0; i < 5; ++i) {
            k.control.read_back[kRecvSize + 0x40 * i] = 1400;
        }
    });
    FQAPI::DeviceGige& device = camera.device();
    const size_t mark = camera.camera().Mark();
    ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
    // Amplitude and raw on 0, depth 1, colour 2, algorithm data 3; never 4.
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_TRUE(device.stream_socket_open(slot)) << slot;
    }
    EXPECT_FALSE(device.stream_socket_open(4));
    const std::vector<std::string> requests = StreamRequests(camera.camera(), mark);
    for (uint32_t i = 0; i < 4; ++i) {
        char port[32];
        std::snprintf(port, sizeof port, "W %04X=%d", kRecvPort + 0x40 * i, device.stream_port(static_cast<int>(i)));
        EXPECT_NE(std::find(requests.begin(), requests.end(), port), requests.end()) << port;
    }
    for (const std::string& request : requests) {
        EXPECT_EQ(request.find(" 0E"), std::string::npos) << request;  // channel 4's registers
    }
    EXPECT_EQ(device.gvsp_real_data_size(), 1372);

    // Every kind arrives whole in 1372-byte datagrams; depth, amplitude and
    // colour with one number (synchronised frames), raw and algorithm data
    // each by its own wait.
    bool raw = false;
    bool algorithm = false;
    uint32_t depth = 0;
    for (int attempt = 0; attempt < 50 && (depth == 0 || !raw || !algorithm); ++attempt) {
        if (device.get_one_frame(1000) == ZQ_SUCCESS) {
            depth = camera.TakeChecked(1);
            EXPECT_EQ(camera.TakeChecked(2), depth);
            EXPECT_EQ(camera.TakeChecked(4), depth);
        }
        FQAPI::Data frame;
        if (device.get_img_data_ex(3, frame)) {
            EXPECT_TRUE(MatchesPattern(camera.Config(), 3, static_cast<uint32_t>(frame.leader_word24), frame.data.get(),
                                       frame.buf_size));
            raw = true;
        }
        // Algorithm data carries no frame number: its size is what the camera sent.
        if (device.get_img_data_ex(5, frame)) {
            EXPECT_EQ(frame.buf_size, camera.Config().algorithm_bytes);
            algorithm = true;
        }
    }
    EXPECT_NE(depth, 0u);
    EXPECT_TRUE(raw);
    EXPECT_TRUE(algorithm);
    for (int type : {1, 2, 3, 4, 5}) {
        EXPECT_EQ(device.lost_frames(type), 0u) << type;
    }
}

// Every write of `address` answered with access denied.
std::function<void(zqemu::Knobs&)> RefuseWrites(uint32_t address) {
    return [address](zqemu::Knobs& k) {
        zqemu::ControlFault fault;
        fault.command = kWriteReg;
        fault.address = address;
        fault.kind = ControlFaultKind::kStatus;
        fault.value = 0x8006;
        fault.count = 100;
        k.control_faults.push_back(fault);
    };
}

struct StartFailure {
    const char* name;
    std::function<void(zqemu::Knobs&)> knobs;
    const char* line;
};

TEST_P(DeviceGigeStream, AFailedChannelSetUpOrStartRegisterClosesTheSocketsAndGivesMinusOne) {
    const std::vector<StartFailure> cases = {
        {"address register refused", RefuseWrites(kRecvIp),
         " set_start_param failed. because set recv ip or port or recv_size failed"},
        {"port read back differs", [](zqemu::Knobs& k) { k.control.read_back[kRecvPort] = 7; },
         " set_start_param failed. because set recv ip or port or recv_size failed"},
        {"packet size larger than the receive buffer", [](zqemu::Knobs& k) { k.control.read_back[kRecvSize] = 20000; },
         " is larger than the receive buffer:8972"},
        {"start register refused", RefuseWrites(kStartStream), nullptr},
    };
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.name);
        StreamCamera camera(Streams{}, Profile::kGeneric);
        camera.camera().Model().EditKnobs(c.knobs);
        LogCapture log;
        EXPECT_EQ(camera.device().start_stream(), ZQ_ERROR);
        EXPECT_FALSE(camera.device().stream_started());
        EXPECT_FALSE(camera.device().stream_socket_open(0));
        EXPECT_TRUE(log.Contains(el::Level::Error, "{-1} start_stream "));
        EXPECT_TRUE(log.Contains(el::Level::Error, " start stream failed."));
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << log.Dump();
        }
        camera.camera().Model().EditKnobs([](zqemu::Knobs& k) {
            k.control_faults.clear();
            k.control.read_back.clear();
        });
        // Nothing left behind: the next start works.
        EXPECT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
    }
}

TEST_P(DeviceGigeStream, ABindFailureClosesTheSocketsAlreadyBound) {
    Streams streams;
    streams.channels = 2;
    StreamCamera camera(streams);
    FQAPI::DeviceGige& device = camera.device();
    ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
    const int depth_port = device.stream_port(1);
    ASSERT_GT(depth_port, 0);
    ASSERT_TRUE(device.stop_stream());

    // Another socket takes the depth slot's port (without SO_REUSEADDR, so
    // the device's bind cannot share it).
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(depth_port));
    at.sin_addr.s_addr = htonl(camera.camera().HostAddress());
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    LogCapture log;
    const size_t mark = camera.camera().Mark();
    EXPECT_EQ(device.start_stream(), ZQ_E_NETWORK_ERROR);
    ::close(blocker);
    EXPECT_TRUE(log.Contains(el::Level::Error, "{-3} start_stream "));
    EXPECT_TRUE(log.Contains(el::Level::Error, " InitWithBindConn failed"));
    // Slot 0 was bound first and is closed again; the camera was told nothing.
    EXPECT_FALSE(device.stream_socket_open(0));
    EXPECT_FALSE(device.stream_socket_open(1));
    EXPECT_FALSE(device.stream_started());
    EXPECT_TRUE(StreamRequests(camera.camera(), mark).empty());
    EXPECT_EQ(device.start_stream(), ZQ_SUCCESS);
}

TEST_P(DeviceGigeStream, NoFrameAfterTheRetriesStopsTheStreamAgain) {
    StreamCamera camera(Streams{}, Profile::kGeneric, [](zqemu::Knobs& k) { k.stream.shape.faults.silence = true; });
    LogCapture log;
    const size_t mark = camera.camera().Mark();
    EXPECT_EQ(camera.device().start_stream(), ZQ_E_NOT_RECEIVE_STREAM);
    EXPECT_TRUE(log.Contains(el::Level::Error,
                             " gvcp start success, but not receive any stream, now stream enable: depth:1 amp:1 rgb:0 "
                             "raw:0 algor:0 dtof:0 so auto stop stream"))
        << log.Dump();
    EXPECT_FALSE(camera.device().stream_started());
    EXPECT_FALSE(camera.device().stream_confirmed());
    EXPECT_FALSE(camera.device().stream_socket_open(0));
    const std::vector<std::string> requests = StreamRequests(camera.camera(), mark);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "W 10000000=0");
}

TEST_P(DeviceGigeStream, TriggerModeStartsWithoutWaitingAndEachTriggerSendsOneFrameSet) {
    Streams streams;
    streams.trigger = true;
    StreamCamera camera(streams);
    FQAPI::DeviceGige& device = camera.device();
    ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
    zqemu::FrontGvsp* sender = camera.camera().Sender();
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->Counters().frame_sets, 0u);
    // Nothing triggered: no store yet.
    EXPECT_EQ(device.get_one_frame(100), ZQ_E_TIME_OUT);
    for (uint32_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(device.enabled_capability(ZQ_CMD_SOFTWARE_TRIGGER, 1u));
        ASSERT_TRUE(sender->WaitForFrameSets(n, kWait));
        // Both parts of the frame set, whichever fetch takes each.
        bool depth = false;
        bool amplitude = false;
        for (int attempt = 0; attempt < 50 && !(depth && amplitude); ++attempt) {
            if (device.get_one_frame(1000) == ZQ_E_TIME_OUT) {
                continue;
            }
            for (int type : {1, 2}) {
                FQAPI::Data frame;
                if (device.get_img_data_ex(type, frame)) {
                    EXPECT_EQ(static_cast<uint32_t>(frame.leader_word24), n);
                    EXPECT_TRUE(MatchesPattern(camera.Config(), type, n, frame.data.get(), frame.buf_size));
                    (type == 1 ? depth : amplitude) = true;
                }
            }
        }
        EXPECT_TRUE(depth && amplitude) << "frame set " << n;
    }
    EXPECT_EQ(sender->Counters().frame_sets, 3u);
}

TEST_P(DeviceGigeStream, StartRefusesAClosedDeviceAndAnsweresASecondStartAtOnce) {
    {
        FQAPI::DeviceGige closed(ZQ_DEVICE_K5);
        LogCapture log;
        EXPECT_EQ(closed.start_stream(), ZQ_E_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(log.Contains(el::Level::Error, "{-13} start_stream "));
        EXPECT_TRUE(log.Contains(el::Level::Error, " start_stream failed, not open"));
        EXPECT_EQ(closed.get_one_frame(10), ZQ_E_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(closed.stop_stream());
    }
    StreamCamera camera(Streams{});
    EXPECT_EQ(camera.device().get_one_frame(10), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
    LogCapture log;
    const size_t mark = camera.camera().Mark();
    EXPECT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
    EXPECT_TRUE(log.Contains(el::Level::Warning, " has start_stream before"));
    EXPECT_TRUE(StreamRequests(camera.camera(), mark).empty());
    // Close stops the stream.
    EXPECT_TRUE(camera.device().close());
    EXPECT_FALSE(camera.device().stream_started());
    EXPECT_FALSE(camera.device().stream_socket_open(0));
}

// A close on another thread that comes while a start sets the channels up
// (here: all of it, just before the start counts as started) finds no
// stream to stop yet; the start then ends its own stream, so no socket or
// receive thread (with its lease of the device) is left behind.
TEST_P(DeviceGigeStream, ACloseDuringTheStartLeavesNoStreamBehind) {
    StreamCamera camera(Streams{});
    FQAPI::DeviceGige& device = camera.device();
    device.set_before_stream_started_for_test([&device] { EXPECT_TRUE(device.close()); });
    EXPECT_EQ(device.start_stream(), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(device.stream_started());
    EXPECT_FALSE(device.stream_ring_active());
    bool any_open = false;
    for (int slot = 0; slot < 5; ++slot) {
        EXPECT_FALSE(device.stream_socket_open(slot)) << slot;
        any_open = any_open || device.stream_socket_open(slot);
    }
    if (!any_open && !device.stream_ring_active()) {
        device.wait_idle();  // every receive thread has given its lease back
    }
}

// A close on another thread while the start sets the channels up (the
// camera leaves the packet-size write unanswered, so the start waits there):
// the start fails as one a close overtook, -13, and leaves no stream.
TEST_P(DeviceGigeStream, ACloseWhileTheStartSetsTheChannelsUpGivesNotConnected) {
    StreamCamera camera(Streams{});
    FQAPI::DeviceGige& device = camera.device();
    const size_t mark = camera.camera().Mark();
    camera.camera().AddFault(kWriteReg, kRecvSize, zqemu::ControlFaultKind::kNoReply, 0, 100);
    ZQ_STATE started = ZQ_SUCCESS;
    std::thread start([&] { started = device.start_stream(); });
    EXPECT_TRUE(
        Eventually([&] { return !Only(camera.camera().RequestsSince(mark), kWriteReg, kRecvSize).empty(); }, kWait));
    std::thread close([&] { EXPECT_TRUE(device.close()); });
    start.join();
    close.join();
    EXPECT_EQ(started, ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(device.stream_started());
    for (int slot = 0; slot < 5; ++slot) {
        EXPECT_FALSE(device.stream_socket_open(slot)) << slot;
    }
}

// --- The synchronised fetch ---------------------------------------------------

struct FetchCase {
    const char* name;
    bool sync;
    std::function<void(zqemu::GvspFaults&)> fault;
    ZQ_STATE expected;
};

TEST_P(DeviceGigeStream, FetchResultsFollowFrameNumbersAndTheInterferenceFlag) {
    const std::vector<FetchCase> cases = {
        {"matching numbers, synchronised", true, [](zqemu::GvspFaults&) {}, ZQ_SUCCESS},
        {"amplitude skewed, synchronised", true,
         [](zqemu::GvspFaults& f) {
             f.skew_kind = GvspKind::kAmplitude;
             f.skew = 1000;
         },
         ZQ_E_FRAME_ID_NOT_MATCH},
        {"amplitude skewed, not synchronised", false,
         [](zqemu::GvspFaults& f) {
             f.skew_kind = GvspKind::kAmplitude;
             f.skew = 1000;
         },
         ZQ_SUCCESS},
        {"interference flag on depth", false, [](zqemu::GvspFaults& f) { f.interference = true; },
         ZQ_E_FRAME_MULTI_MACHINE},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Streams streams;
        streams.channels = 2;
        streams.sync = c.sync;
        StreamCamera camera(streams, Profile::kGeneric, [&](zqemu::Knobs& k) { c.fault(k.stream.shape.faults); });
        FQAPI::DeviceGige& device = camera.device();
        ASSERT_EQ(device.sync_frame(), c.sync);
        ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
        // Each fetch takes a newer pair; a few in a row all give the result.
        for (int round = 0; round < 3; ++round) {
            uint32_t depth = 0;
            EXPECT_EQ(camera.FetchWithDepth(&depth), c.expected) << "round " << round;
            // With synchronised frames amplitude is taken too, whole, even
            // when its number does not match.
            if (c.sync) {
                const uint32_t amplitude = camera.TakeChecked(2);
                if (c.expected == ZQ_SUCCESS) {
                    EXPECT_EQ(depth, amplitude);
                }
            }
        }
    }
}

// A synchronised fetch waits for its set as a whole: the parts of one
// number are taken together; a part of another number gives way to the
// newest one; a part that never arrives whole ends the fetch at its bound,
// counted lost, with the others taken.
TEST_P(DeviceGigeStream, AMatchedSetIsTakenWholeGivesWayToANewerNumberOrEndsAtItsBound) {
    struct Row {
        const char* name;
        bool colour;
        std::function<void(zqemu::GvspFaults&)> fault;
        ZQ_STATE expected;
    };
    const std::vector<Row> rows = {
        {"depth and amplitude", false, [](zqemu::GvspFaults&) {}, ZQ_SUCCESS},
        {"depth, amplitude and colour", true, [](zqemu::GvspFaults&) {}, ZQ_SUCCESS},
        {"colour of newer numbers", true,
         [](zqemu::GvspFaults& f) {
             f.skew_kind = GvspKind::kColour;
             f.skew = 1000;
         },
         ZQ_E_FRAME_ID_NOT_MATCH},
        {"amplitude never whole", false,
         [](zqemu::GvspFaults& f) {
             f.only_kind = GvspKind::kAmplitude;
             f.drop_packet = 2;
         },
         ZQ_E_FRAME_ID_NOT_MATCH},
    };
    constexpr int kTimeoutMs = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Streams streams;
        streams.channels = row.colour ? 3 : 2;
        streams.colour = row.colour;
        streams.sync = true;
        LogCapture log;
        StreamCamera camera(streams, Profile::kGeneric, [&](zqemu::Knobs& k) { row.fault(k.stream.shape.faults); });
        FQAPI::DeviceGige& device = camera.device();
        ASSERT_EQ(device.start_stream(), ZQ_SUCCESS);
        const bool amplitude_whole = row.expected == ZQ_SUCCESS || row.colour;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            uint32_t depth = 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(camera.FetchWithDepth(&depth), row.expected);
            // No wait beyond the fetch's own bound (the stores' waits in
            // turn, well inside its time-out).
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * kTimeoutMs));
            if (amplitude_whole) {
                EXPECT_EQ(camera.TakeChecked(2), depth);
            } else {
                FQAPI::Data amplitude;
                EXPECT_FALSE(device.get_img_data_ex(2, amplitude)) << "a frame never whole was taken";
            }
            if (row.colour) {
                const uint32_t colour = camera.TakeChecked(4);
                if (row.expected == ZQ_SUCCESS) {
                    EXPECT_EQ(colour, depth);
                } else {
                    EXPECT_GT(colour, depth + 900) << "the colour's own, newer number wins";
                }
            }
        }
        device.stop_stream();
        EXPECT_EQ(CountedLost(device, log, 2) > 0, !amplitude_whole);
        EXPECT_EQ(CountedLost(device, log, 1), 0u);
    }
}

TEST_P(DeviceGigeStream, FetchWithoutAFetchableStreamOrFrameGivesItsResult) {
    {
        // Nothing enabled: the start's fetch says so, the start succeeds.
        Streams none;
        none.depth = false;
        none.amplitude = false;
        StreamCamera camera(none);
        LogCapture log;
        EXPECT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
        EXPECT_TRUE(camera.device().stream_socket_open(0));
        EXPECT_TRUE(log.Contains(el::Level::Error,
                                 " gvcp start success, but not receive stream data, please enable any stream"));
        EXPECT_EQ(camera.device().get_one_frame(10), ZQ_E_NOT_RECEIVE_STREAM);
    }
    {
        // Algorithm data alone on an R5 cannot be fetched.
        Streams algorithm;
        algorithm.depth = false;
        algorithm.amplitude = false;
        algorithm.algorithm = true;
        algorithm.trigger = true;
        StreamCamera camera(algorithm, Profile::kR5, {}, ZQ_DEVICE_R5);
        ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
        EXPECT_EQ(camera.device().get_one_frame(10), ZQ_E_NOT_RECEIVE_STREAM);
    }
    {
        // Per-part delivery: -18 until a part has been delivered, then 0.
        Streams streams;
        streams.trigger = true;
        Parts parts;  // outlives the camera, whose receive threads deliver into it
        StreamCamera camera(streams);
        camera.Push(parts);
        ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
        EXPECT_EQ(camera.device().get_one_frame(50), ZQ_E_TIME_OUT);
        ASSERT_TRUE(camera.device().enabled_capability(ZQ_CMD_SOFTWARE_TRIGGER, 1u));
        ASSERT_TRUE(parts.WaitFor([](const std::vector<Part>& p) { return Count(p, 1, 0) >= 1; }));
        EXPECT_EQ(camera.device().get_one_frame(1000), ZQ_SUCCESS);
    }
}

// --- Fault knobs as the device sees them -----------------------------------------

struct KnobCase {
    const char* name;
    std::function<void(zqemu::GvspStreamConfig&)> shape;
    // Depth frames: some reported lost (-19) / counted lost / all complete.
    bool reports_lost;
    bool counts_lost;
    uint32_t channels = 2;
};

TEST_P(DeviceGigeStream, FaultKnobsGiveThePartsResultAndNeverACorruptImage) {
    auto depth_only = [](zqemu::GvspFaults& f) {
        f.only_kind = GvspKind::kDepth;
        f.period = 2;
    };
    const std::vector<KnobCase> cases = {
        {"dropped packet",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.drop_packet = 3;
         },
         true, true},
        {"trailer of another payload type",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.wrong_trailer = true;
         },
         true, true},
        {"leader not sent",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.drop_leader = true;
         },
         true, true},
        {"trailer not sent",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.drop_trailer = true;
         },
         true, true},
        // Depth and amplitude share one channel here: the depth trailer
        // comes after the amplitude leader, and still ends the depth frame.
        {"trailer one datagram late",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.reorder_trailer = true;
         },
         false, false, 1},
        {"duplicated packet",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.duplicate_packet = 2;
         },
         false, false},
        // A packet id that goes back counts the frame lost, as the camera
        // family always has.
        {"reordered packets",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.reorder = true;
         },
         true, true},
        {"resent packet",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.resend_packet = 2;
         },
         false, false},
        {"truncated datagrams",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.truncated = true;
         },
         false, false},
        {"absurd leader sizes",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.absurd_leader = true;
         },
         true, true},
        {"short leader bodies",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.short_leader = true;
         },
         true, true},
        {"standard 8-byte headers", [](zqemu::GvspStreamConfig& c) { c.extended_ids = false; }, false, false},
        // Datagrams that carry no packet (empty, short, longer than any
        // packet, of no packet format) amid a frame's packets are no receive
        // time-out: the frame still comes whole.
        {"junk between the packets",
         [&](zqemu::GvspStreamConfig& c) {
             depth_only(c.faults);
             c.faults.junk = 5;
         },
         false, false},
    };
    for (const KnobCase& c : cases) {
        SCOPED_TRACE(c.name);
        Streams streams;
        streams.channels = c.channels;
        Parts parts;  // outlives the camera, whose receive threads deliver into it
        LogCapture log;
        StreamCamera camera(streams, Profile::kGeneric, [&](zqemu::Knobs& k) { c.shape(k.stream.shape); });
        camera.Push(parts);
        ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
        // Enough frame sets for the fault to strike several times.
        ASSERT_TRUE(parts.WaitFor([](const std::vector<Part>& p) { return Count(p, 2, 0) >= 8; }));
        if (c.reports_lost) {
            ASSERT_TRUE(parts.WaitFor([](const std::vector<Part>& p) { return Count(p, 1, ZQ_E_FRAME_LOSS) >= 1; }));
        }
        camera.device().stop_stream();
        const std::vector<Part> got = parts.Get();
        const zqemu::GvspStreamConfig config = camera.Config();
        size_t complete_depth = 0;
        for (const Part& part : got) {
            if (part.code != 0) {
                continue;
            }
            complete_depth += part.img_type == 1 ? 1 : 0;
            EXPECT_TRUE(MatchesPattern(config, part.img_type, static_cast<uint32_t>(part.frame), part.bytes.data(),
                                       part.bytes.size()))
                << "type " << part.img_type << " frame " << part.frame;
            if (c.counts_lost && part.img_type == 1) {
                EXPECT_EQ(part.frame % 2, 1) << "a faulted frame was delivered";
            }
        }
        EXPECT_GE(complete_depth, 3u);
        EXPECT_EQ(Count(got, 1, ZQ_E_FRAME_LOSS) > 0, c.reports_lost);
        EXPECT_EQ(CountedLost(camera.device(), log, 1) > 0, c.counts_lost);
        EXPECT_EQ(Count(got, 2, ZQ_E_FRAME_LOSS), 0u);
        EXPECT_EQ(CountedLost(camera.device(), log, 2), 0u);
        // A lost part carries its own frame's number (0 when its leader
        // said none), never a good frame's.
        for (const Part& part : got) {
            if (part.code == ZQ_E_FRAME_LOSS) {
                EXPECT_EQ(part.frame % 2, 0) << "a good frame was reported lost";
            }
        }
    }
}

TEST_P(DeviceGigeStream, PullModeCountsButNeverPublishesAFrameWithMissingPackets) {
    Streams streams;
    streams.channels = 2;
    LogCapture log;
    StreamCamera camera(streams, Profile::kGeneric, [](zqemu::Knobs& k) {
        k.stream.shape.faults.only_kind = GvspKind::kDepth;
        k.stream.shape.faults.period = 2;
        k.stream.shape.faults.drop_packet = 3;
    });
    ASSERT_FALSE(camera.device().frame_push());
    ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
    int fetched = 0;
    for (int attempt = 0; attempt < 100 && fetched < 6; ++attempt) {
        if (camera.device().get_one_frame(1000) == ZQ_E_TIME_OUT) {
            continue;
        }
        FQAPI::Data depth;
        if (camera.device().get_img_data_ex(1, depth)) {
            const uint32_t number = static_cast<uint32_t>(depth.leader_word24);
            EXPECT_EQ(number % 2, 1u) << "a frame with a missing packet was published";
            EXPECT_TRUE(MatchesPattern(camera.Config(), 1, number, depth.data.get(), depth.buf_size));
            ++fetched;
        }
    }
    EXPECT_GE(fetched, 6);
    camera.device().stop_stream();
    EXPECT_GT(CountedLost(camera.device(), log, 1), 0u);
    EXPECT_EQ(CountedLost(camera.device(), log, 2), 0u);
}

TEST_P(DeviceGigeStream, TheTwoSensorCameraDeliversAColourFrameWithMissingPacketsAsComplete) {
    Streams streams;
    streams.channels = 2;
    streams.depth = false;
    streams.amplitude = false;
    streams.colour = true;
    Parts parts;  // outlives the camera, whose receive threads deliver into it
    StreamCamera camera(
        streams, Profile::kW9,
        [](zqemu::Knobs& k) {
            k.stream.shape.faults.only_kind = GvspKind::kColour;
            k.stream.shape.faults.drop_packet = 2;
        },
        ZQ_DEVICE_W9);
    camera.Push(parts);
    ASSERT_EQ(camera.device().start_stream(), ZQ_SUCCESS);
    ASSERT_TRUE(parts.WaitFor([](const std::vector<Part>& p) { return Count(p, 4, 0) >= 3; }));
    camera.device().stop_stream();
    // Delivered whole-sized, never reported lost; the counter still notes
    // the short frames.
    EXPECT_EQ(Count(parts.Get(), 4, ZQ_E_FRAME_LOSS), 0u);
    for (const Part& part : parts.Get()) {
        EXPECT_EQ(part.bytes.size(), zqemu::GvspFrameBytes(camera.Config(), GvspKind::kColour));
    }
    EXPECT_GT(camera.device().lost_frames(4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DeviceGigeStream,
                         ::testing::Values(FQAPI::GvspReceivePath::kSocket, FQAPI::GvspReceivePath::kRing),
                         [](const ::testing::TestParamInfo<FQAPI::GvspReceivePath>& info) {
                             return std::string(FQAPI::GvspReceivePathName(info.param));
                         });

}  // namespace
