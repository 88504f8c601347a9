// The sender's leader, trailer and junk knobs as a plain socket receives them: the
// order of every datagram of a few frame sets, read from the header bytes
// here, so what a knob does is seen apart from the library's receive path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulator/front_gvsp.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu::GvspKind;
using zqemu_test::Be16;
using zqemu_test::Be32;

// "L2", "P2.3", "T2": format, block id and, for payload packets, packet id
// (extended-id header: block at 8-15, packet id at 16-19); "#7": a datagram
// of 7 bytes, shorter than that header or longer than a packet.
std::string Describe(const zqemu_test::Bytes& d) {
    if (d.size() < 20 || d.size() > 1472) {
        return "#" + std::to_string(d.size());
    }
    const uint32_t word = Be32(d, 4);
    const uint32_t format = (word >> 24) & 0x0F;
    const uint64_t block = (uint64_t{Be32(d, 8)} << 32) | Be32(d, 12);
    const char* name = format == 1 ? "L" : format == 2 ? "T" : format == 3 ? "P" : "?";
    std::string text = name + std::to_string(block);
    if (format == 3) {
        text += "." + std::to_string(Be32(d, 16));
    }
    return text;
}

// One frame of `packets` payload packets of block `block`.
void AddFrame(std::vector<std::string>& out, uint64_t block, int packets) {
    out.push_back("L" + std::to_string(block));
    for (int p = 1; p <= packets; ++p) {
        out.push_back("P" + std::to_string(block) + "." + std::to_string(p));
    }
    out.push_back("T" + std::to_string(block));
}

struct KnobCase {
    const char* name;
    std::vector<GvspKind> kinds;
    std::function<void(zqemu::GvspFaults&)> set;
    // The datagrams expected, by the frames of the sets as they stand.
    std::function<void(std::vector<std::string>&)> edit;
};

TEST(FrontGvspFaults, LeaderAndTrailerKnobsOnTheWire) {
    // Depth and amplitude of 96 x 40: 6 payload packets each; the knob
    // strikes depth in frame set 2 of 3.
    auto find = [](std::vector<std::string>& v, const std::string& what) {
        return std::find(v.begin(), v.end(), what);
    };
    const std::vector<KnobCase> cases = {
        {"drop leader",
         {GvspKind::kDepth, GvspKind::kAmplitude},
         [](zqemu::GvspFaults& f) { f.drop_leader = true; },
         [&](std::vector<std::string>& v) { v.erase(find(v, "L2")); }},
        {"drop trailer",
         {GvspKind::kDepth, GvspKind::kAmplitude},
         [](zqemu::GvspFaults& f) { f.drop_trailer = true; },
         [&](std::vector<std::string>& v) { v.erase(find(v, "T2")); }},
        // The depth trailer after the amplitude leader of its own frame set
        // (both carry the frame set's number as block id).
        {"late trailer",
         {GvspKind::kDepth, GvspKind::kAmplitude},
         [](zqemu::GvspFaults& f) { f.reorder_trailer = true; },
         [&](std::vector<std::string>& v) {
             auto trailer = find(v, "T2");
             std::rotate(trailer, trailer + 1, trailer + 2);
         }},
        // Alone on its channel: after the next frame set's leader.
        {"late trailer, one kind",
         {GvspKind::kDepth},
         [](zqemu::GvspFaults& f) { f.reorder_trailer = true; },
         [&](std::vector<std::string>& v) {
             auto trailer = find(v, "T2");
             std::rotate(trailer, trailer + 1, trailer + 2);
         }},
        // Five after each depth payload packet (the first of their names):
        // the fifth starts the forms again.
        {"junk",
         {GvspKind::kDepth, GvspKind::kAmplitude},
         [](zqemu::GvspFaults& f) { f.junk = 5; },
         [&](std::vector<std::string>& v) {
             for (int p = 1; p <= 6; ++p) {
                 v.insert(find(v, "P2." + std::to_string(p)) + 1, {"#0", "#7", "#65507", "?2", "#0"});
             }
         }},
    };
    for (const KnobCase& c : cases) {
        SCOPED_TRACE(c.name);
        zqemu_test::UdpClient host;
        host.SetReceiveBuffer(4 << 20);  // every datagram of the three sets, junk included, read or not
        zqemu::GvspStreamConfig config;
        config.kinds = c.kinds;
        config.single_channel = true;
        config.width = 96;
        config.height = 40;
        config.fps = 50;
        config.max_frames = 3;
        config.channels[0] = {0x7F000001u, host.Port(), 1500};
        config.faults.only_kind = GvspKind::kDepth;
        config.faults.period = 2;
        c.set(config.faults);
        std::unique_ptr<zqemu::FrontGvsp> sender;
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 8 && !sender; ++attempt) {
            config.camera_ip = (127u << 24) | (std::uniform_int_distribution<uint32_t>(64, 250)(random) << 16) |
                               (std::uniform_int_distribution<uint32_t>(0, 255)(random) << 8) | 1u;
            sender = std::make_unique<zqemu::FrontGvsp>(config);
            try {
                sender->Start();
            } catch (const std::exception&) {
                sender.reset();
            }
        }
        ASSERT_TRUE(sender);

        std::vector<std::string> expected;
        for (uint64_t set = 1; set <= 3; ++set) {
            for (size_t k = 0; k < c.kinds.size(); ++k) {
                AddFrame(expected, set, 6);
            }
        }
        c.edit(expected);
        std::vector<std::string> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            auto datagram = host.Receive(5s);
            if (!datagram) {
                break;
            }
            got.push_back(Describe(*datagram));
        }
        EXPECT_TRUE(sender->WaitForFrameSets(3, 5s));
        sender->Stop();
        // Depth and amplitude share block ids, so the strings alone do not
        // tell them apart: the order does.
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
