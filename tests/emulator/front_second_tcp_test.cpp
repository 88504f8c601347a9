// The second family's command server on TCP 8088 on loopback, driven by a
// host written here with plain sockets: the command decoding, the greeting,
// statuses, data blocks, SET_DATE, CLOSE and the knobs.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "emulator/second_features.h"
#include "emulator/wire_second_tcp.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu_test::Bytes;
using zqemu_test::SecondIdentity;
using zqemu_test::StartOnLoopback;

TEST(SecondTcpWire, CommandDecoding) {
    const struct {
        Bytes bytes;
        std::vector<int> codes;  // every command the bytes hold, in order
    } cases[] = {
        {{'0'}, {0}},
        {{':'}, {10}},
        {{'V'}, {38}},
        {{0xA1, 0x0F}, {4001}},
        {{0x00, 0x2B}, {11008}},
        {{0x30, 0x04}, {1072}},   // a low byte that looks like NULL
        {{0x30, 0x33}, {13104}},  // both bytes in the one-byte range: one code
        {{'0', ':'}, {0, 10}},    // a probe and CLOSE, run together
        {{'0', 0xCA, 0x32}, {0, 13002}},
        {{'0', 0x30, 0x33}, {0, 13104}},
        {{'0', 'V'}, {0, 38}},
        {{'7', 0xFF}, {7}},  // no code of two bytes: '7' alone, then a byte that waits for more
    };
    for (const auto& c : cases) {
        std::vector<int> codes;
        size_t at = 0;
        while (at < c.bytes.size()) {
            int code = -1;
            size_t used = zqemu::DecodeSecondCommand(c.bytes.data() + at, c.bytes.size() - at, code);
            if (used == 0) {
                break;
            }
            codes.push_back(code);
            at += used;
        }
        EXPECT_EQ(codes, c.codes) << zqemu_test::FieldText(c.bytes, 0, c.bytes.size());
    }
    for (int code : {0, 10, 38, 44, 4001, 11008, 13104}) {
        Bytes bytes = zqemu::EncodeSecondCommand(code);
        int decoded = -1;
        EXPECT_EQ(zqemu::DecodeSecondCommand(bytes.data(), bytes.size(), decoded), bytes.size()) << code;
        EXPECT_EQ(decoded, code);
    }
    const uint8_t date[] = {'2', '0', 0, 'x'};
    EXPECT_EQ(zqemu::SecondDateText(date, sizeof(date)), "20");
}

// The host's end of one command connection, every read bounded.
class Host {
public:
    explicit Host(uint32_t camera_ip, std::chrono::milliseconds timeout = 3000ms)
        : fd_(zqemu_test::ConnectTcp(camera_ip, 8088, timeout, &connect_error_)) {}
    bool Connected() const { return fd_.Valid(); }
    int ConnectError() const { return connect_error_; }

    bool Send(const Bytes& bytes) { return send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
    bool Command(int code) { return Send(zqemu::EncodeSecondCommand(code)); }

    // One receive: what it brought, "" for a close, nothing for a time-out
    // or error (`error` tells which).
    std::optional<std::string> ReceiveOnce(int* error = nullptr) {
        char buffer[4096];
        ssize_t got = recv(fd_.Get(), buffer, sizeof(buffer), 0);
        if (error != nullptr) {
            *error = got < 0 ? errno : 0;
        }
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<size_t>(got));
    }
    // Exactly `size` bytes, counting the receives it took.
    std::optional<std::string> Receive(size_t size, int* receives = nullptr) {
        std::string text;
        int count = 0;
        while (text.size() < size) {
            auto piece = ReceiveOnce();
            if (!piece || piece->empty()) {
                return std::nullopt;
            }
            text += *piece;
            ++count;
        }
        if (receives != nullptr) {
            *receives = count;
        }
        return text;
    }

private:
    int connect_error_ = 0;  // set before fd_ is made
    zqemu::UniqueFd fd_;
};

class SecondTcp : public ::testing::Test {
protected:
    void SetUp() override {
        emulator_ = StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t b) { e.AddCamera(SecondIdentity(b, 0x025a51000061, "TR000000061")); },
            &ip_);
    }
    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }
    bool WaitChannel(const std::function<bool(const zqemu::SecondChannelState&)>& ready) {
        return Camera().WaitFor([&] { return ready(Camera().GetSecondChannel()); }, 10s);
    }

    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t ip_ = 0;
};

TEST_F(SecondTcp, GreetingStatusesBlocksDateAndClose) {
    Camera().EditSecondChannel([](zqemu::SecondChannelState& s) {
        s.blocks[4001] = {zqemu::SecondBlock::Form::kDirect, Bytes{'1', '.', '2', '#', 'a'}};
        s.blocks[11031] = {zqemu::SecondBlock::Form::kAfterStatus, Bytes{3, 0, 0, 0}};
        s.payload_sizes[1031] = 4;
    });
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[9] = "busy"; });
    Host host(ip_);
    ASSERT_TRUE(host.Connected());
    EXPECT_EQ(host.ReceiveOnce(), "0");
    // A second client meanwhile is told the camera is held.
    {
        Host other(ip_);
        ASSERT_TRUE(other.Connected());
        EXPECT_EQ(other.ReceiveOnce(), "1");
    }
    ASSERT_TRUE(host.Command(9));
    EXPECT_EQ(host.ReceiveOnce(), "busy");
    ASSERT_TRUE(host.Command(5004));  // a command: its status alone
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(4001));  // a direct fetch: the block, no status
    EXPECT_EQ(host.ReceiveOnce(), "1.2#a");
    ASSERT_TRUE(host.Command(11031));  // a get: status, NULL, block
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(0));
    EXPECT_EQ(host.Receive(4), std::string("\3\0\0\0", 4));
    ASSERT_TRUE(host.Command(1031));  // a set: status, payload, status
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({7, 0, 0, 0}));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(38));  // SET_DATE: status, 64 bytes, nothing after
    EXPECT_EQ(host.ReceiveOnce(), "0");
    Bytes payload(64, 0);
    std::memcpy(payload.data(), "2024/07/10 14:03:59", 19);
    ASSERT_TRUE(host.Send(payload));
    ASSERT_TRUE(host.Command(0));  // a probe is never answered
    ASSERT_TRUE(host.Command(10));
    EXPECT_EQ(host.ReceiveOnce(), "") << "CLOSE: the camera closes";

    ASSERT_TRUE(
        WaitChannel([](const zqemu::SecondChannelState& s) { return s.closes == 1 && s.OpenConnections() == 0; }));
    zqemu::SecondChannelState seen = Camera().GetSecondChannel();
    ASSERT_EQ(seen.connections.size(), 2u);
    EXPECT_EQ(seen.connections[0].greeting, "0");
    EXPECT_TRUE(seen.connections[0].closed_by_host);
    EXPECT_EQ(seen.connections[1].greeting, "1");
    std::vector<int> codes;
    for (const auto& command : seen.commands) {
        codes.push_back(command.code);
    }
    EXPECT_EQ(codes, (std::vector<int>{9, 5004, 4001, 11031, 0, 1031, 38, 0, 10}));
    EXPECT_EQ(seen.commands[3].bytes, (Bytes{0x17, 0x2B}));
    EXPECT_EQ(seen.commands[5].payload, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(seen.dates, std::vector<std::string>{"2024/07/10 14:03:59"});
    EXPECT_EQ(seen.probes, 1u);
}

TEST(SecondFeatures, ValuesAndDocuments) {
    EXPECT_EQ(zqemu::SecondWrittenFeature(1001), 1001);
    EXPECT_EQ(zqemu::SecondWrittenFeature(3999), 3999);
    EXPECT_FALSE(zqemu::SecondWrittenFeature(4006));
    EXPECT_FALSE(zqemu::SecondWrittenFeature(999));
    EXPECT_EQ(zqemu::SecondReadFeature(11001), 1001);
    EXPECT_EQ(zqemu::SecondReadFeature(14006), 4006);
    EXPECT_FALSE(zqemu::SecondReadFeature(14001));
    EXPECT_FALSE(zqemu::SecondReadFeature(1001));
    EXPECT_EQ(zqemu::SecondValueSize(1021), 4u);
    EXPECT_EQ(zqemu::SecondValueSize(2001), 4u);
    EXPECT_EQ(zqemu::SecondValueSize(3002), 1u);
    EXPECT_EQ(zqemu::SecondValueSize(4006), 64u);
    EXPECT_EQ(zqemu::SecondInt(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(zqemu::SecondFloat(1.0f), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(zqemu::SecondFloatOf(zqemu::SecondFloat(0.3f)), 0.3f);
    EXPECT_EQ(zqemu::SecondText(std::string(70, 'a')), Bytes(64, 'a'));
    const auto temperature = zqemu::SecondTemperatureBytes(25000, 12500);
    EXPECT_EQ(Bytes(temperature.begin(), temperature.end()), (Bytes{0xA8, 0x61, 0xD4, 0x30}));
    const uint8_t region[16] = {10, 0, 0, 0, 20, 0, 0, 0, 0x4A, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    const zqemu::SecondRegion decoded = zqemu::DecodeSecondRegion(region);
    EXPECT_EQ(decoded.x0, 10);
    EXPECT_EQ(decoded.y0, 20);
    EXPECT_EQ(decoded.x1, 330);
    EXPECT_EQ(decoded.y1, -1);
    // The documents fit their 3072 bytes with a zero after them, and are JSON.
    for (const std::string& document : {zqemu::DefaultSecondParamDocument(), zqemu::DefaultSecondFuncDocument()}) {
        EXPECT_LT(document.size(), zqemu::kSecondDocumentSize);
        EXPECT_TRUE(nlohmann::json::accept(document));
        const Bytes bytes = zqemu::SecondDocumentBytes(document);
        ASSERT_EQ(bytes.size(), zqemu::kSecondDocumentSize);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(document.size())), document);
        EXPECT_EQ(bytes[document.size()], 0);
    }
    EXPECT_EQ(zqemu::SecondDocumentBytes(std::string(4000, 'x')), Bytes(zqemu::kSecondDocumentSize, 'x'));
}

TEST_F(SecondTcp, FeatureExchanges) {
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[9] = "stop"; });
    Host host(ip_);
    ASSERT_TRUE(host.Connected());
    EXPECT_EQ(host.ReceiveOnce(), "0");

    // Direct fetches: the version, the documents (3072 bytes each), GET_TEMP.
    ASSERT_TRUE(host.Command(4001));
    EXPECT_EQ(host.ReceiveOnce(), zqemu::DefaultSecondVersion());
    ASSERT_TRUE(host.Command(7));
    const auto param = host.Receive(zqemu::kSecondDocumentSize);
    ASSERT_TRUE(param);
    const Bytes document = zqemu::SecondDocumentBytes(zqemu::DefaultSecondParamDocument());
    EXPECT_EQ(*param, std::string(document.begin(), document.end()));
    ASSERT_TRUE(host.Command(8));
    ASSERT_TRUE(host.Receive(zqemu::kSecondDocumentSize));
    ASSERT_TRUE(host.Command(34));
    EXPECT_EQ(host.Receive(4), std::string("\xA8\x61\xD4\x30"));

    // A read: status, then after NULL the stored value; a write replaces it.
    ASSERT_TRUE(host.Command(11001));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(0));
    EXPECT_EQ(host.Receive(4), std::string("\xE0\x2E\x00\x00", 4));  // 12000
    ASSERT_TRUE(host.Command(1001));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({0x10, 0x27, 0, 0}));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(3004));  // a bool: one byte
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({1}));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(14006));  // the algorithm version: 64 bytes
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(0));
    EXPECT_EQ(host.Receive(64), std::string("2.0.3") + std::string(59, '\0'));
    ASSERT_TRUE(host.Command(11999));  // an id the camera does not hold reads as zeros
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Command(0));
    EXPECT_EQ(host.Receive(4), std::string(4, '\0'));

    // SET_IMAGE_SIZE: the region, and the image follows it.
    ASSERT_TRUE(host.Command(23));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({10, 0, 0, 0, 20, 0, 0, 0, 0x4A, 1, 0, 0, 4, 1, 0, 0}));
    EXPECT_EQ(host.ReceiveOnce(), "0");

    // 5002 and 5003 get no answer: the next status is the next command's.
    ASSERT_TRUE(host.Command(5003));
    ASSERT_TRUE(host.Command(5002));
    ASSERT_TRUE(host.Command(9));
    EXPECT_EQ(host.ReceiveOnce(), "stop");

    const zqemu::SecondChannelState seen = Camera().GetSecondChannel();
    EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1001)), 10000);
    EXPECT_EQ(seen.values.at(3004), Bytes{1});
    ASSERT_EQ(seen.regions.size(), 1u);
    EXPECT_EQ(seen.regions[0].x0, 10);
    EXPECT_EQ(seen.regions[0].y1, 260);
    EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1021)), 320);
    EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1022)), 240);
    EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1023)), 10);
    EXPECT_EQ(zqemu::SecondIntOf(seen.values.at(1024)), 20);
    EXPECT_EQ(seen.probes, 0u) << "every NULL fetched a value";
}

// The image sizes are what the host wrote: sizes no camera makes give a
// refusal, and the camera goes on serving.
TEST_F(SecondTcp, ImagesOfImpossibleSizesAreRefused) {
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.status_for[9] = "stop"; });
    Host host(ip_);
    ASSERT_TRUE(host.Connected());
    EXPECT_EQ(host.ReceiveOnce(), "0");
    // A region whose far corner lies 2^31 + 1 pixels on: no width of an int.
    ASSERT_TRUE(host.Command(23));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xF0, 0, 0, 0}));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.regions.size() == 1; }));
    EXPECT_EQ(zqemu::SecondIntOf(Camera().GetSecondChannel().values.at(1021)), 640) << "the width stays";
    EXPECT_EQ(zqemu::SecondIntOf(Camera().GetSecondChannel().values.at(1022)), 240);

    ASSERT_TRUE(host.Command(1021));  // a width of -1
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(host.Send({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(host.ReceiveOnce(), "0");
    for (int code : {zqemu::kSecondDepth, zqemu::kSecondAmplitude}) {
        ASSERT_TRUE(host.Command(code));
        const auto status = host.ReceiveOnce();
        ASSERT_TRUE(status) << code;
        EXPECT_NE(*status, "0") << code;
    }
    ASSERT_TRUE(host.Command(9));
    EXPECT_EQ(host.ReceiveOnce(), "stop") << "the camera goes on";
}

// Each firmware image the host sends is kept for the test to look at; a
// host that upgrades again and again must not make the camera keep them all.
TEST_F(SecondTcp, TheCameraKeepsItsLastFirmwareImagesOnly) {
    Camera().EditSecondChannel([](zqemu::SecondChannelState& s) {
        s.firmware.flash = 0ms;
        s.firmware.restart = 0ms;
    });
    const size_t upgrades = zqemu::kMaxFirmwareImagesKept + 2;
    for (size_t n = 1; n <= upgrades; ++n) {
        Host host(ip_);
        ASSERT_TRUE(host.Connected()) << n;
        ASSERT_EQ(host.ReceiveOnce(), "0") << n;
        ASSERT_TRUE(host.Command(4003));
        ASSERT_EQ(host.ReceiveOnce(), "0") << n;
        ASSERT_TRUE(host.Send({1, 0, 0, 0}));
        ASSERT_EQ(host.ReceiveOnce(), "0") << n;
        ASSERT_TRUE(host.Send({static_cast<uint8_t>(n)}));
        ASSERT_EQ(host.ReceiveOnce(), "0") << n;
        EXPECT_EQ(host.ReceiveOnce(), "") << "the camera restarts";
        ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    }
    const zqemu::SecondChannelState seen = Camera().GetSecondChannel();
    EXPECT_EQ(seen.firmware.restarts, upgrades);
    ASSERT_EQ(seen.firmware.images.size(), zqemu::kMaxFirmwareImagesKept);
    EXPECT_EQ(seen.firmware.images.front(), Bytes{3});
    EXPECT_EQ(seen.firmware.images.back(), Bytes{static_cast<uint8_t>(upgrades)});
}

TEST_F(SecondTcp, ConnectionKnobs) {
    // Reset as soon as accepted, N times; then greeted "1" N times.
    Camera().EditKnobs([](zqemu::Knobs& k) {
        k.second_channel.refuse_connections = 1;
        k.second_channel.busy_greetings = 1;
    });
    {
        Host host(ip_);
        ASSERT_TRUE(host.Connected());
        int error = 0;
        auto got = host.ReceiveOnce(&error);
        EXPECT_TRUE(!got ? error == ECONNRESET : got->empty()) << error;
    }
    {
        Host host(ip_);
        EXPECT_EQ(host.ReceiveOnce(), "1");
    }
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    {
        Host host(ip_);
        EXPECT_EQ(host.ReceiveOnce(), "0");
    }
    // Another greeting text, and none at all (the commands are served anyway).
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.greeting = "busy"; });
    {
        Host host(ip_);
        EXPECT_EQ(host.ReceiveOnce(), "busy");
    }
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.greeting.reset(); });
    {
        Host host(ip_, 300ms);
        EXPECT_EQ(host.ReceiveOnce(), std::nullopt);
        ASSERT_TRUE(host.Command(9));
        EXPECT_EQ(host.ReceiveOnce(), "0");
    }
    // Silent: accepts, answers nothing.
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    Camera().EditKnobs([](zqemu::Knobs& k) {
        k.second_channel = {};
        k.second_channel.silent = true;
    });
    {
        Host host(ip_, 300ms);
        ASSERT_TRUE(host.Connected());
        ASSERT_TRUE(host.Command(9));
        EXPECT_EQ(host.ReceiveOnce(), std::nullopt);
    }
    // Not listening: refused; listening again: served.
    Camera().EditKnobs([](zqemu::Knobs& k) {
        k.second_channel = {};
        k.second_channel.listening = false;
    });
    // A connection the closing listener still takes is reset and counted,
    // which wakes the wait for its next probe.
    ASSERT_TRUE(Camera().WaitFor(
        [&] {
            Host probe(ip_);
            return !probe.Connected() && probe.ConnectError() == ECONNREFUSED;
        },
        10s));
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.listening = true; });
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        Host host(ip_);
        served = host.Connected() && host.ReceiveOnce() == std::optional<std::string>("0");
        if (!served) {
            std::this_thread::sleep_for(20ms);  // the listener comes back within a slice
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(SecondTcp, BlockKnobsAndDrop) {
    Bytes block(10);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>('a' + i);
    }
    Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) {
        s.blocks[34] = {zqemu::SecondBlock::Form::kDirect, block};
    });
    Camera().EditKnobs([](zqemu::Knobs& k) {
        k.second_channel.split_writes = 3;
        k.second_channel.split_pause = 30ms;
        k.second_channel.no_reply_for.insert(9);
    });
    {
        Host host(ip_, 500ms);
        EXPECT_EQ(host.ReceiveOnce(), "0");
        ASSERT_TRUE(host.Command(34));
        int receives = 0;
        EXPECT_EQ(host.Receive(10, &receives), "abcdefghij");
        EXPECT_GE(receives, 2) << "the block came in pieces";
        ASSERT_TRUE(host.Command(9));
        EXPECT_EQ(host.ReceiveOnce(), std::nullopt) << "no reply to 9";
    }
    // Cut after 4 bytes: closed, or reset.
    for (bool reset : {false, true}) {
        ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
        Camera().EditKnobs([reset](zqemu::Knobs& k) {
            k.second_channel = {};
            k.second_channel.cut_block_after = 4;
            k.second_channel.cut_with_reset = reset;
        });
        Host host(ip_);
        EXPECT_EQ(host.ReceiveOnce(), "0");
        ASSERT_TRUE(host.Command(34));
        std::string got;
        int error = 0;
        for (auto piece = host.ReceiveOnce(&error); piece && !piece->empty(); piece = host.ReceiveOnce(&error)) {
            got += *piece;
        }
        EXPECT_EQ(got, reset ? got.substr(0, 4) : "abcd");
        EXPECT_EQ(error, reset ? ECONNRESET : 0) << reset;
    }
    // A test ends the open connections.
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel = {}; });
    Host host(ip_, 5000ms);
    EXPECT_EQ(host.ReceiveOnce(), "0");
    ASSERT_TRUE(WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 1; }));
    Camera().EditSecondChannel([](zqemu::SecondChannelState& s) {
        ++s.drop_serial;
        s.drop_with_reset = true;
    });
    int error = 0;
    EXPECT_EQ(host.ReceiveOnce(&error), std::nullopt);
    EXPECT_EQ(error, ECONNRESET);
}

}  // namespace
