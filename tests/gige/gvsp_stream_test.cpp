// The emulator's streams received on loopback by the library's receive path:
// stream sockets (SocketUdp and its receive thread, connected to the camera)
// feeding one assembly each, frames delivered per part.  Each case plays one
// camera on a 127.x.y.1 address of its own at a modest frame rate and checks
// what the emulator's configuration or fault knob causes, comparing every
// delivered image with the emulator's pixel pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/gige/gvsp_assembly.h"
#include "api/network/socket_udp.h"
#include "emulator/front_gvsp.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using zqemu::GvspKind;

struct Part {
    int code = 0;
    int img_type = 0;
    uint16_t payload_type = 0;
    int32_t frame = 0;
    int32_t multi = 0;
    uint32_t data_size = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

// The host side of one camera: one stream socket (and assembly) per channel
// used, all feeding one device's stores.
class StreamHost {
public:
    // `wait_ms`: each receive thread's wait for a datagram; three silent
    // waits give up a frame that is still open.
    explicit StreamHost(uint32_t camera_ip, bool push = true, unsigned wait_ms = 50)
        : camera_ip_(camera_ip), wait_ms_(wait_ms) {
        shared_.camera_tag = "camera_stream_test";
        shared_.callback_owner.store(this);
        shared_.callback.store(&StreamHost::OnPart);
        shared_.frame_push.store(push);
    }
    ~StreamHost() {
        for (auto& socket : sockets_) {
            socket->CloseSock();
        }
        sockets_.clear();  // joins the receive threads before the assemblies go
    }

    // A socket for channel `channel` of `config`; returns its port.
    uint16_t Bind(zqemu::GvspStreamConfig& config, int channel) {
        auto socket = std::make_unique<SocketUdp>();
        int local_port = 0;
        int camera_port = zqemu::kGvspPort;
        const std::string camera = zqemu::FormatIpv4(camera_ip_);
        if (!socket->InitWithBindConn("127.0.0.1", camera, local_port, camera_port, 1000)) {
            ADD_FAILURE() << "cannot bind a stream socket";
            return 0;
        }
        auto assembly = std::make_unique<FQAPI::GvspAssembly>(shared_);
        FQAPI::GvspAssembly* feed = assembly.get();
        socket->StartSyncRecvCharMsg(
            [this, feed](const char*, const char* data, int& len, SocketUdp*, void*) {
                feed->deal_gvsp_data(reinterpret_cast<const uint8_t*>(data), len);
                Poke();  // every datagram and every silent wait
                return false;
            },
            nullptr, wait_ms_);
        assemblies_.push_back(std::move(assembly));
        sockets_.push_back(std::move(socket));
        config.channels[static_cast<size_t>(channel)] = {0x7F000001u, static_cast<uint16_t>(local_port), 1500};
        return static_cast<uint16_t>(local_port);
    }

    // Waits until `ready` holds over the parts received so far.
    bool WaitFor(const std::function<bool(const std::vector<Part>&)>& ready, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return ready(parts_); });
    }
    // Waits until `ready` holds; asked again after every datagram and every
    // silent wait of a receive thread.
    bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, ready);
    }
    std::vector<Part> Parts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return parts_;
    }

    FQAPI::GvspStreamShared& shared() { return shared_; }

private:
    void Poke() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        arrived_.notify_all();
    }

    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        auto* self = static_cast<StreamHost*>(owner);
        Part part;
        part.code = code;
        part.img_type = info->img_type;
        part.payload_type = info->payload_type;
        part.frame = info->leader_word24;
        part.multi = info->multi_machine_flag;
        part.data_size = info->data_size;
        part.width = info->width;
        part.height = info->height;
        if (info->data != nullptr) {
            const bool image = info->payload_type == 1 || info->payload_type == 0x4001;
            const size_t n = info->img_type == 4 ? info->data_size
                                                 : static_cast<size_t>(info->width) *
                                                       static_cast<size_t>(info->height) * (image ? 2 : 1);
            part.bytes.assign(info->data, info->data + n);
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->parts_.push_back(std::move(part));
        }
        self->arrived_.notify_all();
    }

    uint32_t camera_ip_;
    unsigned wait_ms_;
    FQAPI::GvspStreamShared shared_;
    std::vector<std::unique_ptr<FQAPI::GvspAssembly>> assemblies_;
    std::vector<std::unique_ptr<SocketUdp>> sockets_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Part> parts_;
};

// A camera address of its own: 127.x.y.1, another one when it is taken.
uint32_t RandomCameraIp() {
    std::random_device seed;
    std::mt19937 random(seed());
    return (127u << 24) | (std::uniform_int_distribution<uint32_t>(64, 250)(random) << 16) |
           (std::uniform_int_distribution<uint32_t>(0, 255)(random) << 8) | 1u;
}

int TypeOf(GvspKind kind) { return zqemu::GvspImageType(kind); }

size_t Count(const std::vector<Part>& parts, int type, int code) {
    return static_cast<size_t>(
        std::count_if(parts.begin(), parts.end(), [&](const Part& p) { return p.img_type == type && p.code == code; }));
}

// The emulator's bytes for this part's frame number.
bool MatchesPattern(const zqemu::GvspStreamConfig& config, GvspKind kind, const Part& part) {
    const std::vector<uint8_t> expected =
        zqemu::GvspPattern(kind, static_cast<uint32_t>(part.frame), zqemu::GvspFrameBytes(config, kind));
    return part.bytes.size() >= expected.size() && std::equal(expected.begin(), expected.end(), part.bytes.begin());
}

// The emulator's frame number whose bytes these are (1 to `sets`), or 0:
// what tells the frames of the kinds whose leaders carry no number apart.
uint32_t NumberOfBytes(const zqemu::GvspStreamConfig& config, GvspKind kind, const std::vector<uint8_t>& bytes,
                       uint32_t sets) {
    for (uint32_t n = 1; n <= sets; ++n) {
        Part part;
        part.frame = static_cast<int32_t>(n);
        part.bytes = bytes;
        if (MatchesPattern(config, kind, part)) {
            return n;
        }
    }
    return 0;
}

// Algorithm data leaders carry no frame number (encoded colour ones neither).
bool Numbered(GvspKind kind) { return kind != GvspKind::kAlgorithm && kind != GvspKind::kEncoded; }

struct Camera {
    std::unique_ptr<StreamHost> host;
    std::unique_ptr<zqemu::FrontGvsp> sender;
    zqemu::GvspStreamConfig config;
};

// Small frames at 20 frame sets a second: a few kilobytes a frame, so even a
// machine loaded with sanitizer builds keeps up.
zqemu::GvspStreamConfig SmallConfig(std::vector<GvspKind> kinds) {
    zqemu::GvspStreamConfig config;
    config.kinds = std::move(kinds);
    config.width = 96;
    config.height = 40;
    config.colour_width = 48;
    config.colour_height = 20;
    config.jpeg_bytes = 3000;
    config.encoded_bytes = 3500;
    config.fps = 20;
    return config;
}

// Binds the host's sockets for every channel the kinds use, then starts the
// camera.
// `before` sets up the device's settings before the receive threads start.
Camera Play(zqemu::GvspStreamConfig config, bool push = true,
            const std::function<void(FQAPI::GvspStreamShared&)>& before = {}, unsigned wait_ms = 50) {
    Camera camera;
    for (int attempt = 0; attempt < 8; ++attempt) {
        config.camera_ip = RandomCameraIp();
        camera.host = std::make_unique<StreamHost>(config.camera_ip, push, wait_ms);
        if (before) {
            before(camera.host->shared());
        }
        std::vector<int> channels;
        for (GvspKind kind : config.kinds) {
            const int channel = zqemu::GvspChannelOf(config, kind);
            if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
                channels.push_back(channel);
                camera.host->Bind(config, channel);
            }
        }
        camera.sender = std::make_unique<zqemu::FrontGvsp>(config);
        try {
            camera.sender->Start();
            camera.config = config;
            return camera;
        } catch (const std::exception&) {
            camera.sender.reset();
            camera.host.reset();
        }
    }
    ADD_FAILURE() << "no free loopback address";
    return camera;
}

constexpr auto kWait = 20s;
// Receive waits so long that no stall of the sender gives an open frame up
// (shutting the socket ends a wait at once).
constexpr unsigned kPatientWaitMs = 5000;

TEST(GvspStream, MultiChannelDepthAndAmplitudeWithMatchingFrameNumbers) {
    Camera camera = Play(SmallConfig({GvspKind::kDepth, GvspKind::kAmplitude}));
    ASSERT_TRUE(camera.sender);
    ASSERT_TRUE(camera.host->WaitFor(
        [](const std::vector<Part>& parts) { return Count(parts, 1, 0) >= 3 && Count(parts, 2, 0) >= 3; }, kWait));
    camera.sender->Stop();
    std::vector<int32_t> depth_frames, amp_frames;
    for (const Part& part : camera.host->Parts()) {
        if (part.code != 0) {
            continue;
        }
        const GvspKind kind = part.img_type == 1 ? GvspKind::kDepth : GvspKind::kAmplitude;
        EXPECT_TRUE(MatchesPattern(camera.config, kind, part)) << "frame " << part.frame;
        EXPECT_EQ(part.width, 96);
        EXPECT_EQ(part.height, 40);
        (part.img_type == 1 ? depth_frames : amp_frames).push_back(part.frame);
    }
    // Frame numbers from 1, the same for both kinds of one frame set.
    EXPECT_EQ(depth_frames.front(), 1);
    for (size_t i = 0; i < std::min(depth_frames.size(), amp_frames.size()); ++i) {
        EXPECT_EQ(depth_frames[i], amp_frames[i]);
    }
}

TEST(GvspStream, OneChannelStandardHeadersEveryKind) {
    zqemu::GvspStreamConfig config = SmallConfig({GvspKind::kDepth, GvspKind::kAmplitude, GvspKind::kRaw,
                                                  GvspKind::kColour, GvspKind::kAlgorithm, GvspKind::kDtof});
    config.single_channel = true;
    config.extended_ids = false;
    config.raw_pixel_format = zqemu::kPixMono12Packed;
    config.colour_pixel_format = zqemu::kPixMono8;
    Camera camera = Play(config);
    ASSERT_TRUE(camera.sender);
    const std::vector<GvspKind> kinds = config.kinds;
    ASSERT_TRUE(camera.host->WaitFor(
        [&](const std::vector<Part>& parts) {
            return std::all_of(kinds.begin(), kinds.end(),
                               [&](GvspKind kind) { return Count(parts, TypeOf(kind), 0) >= 2; });
        },
        kWait));
    camera.sender->Stop();
    for (const Part& part : camera.host->Parts()) {
        if (part.code != 0) {
            continue;
        }
        for (GvspKind kind : kinds) {
            if (TypeOf(kind) == part.img_type) {
                EXPECT_TRUE(MatchesPattern(camera.config, kind, part)) << zqemu::GvspKindName(kind);
            }
        }
        if (part.img_type == 4) {
            EXPECT_EQ(part.data_size, 48u * 20 * 2);
        }
        if (part.img_type == 5) {
            EXPECT_EQ(part.width, 164);  // the algorithm part's byte count
            EXPECT_EQ(part.height, 1);
        }
    }
}

TEST(GvspStream, JpegAndEncodedColour) {
    for (const GvspKind kind : {GvspKind::kJpeg, GvspKind::kEncoded}) {
        SCOPED_TRACE(zqemu::GvspKindName(kind));
        // Encoded colour is marked so before the first datagram can arrive:
        // a frame received before the mark would go to the callback instead.
        Camera camera = Play(SmallConfig({kind}), true, [kind](FQAPI::GvspStreamShared& shared) {
            shared.rgb_enc_type.store(kind == GvspKind::kEncoded ? 1 : 0);
        });
        ASSERT_TRUE(camera.sender);
        if (kind == GvspKind::kJpeg) {
            ASSERT_TRUE(camera.host->WaitFor([](const std::vector<Part>& p) { return Count(p, 4, 0) >= 2; }, kWait));
            camera.sender->Stop();
            for (const Part& part : camera.host->Parts()) {
                if (part.code == 0) {
                    EXPECT_TRUE(MatchesPattern(camera.config, kind, part));
                    EXPECT_EQ(part.width, 3000);
                    EXPECT_EQ(part.height, 1);
                }
            }
            continue;
        }
        // Encoded colour goes to the decoder's queue, not to the callback.
        FQAPI::GvspStreamShared& shared = camera.host->shared();
        ASSERT_TRUE(camera.host->WaitUntil([&] { return shared.encoded.Size() >= 2; }, kWait));
        camera.sender->Stop();
        auto frame = shared.encoded.Pop();
        ASSERT_TRUE(frame);
        // Encoded frames carry no frame number: find the frame set by its bytes.
        bool found = false;
        for (uint32_t n = 1; n <= 400 && !found; ++n) {
            const std::vector<uint8_t> bytes = zqemu::GvspPattern(kind, n, 3500);
            found = frame->size == bytes.size() && std::equal(bytes.begin(), bytes.end(), frame->data.get());
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(camera.host->Parts().empty());
    }
}

TEST(GvspStream, FramesTakenFromTheStoresWhileStreaming) {
    // Pull mode: the receive threads publish, this thread takes each kind's
    // newest frame as the synchronised fetch does, while the stream goes on.
    Camera camera = Play(SmallConfig({GvspKind::kDepth, GvspKind::kAmplitude}), false);
    ASSERT_TRUE(camera.sender);
    FQAPI::GvspStreamShared& shared = camera.host->shared();
    for (const GvspKind kind : {GvspKind::kDepth, GvspKind::kAmplitude, GvspKind::kDepth, GvspKind::kAmplitude}) {
        const int type = TypeOf(kind);
        FQAPI::TImgData* store = nullptr;
        ASSERT_TRUE(camera.host->WaitUntil(
            [&] {
                store = shared.stores.Get(type);
                return store != nullptr && store->TakeReady();
            },
            kWait));
        FQAPI::Data frame;
        ASSERT_TRUE(store->take_latest_img(frame));
        Part part;
        part.frame = frame.leader_word24;
        part.bytes.assign(frame.data.get(), frame.data.get() + frame.buf_size);
        EXPECT_TRUE(MatchesPattern(camera.config, kind, part)) << zqemu::GvspKindName(kind) << " " << part.frame;
        EXPECT_EQ(frame.width, 96u);
        EXPECT_GT(part.frame, 0);
    }
    EXPECT_TRUE(camera.host->Parts().empty());  // nothing delivered per part
}

TEST(GvspStream, TriggerModeSendsOneFrameSetPerTrigger) {
    zqemu::GvspStreamConfig config = SmallConfig({GvspKind::kDepth});
    config.trigger = true;
    Camera camera = Play(config);
    ASSERT_TRUE(camera.sender);
    EXPECT_FALSE(camera.sender->WaitForFrameSets(1, 200ms));
    camera.sender->Trigger();
    ASSERT_TRUE(camera.host->WaitFor([](const std::vector<Part>& p) { return Count(p, 1, 0) >= 1; }, kWait));
    camera.sender->Trigger();
    ASSERT_TRUE(camera.host->WaitFor([](const std::vector<Part>& p) { return Count(p, 1, 0) >= 2; }, kWait));
    // The sender counts a frame set once all of it is out, which may come after the host has it.
    ASSERT_TRUE(camera.sender->WaitForFrameSets(2, kWait));
    EXPECT_EQ(camera.sender->Counters().frame_sets, 2u);
    const std::vector<Part> parts = camera.host->Parts();
    EXPECT_EQ(parts[0].frame, 1);
    EXPECT_EQ(parts[1].frame, 2);
}

// Each knob on a depth and amplitude stream: what the host sees.
struct KnobCase {
    const char* name;
    std::function<void(zqemu::GvspFaults&)> set;
    // Checked once enough has arrived; `lost` is the device's depth lost-frame counter.
    std::function<void(const Camera&, const std::vector<Part>&, uint32_t lost)> check;
    std::function<bool(const std::vector<Part>&)> enough;
};

bool DepthParts(const std::vector<Part>& parts, size_t n) {
    return static_cast<size_t>(
               std::count_if(parts.begin(), parts.end(), [](const Part& p) { return p.img_type == 1; })) >= n;
}

void EveryDepthPart(const std::vector<Part>& parts, int code) {
    for (const Part& part : parts) {
        if (part.img_type == 1) {
            EXPECT_EQ(part.code, code) << "frame " << part.frame;
        }
    }
}

void CompleteAndIntact(const Camera& camera, const std::vector<Part>& parts) {
    EXPECT_GE(Count(parts, 1, 0), 3u);
    for (const Part& part : parts) {
        if (part.code == 0) {
            const GvspKind kind = part.img_type == 1 ? GvspKind::kDepth : GvspKind::kAmplitude;
            EXPECT_TRUE(MatchesPattern(camera.config, kind, part)) << "frame " << part.frame;
        }
    }
}

TEST(GvspStream, FaultKnobs) {
    const std::vector<KnobCase> cases = {
        {"drop packet 2", [](zqemu::GvspFaults& f) { f.drop_packet = 2; },
         [](const Camera&, const std::vector<Part>& parts, uint32_t lost) {
             EveryDepthPart(parts, -19);
             EXPECT_GE(lost, 3u);
         },
         [](const std::vector<Part>& p) { return DepthParts(p, 3); }},
        {"reorder", [](zqemu::GvspFaults& f) { f.reorder = true; },
         [](const Camera&, const std::vector<Part>& parts, uint32_t) { EveryDepthPart(parts, -19); },
         [](const std::vector<Part>& p) { return DepthParts(p, 3); }},
        {"duplicate", [](zqemu::GvspFaults& f) { f.duplicate_packet = 3; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) { CompleteAndIntact(c, parts); },
         [](const std::vector<Part>& p) { return Count(p, 1, 0) >= 3; }},
        {"duplicate last", [](zqemu::GvspFaults& f) { f.duplicate_packet = 6; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) { CompleteAndIntact(c, parts); },
         [](const std::vector<Part>& p) { return Count(p, 1, 0) >= 3; }},
        {"resend status", [](zqemu::GvspFaults& f) { f.resend_packet = 2; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) { CompleteAndIntact(c, parts); },
         [](const std::vector<Part>& p) { return Count(p, 1, 0) >= 3; }},
        {"truncated", [](zqemu::GvspFaults& f) { f.truncated = true; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) { CompleteAndIntact(c, parts); },
         [](const std::vector<Part>& p) { return Count(p, 1, 0) >= 3; }},
        {"interference", [](zqemu::GvspFaults& f) { f.interference = true; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) {
             CompleteAndIntact(c, parts);
             for (const Part& part : parts) {
                 if (part.img_type == 1 && part.code == 0) {
                     EXPECT_NE(part.multi, 0);
                 }
             }
         },
         [](const std::vector<Part>& p) { return Count(p, 1, 0) >= 3; }},
        {"skew",
         [](zqemu::GvspFaults& f) {
             f.skew_kind = GvspKind::kAmplitude;
             f.skew = 5;
         },
         [](const Camera&, const std::vector<Part>& parts, uint32_t) {
             for (const Part& part : parts) {
                 if (part.img_type == 2 && part.code == 0) {
                     EXPECT_GE(part.frame, 6);  // frame sets from 1, amplitude 5 ahead
                 }
             }
         },
         [](const std::vector<Part>& p) { return Count(p, 2, 0) >= 3; }},
        {"absurd leader", [](zqemu::GvspFaults& f) { f.absurd_leader = true; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t lost) {
             EveryDepthPart(parts, -19);
             EXPECT_GE(lost, 3u);
             EXPECT_EQ(c.host->shared().stores.Get(1), nullptr);
         },
         [](const std::vector<Part>& p) { return DepthParts(p, 3); }},
        {"short leader", [](zqemu::GvspFaults& f) { f.short_leader = true; },
         [](const Camera& c, const std::vector<Part>& parts, uint32_t) {
             EveryDepthPart(parts, -19);
             EXPECT_EQ(c.host->shared().stores.Get(1), nullptr);
         },
         [](const std::vector<Part>& p) { return DepthParts(p, 3); }},
    };
    for (const KnobCase& knob : cases) {
        SCOPED_TRACE(knob.name);
        zqemu::GvspStreamConfig config = SmallConfig({GvspKind::kDepth, GvspKind::kAmplitude});
        knob.set(config.faults);
        Camera camera = Play(config);
        ASSERT_TRUE(camera.sender);
        ASSERT_TRUE(camera.host->WaitFor(knob.enough, kWait));
        camera.sender->Stop();
        knob.check(camera, camera.host->Parts(), camera.host->shared().lost_frames[1].load());
    }
}

// The leader and trailer knobs on every kind (taken in turn), on one
// channel (the kinds share block ids) and on one per kind, in both header
// forms, push and pull: every frame handed out is whole under its own type
// and number, and every frame the knob spoils is counted lost once.
TEST(GvspStream, LeaderAndTrailerKnobsDeliverOrCountEveryFrame) {
    struct Knob {
        const char* name;
        std::function<void(zqemu::GvspFaults&)> set;
        bool loses;
    };
    const std::vector<Knob> knobs = {
        {"leader not sent", [](zqemu::GvspFaults& f) { f.drop_leader = true; }, true},
        {"trailer not sent", [](zqemu::GvspFaults& f) { f.drop_trailer = true; }, true},
        {"trailer one datagram late", [](zqemu::GvspFaults& f) { f.reorder_trailer = true; }, false},
    };
    const std::vector<GvspKind> kinds = {GvspKind::kDepth, GvspKind::kAmplitude, GvspKind::kRaw, GvspKind::kColour,
                                         GvspKind::kJpeg,  GvspKind::kAlgorithm, GvspKind::kDtof};
    constexpr uint32_t kSets = 7;  // the knob strikes sets 2, 4 and 6 of the kind
    size_t turn = 0;
    for (const Knob& knob : knobs) {
        for (const bool single : {true, false}) {
            for (const bool extended : {true, false}) {
                for (const bool push : {true, false}) {
                    const GvspKind kind = kinds[turn++ % kinds.size()];
                    const GvspKind companion = kind == GvspKind::kDepth ? GvspKind::kAmplitude : GvspKind::kDepth;
                    SCOPED_TRACE(std::string(knob.name) + ", " + zqemu::GvspKindName(kind) +
                                 (single ? ", one channel" : ", a channel each") +
                                 (extended ? ", 20-byte headers" : ", 8-byte headers") + (push ? ", push" : ", pull"));
                    zqemu::GvspStreamConfig config = SmallConfig({kind, companion});
                    config.single_channel = single;
                    config.extended_ids = extended;
                    config.fps = 40;
                    config.max_frames = kSets;
                    config.faults.only_kind = kind;
                    config.faults.period = 2;
                    knob.set(config.faults);
                    // A trailer held for the next frame set, or a frame whose
                    // trailer never comes, waits for the camera's next frame
                    // set: a loaded machine may send it late, and three
                    // silent 50 ms waits would give the frame up as lost.
                    Camera camera = Play(config, push, {}, kPatientWaitMs);
                    ASSERT_TRUE(camera.sender);
                    const int type = TypeOf(kind);
                    const int other = TypeOf(companion);
                    // Nothing of a frame without its leader names the kind on a shared channel.
                    const int lost_type = single && std::string(knob.name) == "leader not sent" ? 0 : type;
                    const uint32_t lost = knob.loses ? 3u : 0u;
                    FQAPI::GvspStreamShared& shared = camera.host->shared();

                    std::vector<Part> handed;
                    if (push) {
                        ASSERT_TRUE(camera.host->WaitFor(
                            [&](const std::vector<Part>& parts) {
                                return Count(parts, type, 0) + Count(parts, lost_type, -19) >= kSets &&
                                       Count(parts, other, 0) >= kSets;
                            },
                            kWait));
                        handed = camera.host->Parts();
                        EXPECT_EQ(Count(handed, lost_type, -19), lost);
                    } else {
                        // Taken as the synchronised fetch takes them, after every datagram.
                        auto take = [&] {
                            for (const int t : {type, other}) {
                                FQAPI::TImgData* store = shared.stores.Get(t);
                                FQAPI::Data frame;
                                if (store != nullptr && store->TakeReady() && store->take_latest_img(frame)) {
                                    Part part;
                                    part.img_type = t;
                                    part.frame = frame.leader_word24;
                                    part.bytes.assign(frame.data.get(), frame.data.get() + frame.buf_size);
                                    handed.push_back(std::move(part));
                                }
                            }
                            auto last = [&](int t) {
                                return std::any_of(handed.begin(), handed.end(), [&](const Part& p) {
                                    return p.img_type == t && NumberOfBytes(camera.config, t == type ? kind : companion,
                                                                            p.bytes, kSets) == kSets;
                                });
                            };
                            return last(type) && last(other) && shared.lost_frames[lost_type].load() >= lost;
                        };
                        ASSERT_TRUE(camera.host->WaitUntil(take, kWait));
                    }
                    ASSERT_TRUE(camera.sender->WaitForFrameSets(kSets, kWait));
                    for (const Part& part : handed) {
                        if (part.code != 0) {
                            continue;
                        }
                        const GvspKind of = part.img_type == type ? kind : companion;
                        const uint32_t number = NumberOfBytes(camera.config, of, part.bytes, kSets);
                        EXPECT_NE(number, 0u) << zqemu::GvspKindName(of) << " frame " << part.frame;
                        if (Numbered(of)) {
                            EXPECT_EQ(static_cast<uint32_t>(part.frame), number) << zqemu::GvspKindName(of);
                        }
                        if (part.img_type == type && knob.loses) {
                            EXPECT_EQ(number % 2, 1u) << "a spoilt frame was handed out";
                        }
                    }
                    if (push) {
                        EXPECT_EQ(Count(handed, type, 0), kSets - lost);
                        EXPECT_EQ(Count(handed, other, 0), kSets);
                    }
                    for (int t = 0; t < 8; ++t) {
                        EXPECT_EQ(shared.lost_frames[static_cast<size_t>(t)].load(), t == lost_type ? lost : 0u)
                            << "type " << t;
                    }
                }
            }
        }
    }
}

TEST(GvspStream, WrongTrailerLosesTheFrameOnce) {
    zqemu::GvspStreamConfig config = SmallConfig({GvspKind::kDepth, GvspKind::kAmplitude});
    config.faults.wrong_trailer = true;
    config.faults.only_kind = GvspKind::kDepth;
    Camera camera = Play(config);
    ASSERT_TRUE(camera.sender);
    // Amplitude frames keep coming; every depth frame is reported lost, none delivered.
    ASSERT_TRUE(camera.host->WaitFor(
        [](const std::vector<Part>& p) { return Count(p, 2, 0) >= 3 && Count(p, 1, -19) >= 2; }, kWait));
    camera.sender->Stop();
    EXPECT_EQ(Count(camera.host->Parts(), 1, 0), 0u);
    // Counted once each: the counter is what was reported (it is counted
    // just before its report, so asked again after each part).
    const std::atomic<uint32_t>& lost = camera.host->shared().lost_frames[1];
    EXPECT_TRUE(
        camera.host->WaitFor([&](const std::vector<Part>& p) { return lost.load() == Count(p, 1, -19); }, kWait));
}

TEST(GvspStream, SilenceMarksTheStreamSilent) {
    zqemu::GvspStreamConfig config = SmallConfig({GvspKind::kDepth});
    config.faults.silence = true;
    Camera camera = Play(config, true, [](FQAPI::GvspStreamShared& shared) { shared.idle_multiplier = 1; });
    ASSERT_TRUE(camera.sender);
    camera.host->shared().stream_confirmed.store(true);
    // Three silent 50 ms waits and one more make the stream silent.
    FQAPI::GvspStreamShared& shared = camera.host->shared();
    EXPECT_TRUE(camera.host->WaitUntil([&] { return shared.stream_silent.load(); }, kWait));
    ASSERT_TRUE(camera.sender->WaitForFrameSets(2, kWait));
    EXPECT_TRUE(camera.host->Parts().empty());
    EXPECT_EQ(camera.sender->Counters().datagrams, 0u);
}

}  // namespace
