// Frames through the public API while the camera's stream datagrams are
// lost at random: an nftables rule on the camera side of a network
// namespace drops 0.1 % and then 1 % of what leaves its stream port.  A
// camera with a stream channel per kind sends a fixed number of depth,
// amplitude and colour frames; in push mode every frame the application
// receives is whole and under its own kind and number, and every frame the
// camera sent is either received or reported lost (frame state -19) under
// its kind, exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/manager/device_manager.h"
#include "emulator/camera_profiles.h"
#include "emulator/emulator.h"
#include "emulator/front_gvsp.h"
#include "emulator/front_gvsp_registers.h"
#include "include/zq_camera_api.h"
#include "tests/manager/netlab_cameras.h"

namespace {

using namespace std::chrono_literals;
using zqemu::GvspKind;
using zqtest::Ip;

constexpr uint64_t kMac = 0x025a51760019;
constexpr const char* kCameraIp = "10.76.9.10";
constexpr uint32_t kFrames = 200;  // frame sets the camera sends per run
constexpr int kKinds = 3;          // depth, amplitude, colour: the blocks of the frame record
const GvspKind kKindOf[kKinds] = {GvspKind::kDepth, GvspKind::kAmplitude, GvspKind::kColour};
const char* const kKindName[kKinds] = {"depth", "amplitude", "colour"};

// What the application saw, kind by kind.
struct Tally {
    std::array<std::vector<uint32_t>, kKinds> delivered;  // frame numbers
    std::array<std::vector<uint32_t>, kKinds> lost;       // frame numbers, 0 when the frame's leader was lost
    int unnamed_lost = 0;                                 // -19 with no kind
    int other = 0;                                        // any other state, or a part of no kind
    std::vector<std::string> faults;
};

class Application {
public:
    explicit Application(zqemu::GvspStreamConfig config) : config_(std::move(config)) {}

    static void OnFrame(FrameInfo* frame, void* user) { static_cast<Application*>(user)->Take(*frame); }

    // Waits until every kind has its kFrames received or reported.
    bool WaitForAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, 60s, [&] {
            for (int k = 0; k < kKinds; ++k) {
                if (tally_.delivered[k].size() + tally_.lost[k].size() < kFrames) {
                    return false;
                }
            }
            return true;
        });
    }
    Tally Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tally_;
    }
    // Between runs (no callback comes while the stream is stopped); the
    // receive times of the record stay, as the record does.
    void Reset(const zqemu::GvspStreamConfig& config) {
        std::lock_guard<std::mutex> lock(mutex_);
        tally_ = Tally{};
        config_ = config;
    }

private:
    void Take(const FrameInfo& frame) {
        const FrameDataInfo* blocks[kKinds] = {&frame.depth_data, &frame.amp_data, &frame.rgb_data};
        const int32_t words[kKinds] = {frame.ext_info->depth_leader_word, frame.ext_info->amp_leader_word,
                                       frame.ext_info->rgb_leader_word};
        std::lock_guard<std::mutex> lock(mutex_);
        if (frame.frame_state == ZQ_E_FRAME_LOSS) {
            // The lost part's kind is the block whose receive time it set.
            int kind = -1;
            for (int k = 0; k < kKinds; ++k) {
                if (blocks[k]->recv_timestamp != last_recv_[k]) {
                    kind = k;
                }
            }
            if (kind < 0) {
                ++tally_.unnamed_lost;
            } else {
                tally_.lost[kind].push_back(static_cast<uint32_t>(words[kind]));
            }
        } else {
            int kind = -1;
            for (int k = 0; k < kKinds; ++k) {
                if (blocks[k]->frame_data != nullptr) {
                    kind = k;
                }
            }
            if (frame.frame_state != ZQ_SUCCESS || kind < 0) {
                ++tally_.other;
            } else {
                const uint32_t number = static_cast<uint32_t>(words[kind]);
                tally_.delivered[kind].push_back(number);
                const FrameDataInfo& b = *blocks[kind];
                const size_t n =
                    size_t(b.frame_width) * b.frame_height * b.frame_channel * (b.frame_data_type == 2 ? 2 : 1);
                const auto* data = static_cast<const uint8_t*>(b.frame_data);
                const std::vector<uint8_t> expected =
                    zqemu::GvspPattern(kKindOf[kind], number, zqemu::GvspFrameBytes(config_, kKindOf[kind]));
                if (n != expected.size() || !std::equal(expected.begin(), expected.end(), data)) {
                    tally_.faults.push_back(std::string(kKindName[kind]) + " frame " + std::to_string(number) +
                                            " is not that frame's image");
                }
            }
        }
        for (int k = 0; k < kKinds; ++k) {
            last_recv_[k] = blocks[k]->recv_timestamp;
        }
        arrived_.notify_all();
    }

    zqemu::GvspStreamConfig config_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Tally tally_;
    std::array<uint64_t, kKinds> last_recv_{};
};

// The packets the rule dropped, from its counter.
uint64_t DroppedByRule(const zqtest::Netns& side) {
    std::string listing;
    side.Run({"nft", "list", "chain", "netdev", "zq_loss", "out"}, &listing);
    const size_t at = listing.find("packets ");
    return at == std::string::npos ? 0 : std::strtoull(listing.c_str() + at + 8, nullptr, 10);
}

bool HaveNft(const zqtest::Netns& side) { return side.Run({"nft", "list", "ruleset"}) == 0; }

TEST(GigeFrameLossNetns, EveryFrameSentIsReceivedWholeOrReportedLostOnce) {
    zqtest::RunInNetLab(
        [](zqtest::NetLab& lab) {
            zqtest::NetLink link;
            zqtest::Netns& side = lab.AddCamera("10.76.9.1/24", "10.76.9.10/24", &link);
            if (!HaveNft(side)) {
                const char* ci = std::getenv("CI");
                if (ci != nullptr && std::string(ci) == "true") {
                    FAIL() << "nft is missing: scripts/setup-deps installs nftables";
                }
                GTEST_SKIP() << "nft is not installed (scripts/setup-deps installs nftables)";
            }
            zqemu::Emulator emulator;
            zqemu::Knobs knobs;
            knobs.stream.shape.max_frames = kFrames;
            zqemu::CameraModel& camera = zqemu::AddProfileCamera(emulator, zqemu::Profile::kLocalLoop,
                                                                 zqemu_test::GvcpIdentity(Ip(kCameraIp), kMac), knobs);
            camera.WriteRegister(0x0904, 3);        // a stream channel per kind
            camera.WriteRegister(0x10002004, 160);  // 3D width and height: 27 payload packets a frame
            camera.WriteRegister(0x10002008, 120);
            camera.WriteRegister(0x10001004, 64);  // 2D: 5
            camera.WriteRegister(0x10001008, 48);
            camera.WriteRegister(0x10000058, 0);  // uncompressed colour
            camera.WriteRegister(0x1000202C, 50);
            camera.WriteRegister(0x1000102C, 50);
            camera.WriteRegister(0x10000024, 1);  // depth, amplitude, colour on
            camera.WriteRegister(0x10000020, 1);
            camera.WriteRegister(0x10000028, 1);
            zqtest::StartIn(side, emulator);
            // On the way out of the camera's interface: the camera's send
            // succeeds and the datagram is gone, as on a lossy wire (a drop in
            // the output hook would fail the send, and a sender may try again).
            ASSERT_TRUE(side.MustRun({"nft", "add", "table", "netdev", "zq_loss"}));
            ASSERT_TRUE(side.MustRun({"nft", "add", "chain", "netdev", "zq_loss", "out",
                                      "{ type filter hook egress device " + link.peer_if + " priority 0 ; }"}));

            uint64_t handle = 0;
            ASSERT_NO_FATAL_FAILURE(zqtest::OpenTheOnlyCamera(&handle));
            // One application for both runs: it tells a lost part's kind by the
            // block whose receive time changed since the record it saw last.
            Application application(zqemu::ComposeStreamConfig(camera));
            ASSERT_EQ(FqRegisterFrameCallback(handle, &Application::OnFrame, &application), ZQ_SUCCESS);
            for (const int per_mille : {1, 10}) {
                SCOPED_TRACE(std::to_string(per_mille / 10.0) + " % lost");
                ASSERT_TRUE(side.MustRun({"nft", "flush", "chain", "netdev", "zq_loss", "out"}));
                ASSERT_TRUE(
                    side.MustRun({"nft", "add", "rule", "netdev", "zq_loss", "out", "udp", "sport", "3959", "numgen",
                                  "random", "mod", "1000", "<", std::to_string(per_mille), "counter", "drop"}));
                application.Reset(zqemu::ComposeStreamConfig(camera));
                ASSERT_EQ(FqStartStream(handle), ZQ_SUCCESS);
                const bool all = application.WaitForAll();
                EXPECT_EQ(FqStopStream(handle), ZQ_SUCCESS);
                const Tally tally = application.Get();
                EXPECT_TRUE(all) << "not every frame was received or reported";
                EXPECT_EQ(tally.other, 0);
                EXPECT_EQ(tally.unnamed_lost, 0);
                for (const std::string& fault : tally.faults) {
                    ADD_FAILURE() << fault;
                }
                const zqemu::GvspCounters sent = emulator.StreamSender(0)->Counters();
                EXPECT_EQ(sent.send_errors, 0u) << "the camera saw its sends fail";
                std::string figures = "camera datagrams " + std::to_string(sent.datagrams) + ", dropped " +
                                      std::to_string(DroppedByRule(side));
                for (int k = 0; k < kKinds; ++k) {
                    SCOPED_TRACE(kKindName[k]);
                    const std::set<uint32_t> delivered(tally.delivered[k].begin(), tally.delivered[k].end());
                    EXPECT_EQ(delivered.size(), tally.delivered[k].size()) << "a frame received twice";
                    std::set<uint32_t> numbered;
                    for (const uint32_t number : tally.lost[k]) {
                        if (number == 0) {
                            continue;  // lost with its leader: no number to tell
                        }
                        EXPECT_TRUE(numbered.insert(number).second) << "frame " << number << " reported twice";
                        EXPECT_EQ(delivered.count(number), 0u) << "frame " << number << " received and reported lost";
                    }
                    for (const uint32_t number : delivered) {
                        EXPECT_TRUE(number >= 1 && number <= kFrames) << number;
                    }
                    EXPECT_EQ(tally.delivered[k].size() + tally.lost[k].size(), size_t{kFrames});
                    figures += std::string(", ") + kKindName[k] + " sent " + std::to_string(kFrames) + " received " +
                               std::to_string(tally.delivered[k].size()) + " reported lost " +
                               std::to_string(tally.lost[k].size());
                }
                std::printf("%.1f %% lost: %s\n", per_mille / 10.0, figures.c_str());
                EXPECT_GT(DroppedByRule(side), 0u);
            }
            EXPECT_EQ(FqCloseDevice(handle), ZQ_SUCCESS);
            FQAPI::DeviceManager::GetInstance().JoinSearchThreads();
            emulator.Stop();
        },
        // Both runs may wait their whole minute on a loaded machine under a
        // sanitizer, and then say which frames went unaccounted.
        150s);
}

}  // namespace
