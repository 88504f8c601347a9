// The second family's address change: the datagram, its checks, and the
// exchange with the emulated camera across network namespaces (it is a
// broadcast).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/tovrik/tovrik_ip_change.h"
#include "tests/manager/netlab_cameras.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::TovrikIpChange;
using zqtest::Ip;

// The datagram is "TRSET", the camera id and the new address with no separators. The id is cut
// after 11 characters and a shorter one is not padded: 5 + 8 + 12 = 25 bytes for "TR123456". A
// zero byte inside the id ends the whole datagram, so the address after it is lost as well.
TEST(TovrikIpChange, Datagram) {
    EXPECT_EQ(FQAPI::BuildTrsetDatagram("TR123456789", "192.168.1.20"), "TRSETTR123456789192.168.1.20");
    EXPECT_EQ(FQAPI::BuildTrsetDatagram("TR12345678901234", "10.0.0.1"), "TRSETTR12345678910.0.0.1");
    const std::string eight = FQAPI::BuildTrsetDatagram("TR123456", "192.168.1.20");
    EXPECT_EQ(eight, "TRSETTR123456192.168.1.20");
    EXPECT_EQ(eight.size(), 25u);
    // Sent up to its first zero byte, as the camera's buffer holds it.
    EXPECT_EQ(FQAPI::BuildTrsetDatagram(std::string("TR12\0", 5), "10.0.0.1"), "TRSETTR12");
}

// The answer is a text up to its first zero byte, heard only from the
// camera's current or new address.
TEST(TovrikIpChange, Answers) {
    TovrikIpChange change;
    change.current_ip = "10.0.0.9";
    change.new_ip = "10.0.0.20";
    using FQAPI::TrsetAnswer;
    const struct {
        std::string sender;
        std::string answer;
        TrsetAnswer kind;
    } cases[] = {
        {"10.0.0.9", "0", TrsetAnswer::kNoObjection},
        {"10.0.0.20", std::string("0\0", 2), TrsetAnswer::kNoObjection},
        {"10.0.0.9", std::string("0\0xyz", 5), TrsetAnswer::kNoObjection},
        {"10.0.0.9", "00", TrsetAnswer::kObjection},
        {"10.0.0.9", "1", TrsetAnswer::kObjection},
        {"10.0.0.9", std::string("\0", 1), TrsetAnswer::kObjection},
        {"10.0.0.99", "1", TrsetAnswer::kForeign},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::ReadTrsetAnswer(change, c.sender, c.answer.data(), c.answer.size()), c.kind)
            << c.sender << " "
            << zqemu_test::FieldText(zqemu_test::Bytes(c.answer.begin(), c.answer.end()), 0, c.answer.size());
    }
}

TEST(TovrikIpChange, ChecksBeforeAnythingIsSent) {
    zqtest::LogCapture log;
    TovrikIpChange change;
    // The device name is the prefix of the log lines counted below.
    change.device_name = "camera_TR_10.0.0.9_8088";
    change.local_ip = "10.0.0.1";
    change.camera_id = "TR123456789";
    change.current_ip = "10.0.0.9";
    std::string error;
    // The last entry is the current address plus a space. It must be refused as malformed, not
    // accepted as the address the camera already has.
    for (const char* bad : {"192.168.1", "192.168.1.256", "", "a.b.c.d", "10.0.0.9 "}) {
        change.new_ip = bad;
        // Cleared on each pass, so a message left from the previous address cannot satisfy the
        // check.
        error.clear();
        EXPECT_EQ(FQAPI::TovrikSetCameraInfo(change, true, error), ZQ_E_INPUT_ILLEGAL) << bad;
        EXPECT_EQ(error, "Invalid Input IP.");
    }
    // One line for each of the five refused addresses.
    EXPECT_EQ(log.Count(el::Level::Error, "camera_TR_10.0.0.9_8088 Invalid Input IP."), 5);
    // The address it has already: done, nothing sent.
    change.new_ip = "10.0.0.9";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FQAPI::TovrikSetCameraInfo(change, true, error), ZQ_SUCCESS);
    // Half a second is well below the two-second wait of a real exchange, so a call that went on
    // to listen for answers would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(log.ContainsText("will set new ip"));
}

TEST(TovrikIpChange, BindFailureIsANetworkError) {
    zqtest::LogCapture log;
    TovrikIpChange change;
    change.local_ip = "10.255.255.254";  // not an address of this host
    change.camera_id = "TR123456789";
    change.new_ip = "10.0.0.20";
    std::string error;
    EXPECT_EQ(FQAPI::SendTovrikIpChange(change, error), ZQ_E_NETWORK_ERROR);
    // A search from position 0 tests the beginning only, which leaves the errno number open. The
    // two spaces come from the prefix's own and the one before "errno".
    EXPECT_EQ(error.rfind("Bind ip:  errno[", 0), 0u) << error;
    // A text that is no address at all ends in the same error code as an address that cannot be
    // bound.
    change.local_ip = "nowhere";
    EXPECT_EQ(FQAPI::SendTovrikIpChange(change, error), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(error.rfind("Bind ip: ", 0), 0u) << error;
}

// The camera at 10.76.0.10, asked from 10.76.0.1 to move to 10.76.0.20.
TovrikIpChange MoveTo20() {
    TovrikIpChange change;
    change.local_ip = "10.76.0.1";
    // The same id is given to the emulated camera in the tests below. The window is left at its
    // default here, and a test that wants a shorter wait sets it.
    change.camera_id = "TR000000010";
    change.current_ip = "10.76.0.10";
    change.new_ip = "10.76.0.20";
    return change;
}

// 10.76.0.99 is another host of the segment.
TEST(TovrikIpChangeNetns, AnswersCountOnlyFromTheCamera) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        // The camera's side of the link gets two more addresses, so that a reply can really come
        // from the new address or from a third host.
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.76.0.20/24", "dev", "zc0"}));
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.76.0.99/24", "dev", "zc0"}));
        struct Case {
            const char* name;
            // No value means the camera stays silent.
            std::optional<std::string> reply;
            std::optional<uint32_t> from;
            // Whether the camera moves is set apart from what it replies, so the result and the
            // actual address can disagree.
            bool takes;
            ZQ_STATE result;
            std::string error;
        };
        const Case cases[] = {
            {"accepted", std::string("0"), std::nullopt, true, ZQ_SUCCESS, ""},
            {"silence", std::nullopt, std::nullopt, false, ZQ_SUCCESS, ""},
            {"accepted, a zero byte after the text", std::string("0\0", 2), std::nullopt, true, ZQ_SUCCESS, ""},
            {"objection", std::string("1"), std::nullopt, false, ZQ_E_DEVICE_ERROR, "1"},
            {"objection, zero bytes after the text", std::string("1\0\0", 3), std::nullopt, false, ZQ_E_DEVICE_ERROR,
             "1"},
            {"objection from the new address", std::string("busy"), Ip("10.76.0.20"), true, ZQ_E_DEVICE_ERROR, "busy"},
            {"objection from another host", std::string("1"), Ip("10.76.0.99"), false, ZQ_SUCCESS, ""},
        };
        for (const Case& c : cases) {
            // A fresh emulator for each case starts the request counter at zero and puts the
            // camera back at 10.76.0.10.
            zqemu::Emulator emulator;
            zqemu::Knobs knobs;
            knobs.trset_reply = c.reply;
            knobs.trset_from = c.from;
            knobs.trset_takes_address = c.takes;
            zqemu::CameraModel& camera =
                emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.76.0.10"), 0x025a51760010, "TR000000010"), knobs);
            zqtest::StartIn(side, emulator);
            TovrikIpChange change = MoveTo20();
            // Shorter than the default two seconds, since cases without an objection may have to
            // wait out the window.
            change.window = 600ms;
            std::string error;
            EXPECT_EQ(FQAPI::TovrikSetCameraInfo(change, true, error), c.result) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
            // Exactly one request per call, even when nothing answers.
            EXPECT_EQ(camera.GetCounters().trset_seen, 1u) << c.name;
            EXPECT_EQ(camera.Ip(), Ip(c.takes ? "10.76.0.20" : "10.76.0.10")) << c.name;
            emulator.Stop();
        }
    });
}

// An address of this host is never handed to the camera: it would take it
// (nothing objects) and answer from there, cut off from the host.
TEST(TovrikIpChangeNetns, AnAddressOfThisHostIsRefusedBeforeAnythingIsSent) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        lab.AddCamera("10.77.0.1/24", "10.77.0.2/24");
        zqemu::Emulator emulator;
        zqemu::CameraModel& camera =
            emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.76.0.10"), 0x025a51760010, "TR000000010"));
        zqtest::StartIn(side, emulator);
        zqtest::LogCapture log;
        for (const char* own : {"10.76.0.1", "10.77.0.1"}) {
            // Being opened or not makes no difference to this check.
            for (const bool opened : {true, false}) {
                TovrikIpChange change = MoveTo20();
                change.device_name = "cam";
                change.new_ip = own;
                std::string error;
                EXPECT_EQ(FQAPI::TovrikSetCameraInfo(change, opened, error), ZQ_E_INPUT_ILLEGAL) << own;
                EXPECT_EQ(error, std::string("Input IP is an address of this host: ") + own);
            }
        }
        // Two addresses times two opened states make four lines. The text stops at "10.7", the
        // part both addresses share.
        EXPECT_EQ(log.Count(el::Level::Error, "cam Input IP is an address of this host: 10.7"), 4);
        EXPECT_FALSE(log.ContainsText("will set new ip"));
        // Counted at the camera, this shows that no request arrived, which the missing log line
        // alone would not prove.
        EXPECT_EQ(camera.GetCounters().trset_seen, 0u);
        EXPECT_EQ(camera.Ip(), Ip("10.76.0.10"));
        emulator.Stop();
    });
}

TEST(TovrikIpChangeNetns, TheFullWindowIsWaitedOut) {
    zqtest::RunInNetLab([](zqtest::NetLab& lab) {
        zqtest::Netns& side = lab.AddCamera("10.76.0.1/24", "10.76.0.10/24");
        // The address the camera moves to has to exist on its side of the link.
        ASSERT_TRUE(side.MustRun({"ip", "addr", "add", "10.76.0.20/24", "dev", "zc0"}));
        zqemu::Emulator emulator;
        emulator.AddCamera(zqemu_test::SecondIdentity(Ip("10.76.0.10"), 0x025a51760010, "TR000000010"));
        zqtest::StartIn(side, emulator);
        zqtest::LogCapture log;
        TovrikIpChange change = MoveTo20();
        change.device_name = "cam";
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FQAPI::TovrikSetCameraInfo(change, true, error), ZQ_SUCCESS);
        const auto took = std::chrono::steady_clock::now() - start;
        // The window is not set here, so the default applies. Returning earlier would miss an
        // objection that arrives late; the upper bound leaves one second for everything besides
        // the wait.
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 3s);
        // Both the announcement and the success are logged as warnings, each with the device name
        // in front.
        EXPECT_TRUE(log.Contains(el::Level::Warning, "cam will set new ip 10.76.0.20"));
        EXPECT_TRUE(log.Contains(el::Level::Warning, "cam Set IP Success, new ip:10.76.0.20"));
        emulator.Stop();
    });
}

}  // namespace
