// The second family's initialisation at open against the emulated camera on
// loopback: the exchanges in their order, the version and the date, the two
// documents and the tables they fill, and the kept greeting.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/second_features.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using FQAPI::InterfaceTovrik;

// The initialisation run again on an open interface.
class ReInitialised : public InterfaceTovrik {
public:
    using InterfaceTovrik::InitParams;
};

// The codes keep the order in which the camera recorded them. The tests compare the whole list, so
// a missing, extra or swapped command fails just like a wrong one.
std::vector<int> Codes(const zqemu::SecondChannelState& state) {
    std::vector<int> codes;
    for (const auto& command : state.commands) {
        codes.push_back(command.code);
    }
    return codes;
}

// "%Y/%m/%d %H:%M:%S": digits where the form has them.
bool LooksLikeLocalTime(const std::string& text) {
    // Each d stands for one digit and every other character for itself, 19 in all. Only the shape
    // is checked, not the ranges: a month 13 would pass.
    const std::string form = "dddd/dd/dd dd:dd:dd";
    if (text.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        // The condition is true on a mismatch. The cast is needed because isdigit is undefined for
        // a negative char, which a byte above 127 can be.
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

// The open's exchanges against a camera that keeps its own clock.
const std::vector<int> kInitialisation = {
    4001,  7, 8,                                    // version, documents
    11031, 0, 11046, 0,                             // channel counts
    11021, 0, 11022, 0, 6006,  11041, 0, 11042, 0,  // sizes, the 3D intrinsics
    11512, 0, 11513, 0,                             // raw sizes
    13002, 0, 13003, 0, 13011, 0,                   // stream switches
};

// The values are set before the open because the open itself reads them. A feature's read appears
// in the list as its id plus 10000: 1031 set here is read by command 11031, and 3003 by 13003.
TEST(TovrikInit, TheExchangesInTheirOrder) {
    zqtest::OneSecondCamera camera;
    camera.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) {
        // The two channel counts differ, and only one of the three switches is off, so a value
        // stored under the wrong name or key shows up in the checks below.
        s.values[1031] = zqemu::SecondInt(2);
        s.values[1046] = zqemu::SecondInt(1);
        s.values[3003] = zqemu::SecondBool(false);
    });
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    const zqemu::SecondChannelState seen = camera.Channel();
    // The comparison covers the end of the list too: a heartbeat probe recorded by now would be
    // one more trailing 0 and fail it.
    EXPECT_EQ(Codes(seen), kInitialisation);
    // The version command goes out as a two-byte number, low byte first: 4001 is 0x0FA1, hence A1
    // 0F. The document commands are single ASCII digits instead.
    EXPECT_EQ(seen.commands[0].bytes, (zqemu_test::Bytes{0xA1, 0x0F}));
    EXPECT_EQ(seen.commands[1].bytes, zqemu_test::Bytes{'7'});
    EXPECT_EQ(seen.commands[2].bytes, zqemu_test::Bytes{'8'});
    EXPECT_TRUE(seen.dates.empty()) << "1.2.0 keeps its own clock";

    FQAPI::DeviceInfo record;
    ASSERT_TRUE(device.GetDeviceInfo(record));
    EXPECT_EQ(record.firmware_version, "1.2.0");
    EXPECT_EQ(record.algorithm_version, "2.0.3");
    const InterfaceTovrik::LocalCopies copies = device.GetLocalCopies();
    EXPECT_EQ(copies.amp_channels, 2);
    EXPECT_EQ(copies.rgb_channels, 1);
    EXPECT_EQ(copies.width, 640);
    EXPECT_EQ(copies.raw_height, 480);
    // The whole map is compared: the cache holds the three switches read at the end of the
    // initialisation, 13002, 13003 and 13011, and nothing else.
    EXPECT_EQ(device.GetBoolCache(), (std::map<int32_t, int32_t>{{3002, 1}, {3003, 0}, {3011, 1}}));
    EXPECT_EQ(device.GetLastError(), "Success, No Error Information");
}

// The date goes only to firmware below 1.1.9, so 1.1.8 gets it and 1.1.9 does not. 1.0.12 gets it
// as well, so its digits are not simply run together: 1012 would lie above 119. The suffix in
// 1.1.8_230510 does not raise the number either.
TEST(TovrikInit, VersionAndDate) {
    const struct {
        std::string reply;
        std::string firmware;
        std::string algorithm;
        bool date;
    } cases[] = {
        {"1.1.8#2.0.3", "1.1.8", "2.0.3", true},
        {"1.1.9#2.0.3", "1.1.9", "2.0.3", false},
        {"1.2.3", "1.2.3", "", false},  // no "#": the algorithm version stays as it was
        {"1.0.12", "1.0.12", "", true},
        {"1.1.8_230510#a", "1.1.8_230510", "a", true},
        {"V2#x", "V2", "x", true},             // no digits: 0
        {std::string(1, '\0'), "", "", true},  // an empty text: 0
    };
    // Each case has its own camera and device, so an algorithm version that stays as it was is
    // empty here. The second half of the test reopens one device to show an earlier value
    // surviving.
    for (const auto& c : cases) {
        zqtest::OneSecondCamera camera;
        camera.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) { s.version = c.reply; });
        InterfaceTovrik device;
        ASSERT_EQ(camera.Open(device), ZQ_SUCCESS) << c.reply;
        FQAPI::DeviceInfo record;
        ASSERT_TRUE(device.GetDeviceInfo(record));
        EXPECT_EQ(record.firmware_version, c.firmware) << c.reply;
        EXPECT_EQ(record.algorithm_version, c.algorithm) << c.reply;
        const zqemu::SecondChannelState seen = camera.Channel();
        std::vector<int> expected = kInitialisation;
        if (c.date) {
            // The date command comes after the whole initialisation, behind the last stream
            // switch. The expected list is a fresh copy for each case, so appending to it does not
            // affect the next one.
            expected.push_back(38);
            // The snapshot above may have been taken before the camera noted the date, so a second
            // one is taken after this wait.
            ASSERT_TRUE(camera.WaitDates(1)) << c.reply;
            const zqemu::SecondChannelState dated = camera.Channel();
            EXPECT_EQ(Codes(dated), expected) << c.reply;
            // 19 characters of local time, then zeros up to 64 bytes.
            const zqemu_test::Bytes& payload = dated.commands.back().payload;
            ASSERT_EQ(payload.size(), 64u);
            EXPECT_TRUE(LooksLikeLocalTime(dated.dates.at(0))) << dated.dates.at(0);
            // The expected payload starts as 64 zeros and takes the 19 characters of the text, so
            // bytes 19 to 63 must all be zero. Anything left over in the sender's buffer would
            // fail here.
            EXPECT_EQ(payload, [&] {
                zqemu_test::Bytes bytes(64, 0);
                std::memcpy(bytes.data(), dated.dates.at(0).data(), 19);
                return bytes;
            }()) << c.reply;
        } else {
            EXPECT_EQ(Codes(seen), expected) << c.reply;
            EXPECT_TRUE(seen.dates.empty()) << c.reply;
        }
    }

    // Without "#" the algorithm version of an earlier open stays.
    zqtest::OneSecondCamera camera;
    // Both versions used in this part, 1.1.9 and 1.2.3, are past the limit for the date, so
    // neither open sends one.
    camera.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) { s.version = "1.1.9#9.9"; });
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    device.Close();
    // The camera greets a connection while the last one is open with "1" (busy).
    ASSERT_TRUE(camera.WaitChannel([](const zqemu::SecondChannelState& s) { return s.OpenConnections() == 0; }));
    camera.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) { s.version = "1.2.3"; });
    // The same device object opens again: the firmware version is replaced, while the reply
    // without "#" leaves 9.9 from the first open in place.
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    FQAPI::DeviceInfo record;
    ASSERT_TRUE(device.GetDeviceInfo(record));
    EXPECT_EQ(record.firmware_version, "1.2.3");
    EXPECT_EQ(record.algorithm_version, "9.9");
}

// TCP may bring the version text in pieces: the text is whole, and none of
// it is read as the start of a document.
TEST(TovrikInit, AVersionTextInPieces) {
    // The text has 11 characters. A piece of 6 ends right after the "#", so a reader that stopped
    // there would have a firmware version but no algorithm version, and 2.0.3 would be left for
    // the next read.
    for (const size_t piece : {6, 3, 1}) {
        zqtest::OneSecondCamera camera;
        camera.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) { s.version = "1.1.8#2.0.3"; });
        camera.Camera().EditKnobs([piece](zqemu::Knobs& k) {
            k.second_channel.split_writes = piece;
            k.second_channel.split_pause = std::chrono::milliseconds(10);
            // Only the version's reply is split. The documents come as usual, so a difference in
            // them below points to version bytes left in the stream.
            k.second_channel.split_only_for = {ZQ_STRING_DEVICE_VERSION};
        });
        InterfaceTovrik device;
        ASSERT_EQ(camera.Open(device), ZQ_SUCCESS) << piece;
        FQAPI::DeviceInfo record;
        ASSERT_TRUE(device.GetDeviceInfo(record));
        EXPECT_EQ(record.firmware_version, "1.1.8") << piece;
        EXPECT_EQ(record.algorithm_version, "2.0.3") << piece;
        const InterfaceTovrik::Capabilities tables = device.GetCapabilities();
        EXPECT_EQ(tables.param_document, zqemu::DefaultSecondParamDocument()) << piece;
        EXPECT_EQ(tables.func_document, zqemu::DefaultSecondFuncDocument()) << piece;
        EXPECT_EQ(tables.support.at(ZQ_BOOL_ENABLE_BACKGROUND_AMP), 3) << piece;
        ASSERT_TRUE(camera.WaitDates(1)) << "118 is told the date";
    }
}

TEST(TovrikInit, DocumentsAndTables) {
    // This and the capture have to come before the open, which writes the two document lines
    // looked for below.
    FqSetInfoOutput(0, false, "", 0);  // Info lines too
    zqtest::LogCapture log;            // outlives the device and its heartbeat thread
    zqtest::OneSecondCamera camera;
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    const InterfaceTovrik::Capabilities tables = device.GetCapabilities();
    EXPECT_EQ(tables.param_document, zqemu::DefaultSecondParamDocument());
    EXPECT_EQ(tables.func_document, zqemu::DefaultSecondFuncDocument());
    EXPECT_TRUE(log.Contains(el::Level::Info, " m_cap_file:" + zqemu::DefaultSecondParamDocument()));
    EXPECT_TRUE(log.Contains(el::Level::Info, " m_func_cap_file:" + zqemu::DefaultSecondFuncDocument()));

    // The offsets take the sizes listed before them as their maximum.
    EXPECT_EQ(tables.ints.at(ZQ_INT_3D_IMAGE_OFFSET_X).max_value, 640);
    EXPECT_EQ(tables.ints.at(ZQ_INT_3D_IMAGE_OFFSET_Y).max_value, 480);
    // The maximum depth is a copy of the minimum depth's record.
    EXPECT_EQ(tables.ints.at(ZQ_INT_MAX_DEPTH).max_value, 8000);
    EXPECT_EQ(tables.ints.at(ZQ_INT_MAX_DEPTH).min_value, 100);
    // Live reads at open wrote the current values of what they read.
    EXPECT_EQ(tables.ints.at(ZQ_INT_3D_IMAGE_WIDTH).cur_value, 640);
    EXPECT_EQ(tables.ints.at(ZQ_INT_3D_AMPLITUDE_CHANNEL).cur_value, 1);
    EXPECT_EQ(tables.ints.at(ZQ_INT_FIRST_EXPOSURE).cur_value, 10000) << "not read: the table's value";
    // The comparison is exact, so the f suffix matters: 0.9 as a double is a different number.
    EXPECT_EQ(tables.floats.at(ZQ_FLOAT_LIGHT_INTENSITY).max_value, 0.9f);
    EXPECT_EQ(tables.floats.size(), 5u);
    EXPECT_EQ(tables.support.at(ZQ_BOOL_CONNECT_STATE), 2);
    // An entry of 0 is not the same as no entry: at() throws when the key is missing, whereas the
    // hdr id further down must have no entry at all.
    EXPECT_EQ(tables.support.at(ZQ_BOOL_ENABLE_ANTI_FLICKER), 0);
    EXPECT_EQ(tables.support.at(ZQ_BOOL_ENABLE_BACKGROUND_AMP), 3);
    for (int id : {ZQ_PTR_DEPTH_IMAGE_INFO, ZQ_PTR_AMP_IMAGE_INFO, ZQ_PTR_RGB_IMAGE_INFO}) {
        EXPECT_EQ(tables.support.at(id), 1) << id;
    }
    EXPECT_EQ(tables.support.count(ZQ_BOOL_ENABLE_HDR), 0u) << "the hdr key fills 3019";
    EXPECT_EQ(tables.support.at(ZQ_BOOL_ENABLE_MULTI_EXPOSURE_HDR), 1);
}

// A faulty document never fails the open; it only decides what the tables hold. The two documents
// fail separately: a bad parameter document leaves all 28 support entries, and a bad function
// document leaves all 5 floats.
TEST(TovrikInit, DocumentsTheCameraGetsWrong) {
    using Edit = std::function<void(zqemu::SecondChannelState&, zqemu::SecondChannelKnobs&)>;
    const struct {
        const char* what;
        Edit edit;
        // No value means the int table is not compared, while an empty list demands an empty
        // table.
        std::optional<std::vector<int32_t>> int_ids;  // the int table afterwards, when it matters
        size_t floats;
        size_t support;
        bool error_line;
    } cases[] = {
        {"an empty parameter document: the default entries",
         [](zqemu::SecondChannelState& s, zqemu::SecondChannelKnobs&) { s.param_document.clear(); },
         std::vector<int32_t>{1026, 1031, 1035, 1046, 1047, 1090}, 0, 28, false},
        {"no parameter document: no entries at all",
         [](zqemu::SecondChannelState&, zqemu::SecondChannelKnobs& k) { k.no_reply_for = {7}; }, std::vector<int32_t>{},
         0, 28, false},
        {"a string where a number is expected: what came before, then the defaults",
         [](zqemu::SecondChannelState& s, zqemu::SecondChannelKnobs&) {
             // This is valid JSON, so entries are taken one by one until the text "x" stops them.
             // Beyond the six default ids only 1005 is there, from the first entry; tof_depth,
             // behind the bad one, adds nothing.
             s.param_document = R"({"capability_list":[{"tof_gain":1},{"tof_amp":{"max":"x"}},{"tof_depth":1}]})";
         },
         std::vector<int32_t>{1005, 1026, 1031, 1035, 1046, 1047, 1090}, 0, 28, true},
        {"an empty function document: the connection state alone",
         [](zqemu::SecondChannelState& s, zqemu::SecondChannelKnobs&) { s.func_document.clear(); }, std::nullopt, 5, 1,
         false},
        {"a function document cut at 3072 bytes",
         [](zqemu::SecondChannelState& s, zqemu::SecondChannelKnobs&) {
             // 48 characters come before the 4000 y's, so the cut at 3072 falls inside an unclosed
             // string. The text does not parse at all, and so even the complete first entry is
             // lost, unlike in the parameter case above.
             s.func_document = R"({"capability_list":[{"enable_3d_depth":1},{"x":")" + std::string(4000, 'y');
         },
         std::nullopt, 5, 1, true},
    };
    for (const auto& c : cases) {
        zqtest::LogCapture log;  // outlives the device and its heartbeat thread
        zqtest::OneSecondCamera camera;
        // An edit may change the camera's state, its knobs or both, but the camera takes them
        // through separate calls. The knobs are therefore edited in a local copy and written back
        // whole, before the open.
        zqemu::SecondChannelKnobs knobs = camera.Camera().GetKnobs().second_channel;
        camera.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) { c.edit(s, knobs); });
        camera.Camera().EditKnobs([&](zqemu::Knobs& k) { k.second_channel = knobs; });
        InterfaceTovrik device;
        ASSERT_EQ(camera.Open(device), ZQ_SUCCESS) << c.what;
        const InterfaceTovrik::Capabilities tables = device.GetCapabilities();
        if (c.int_ids) {
            std::vector<int32_t> ids;
            for (const auto& entry : tables.ints) {
                ids.push_back(entry.first);
            }
            EXPECT_EQ(ids, *c.int_ids) << c.what;
        }
        EXPECT_EQ(tables.floats.size(), c.floats) << c.what;
        EXPECT_EQ(tables.support.size(), c.support) << c.what;
        EXPECT_EQ(tables.support.at(ZQ_BOOL_CONNECT_STATE), 2) << c.what;
        // The text is matched as the device logs it, spelling included. Exactly one line is
        // expected for the bad document, and none where a document is merely empty or never
        // arrives.
        EXPECT_EQ(log.Count(el::Level::Error, device.DeviceName() + " ocured exception ,"), c.error_line ? 1 : 0)
            << c.what << log.Dump();
    }
}

TEST(TovrikInit, TheCutDocumentIsKeptWhole) {
    zqtest::OneSecondCamera camera;
    // Spaces alone hold no JSON value, so this also shows that the text is kept as received, up to
    // the full size limit, whether or not it can be parsed.
    camera.Camera().EditSecondChannel([](zqemu::SecondChannelState& s) { s.param_document = std::string(5000, ' '); });
    InterfaceTovrik device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS);
    EXPECT_EQ(device.GetCapabilities().param_document, std::string(FQAPI::kTovrikDocumentSize, ' '));
}

TEST(TovrikInit, AKeptGreeting) {
    zqtest::OneSecondCamera camera;
    camera.Camera().EditKnobs([](zqemu::Knobs& k) { k.second_channel.greeting = "busy"; });
    ReInitialised device;
    ASSERT_EQ(camera.Open(device), ZQ_SUCCESS) << "the open does not look at the initialisation";
    EXPECT_EQ(device.GetLastError(), "busy");
    // This has to be checked before InitParams is called again, since a second run sends its
    // commands to the same camera and lengthens the list.
    EXPECT_EQ(Codes(camera.Channel()), kInitialisation) << "every step ran";
    // The open returned success and hid this result, so the step is called directly. It reports
    // failure with the greeting still as the last error, although it goes through its steps and
    // fills the tables.
    EXPECT_EQ(device.InitParams(), ZQ_E_DEVICE_INIT_FAILED);
    EXPECT_EQ(device.GetLastError(), "busy");
    EXPECT_EQ(device.GetCapabilities().ints.count(ZQ_INT_FIRST_EXPOSURE), 1u) << "the tables were filled";
}

}  // namespace
