// The typed features of the second family against the emulated camera on
// loopback: what the tables refuse, each exchange as the camera received
// it, the values the interface keeps, the range and streaming tests, the
// temperatures, the texts, the commands and the image region.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/second_features.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"
#include "tests/tovrik/tovrik_test_util.h"

namespace {

using namespace std::chrono_literals;
using FQAPI::InterfaceTovrik;
using zqemu_test::Bytes;

// Wraps the given entries in the capability document. The caller writes the braces and commas
// itself, so List(R"({"a": 1}, {"b": 2})") becomes {"capability_list":[{"a": 1}, {"b": 2}]}.
std::string List(const std::string& elements) { return R"({"capability_list":[)" + elements + "]}"; }

// One command as the camera received it.
struct Seen {
    // A read travels under the feature's id plus 10000 and a write under the id itself: feature
    // 1001 is read as 11001 and written as 1001.
    int code;
    // The command's own bytes. For feature reads, writes and commands these are the code in two
    // bytes, low byte first: 11001 is 0x2AF9, so F9 2A. Codes such as 34, 9 and 23 travel as a
    // single character instead.
    Bytes bytes;
    // What followed the command bytes, such as the value of a write; empty for a read.
    Bytes payload;
};
// Compares the raw bytes as well as the code, so a command with the right number but the wrong
// encoding still fails a test.
bool operator==(const Seen& a, const Seen& b) {
    return a.code == b.code && a.bytes == b.bytes && a.payload == b.payload;
}
// GoogleTest finds this operator through the namespace of Seen and uses it to print a mismatch
// readably. It has to stay in the same namespace as the struct.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.code << ", " << zqemu_test::FieldText(s.bytes, 0, s.bytes.size()) << ", "
               << zqemu_test::FieldText(s.payload, 0, s.payload.size()) << "}";
}

// A record as {settable, current, maximum, minimum, fifth value}.
template <typename Record, typename Value>
void ExpectRecord(const Record& record, bool settable, Value cur, Value max, Value min, Value ext) {
    // Value is deduced from four arguments at once, so they must share one type: a float record
    // needs 1.0f as its fifth value, not 1. The comparisons are exact, with no tolerance for
    // floats.
    EXPECT_EQ(record.is_enable, settable);
    EXPECT_EQ(record.cur_value, cur);
    EXPECT_EQ(record.max_value, max);
    EXPECT_EQ(record.min_value, min);
    EXPECT_EQ(record.ext_value, ext);
}

// Each test gets a camera and a device of its own and opens the device itself, which leaves room
// to change the camera or start a log capture first.
class TovrikFeatures : public ::testing::Test {
protected:
    // Captures the log from now until the device has ended: called before
    // the open starts the heartbeat thread.
    zqtest::LogCapture& CaptureLog() {
        // Builds the capture in place, so the reference returned below holds until the fixture
        // ends. A second call would destroy the first capture and leave earlier references
        // dangling.
        log_.emplace();
        return *log_;
    }
    // Opens after `edit` has changed the camera.
    void Open(const std::function<void(zqemu::SecondChannelState&)>& edit = nullptr) {
        // The edit comes before the open because tests use it to replace the capability documents,
        // which decide what the opened device accepts.
        if (edit) {
            camera_.Camera().EditSecondChannel(edit);
        }
        // A fatal assertion leaves only this helper: the test is marked as failed, but its body
        // goes on after the call.
        ASSERT_EQ(camera_.Open(device_), ZQ_SUCCESS);
    }
    // A position in the camera's unfiltered command list, heartbeat probes included. Pass it to
    // Since() and not to an index into a filtered result.
    size_t Mark() { return camera_.Channel().commands.size(); }
    // What the camera received since `mark`, probes of the heartbeat left out.
    std::vector<Seen> Since(size_t mark) {
        // The result is also the filter's memory: whether a 0 is kept depends on the last command
        // kept before it.
        std::vector<Seen> seen;
        // Works on a copy, so the list cannot grow during the loop while the heartbeat goes on
        // sending.
        const auto commands = camera_.Channel().commands;
        for (size_t i = mark; i < commands.size(); ++i) {
            // A read is a code from 10000 up followed by one 0. For 0, 11001, 0, 0 the first 0 has
            // nothing before it and is dropped, the second follows 11001 and is kept, and the
            // third follows a 0, which is below 10000, and is dropped. What remains is 11001, 0.
            if (commands[i].code == 0 && (seen.empty() || seen.back().code < 10000)) {
                continue;  // a NULL that follows no read: the heartbeat's probe
            }
            seen.push_back({commands[i].code, commands[i].bytes, commands[i].payload});
        }
        return seen;
    }
    // Nothing went to the camera since `mark`: the next exchange is the
    // first thing it sees.
    void ExpectNoTrafficSince(size_t mark, const std::string& what) {
        // A live read serves as the end marker, so the device must be open, the parameter document
        // must list first_exposure, and no knob may spoil code 11001. The read is itself traffic
        // and refreshes the kept record of that feature, so a later check needs a new mark.
        ZqIntValueInfo info{};
        ASSERT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS) << what;
        std::vector<int> codes;
        for (const Seen& seen : Since(mark)) {
            codes.push_back(seen.code);
        }
        // Anything sent by the calls under test would stand in front of 11001 and break the
        // equality.
        EXPECT_EQ(codes, (std::vector<int>{11001, 0})) << what;
    }
    // Changes the camera's side only. The device learns of the new bytes at its next live read,
    // which is how the tests tell a cached answer from a fresh one.
    void Value(int id, const Bytes& bytes) {
        camera_.Camera().EditSecondChannel([&](zqemu::SecondChannelState& s) { s.values[id] = bytes; });
    }
    // Gives the raw bytes the camera holds, or an empty array for an id it has no value for. The
    // map is copied into a local first so that the iterator stays valid up to the return.
    Bytes StoredValue(int id) {
        const auto values = camera_.Channel().values;
        const auto found = values.find(id);
        return found == values.end() ? Bytes{} : found->second;
    }
    // A knob stays set until a later call changes it, so a test that goes on with normal exchanges
    // has to clear what it set.
    void Knobs(const std::function<void(zqemu::SecondChannelKnobs&)>& edit) {
        camera_.Camera().EditKnobs([&](zqemu::Knobs& k) { edit(k.second_channel); });
    }
    // Takes the name from the library itself, so the expected log lines follow its table of names.
    static std::string Name(int id) { return GetFeatureString(id); }

    // Both outlive the device, whose heartbeat thread may report and log
    // until its end.
    zqtest::StatusRecorder statuses_;
    std::optional<zqtest::LogCapture> log_;
    // Declared before the device and so destroyed after it: the camera is still there while the
    // device shuts down.
    zqtest::OneSecondCamera camera_;
    InterfaceTovrik device_;
};

// Goes through the refusals, with accepted calls between them, on a single open device. The order
// counts, because the last-error text left by one case is what a later case must leave unchanged.
TEST_F(TovrikFeatures, RefusalMatrix) {
    // The cases below show what the codes mean: 1 allows reading and setting, 2 reading only, 3
    // setting only, 0 neither. A feature missing from the documents is absent, which is refused
    // without touching the last-error text. first_exposure has to be listed for the no-traffic
    // check.
    Open([](zqemu::SecondChannelState& s) {
        s.param_document = List(R"({"first_exposure": {"min": 10, "max": 400000, "support": 1}},)"
                                R"({"tof_amp_channel": {"support": 2}}, {"tof_gain": {"support": 3}},)"
                                R"({"confidence": {"support": 0}}, {"est_out_exposure": {"support": 3}},)"
                                R"({"light_intensity": {"support": 2}})");
        // The switches take a bare number as their code. In the cases they are 3004 with 0, 3005
        // with 2, 3006 with 3 and 3007 with 1, while 3009 is left out to stand for an absent one.
        s.func_document = List(R"({"enable_3d_hflip": 0}, {"enable_3d_vflip": 2}, {"enable_3d_auto_exposure": 3},)"
                               R"({"enable_3d_undistort": 1})");
    });
    ZqIntValueInfo int_info{};
    ZqFloatValueInfo float_info{};
    bool flag = false;
    char* text = nullptr;
    // A null pointer marks the cases without a text of their own, which keeps them apart from
    // cases that expect a particular text.
    const char* kUnchanged = nullptr;
    const struct {
        const char* what;
        // Held as a function so that the call runs inside the loop, after the old error text and
        // the mark have been taken.
        std::function<ZQ_STATE()> operation;
        ZQ_STATE result;
        const char* error_text;  // kUnchanged: the last-error text stays
        bool traffic;
    } cases[] = {
        {"get int, settable only: the code is not tested", [&] { return device_.GetIntValue(1005, &int_info, false); },
         ZQ_SUCCESS, kUnchanged, true},
        {"get int, absent", [&] { return device_.GetIntValue(1002, &int_info, false); }, ZQ_E_NOT_SUPPORT, kUnchanged,
         false},
        {"set int, absent", [&] { return device_.SetIntValue(1002, 1); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
        {"set int, not settable", [&] { return device_.SetIntValue(1031, 1); }, ZQ_E_NOT_SUPPORT,
         "Not Support Set ZQ_INT_3D_AMPLITUDE_CHANNEL", false},
        {"set int, settable only", [&] { return device_.SetIntValue(1005, 50); }, ZQ_SUCCESS, kUnchanged, true},
        {"get float, code 0", [&] { return device_.GetFloatValue(2001, &float_info, false); }, ZQ_E_NOT_SUPPORT,
         " Not Support ZQ_FLOAT_FILTER_LEVEL", false},
        {"get float, code 3", [&] { return device_.GetFloatValue(2002, &float_info, false); }, ZQ_E_NOT_SUPPORT,
         " Not Support ZQ_FLOAT_EST_OUT_EXPOSURE", false},
        {"get float, readable only: the settable flag is not tested",
         [&] { return device_.GetFloatValue(2003, &float_info, false); }, ZQ_SUCCESS, kUnchanged, true},
        {"get float, absent", [&] { return device_.GetFloatValue(2004, &float_info, false); }, ZQ_E_NOT_SUPPORT,
         kUnchanged, false},
        {"set float, code 0", [&] { return device_.SetFloatValue(2001, 0.5f); }, ZQ_E_NOT_SUPPORT,
         " Not Support ZQ_FLOAT_FILTER_LEVEL", false},
        {"set float, readable only", [&] { return device_.SetFloatValue(2003, 0.5f); }, ZQ_E_NOT_SUPPORT,
         " Not Support ZQ_FLOAT_LIGHT_INTENSITY", false},
        {"set float, code 3: the code is not tested", [&] { return device_.SetFloatValue(2002, 0.5f); }, ZQ_SUCCESS,
         kUnchanged, true},
        {"set float, absent", [&] { return device_.SetFloatValue(2004, 0.5f); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
        {"get bool, absent", [&] { return device_.GetBoolValue(3009, &flag, false); }, ZQ_E_NOT_SUPPORT, kUnchanged,
         false},
        {"get bool, code 0", [&] { return device_.GetBoolValue(3004, &flag, false); }, ZQ_E_NOT_SUPPORT, kUnchanged,
         false},
        {"get bool, code 3", [&] { return device_.GetBoolValue(3006, &flag, false); }, ZQ_E_NOT_SUPPORT,
         "Not Support Get ZQ_BOOL_ENABLE_3D_AUTO_EXPOSURE", false},
        {"get bool, code 2", [&] { return device_.GetBoolValue(3005, &flag, false); }, ZQ_SUCCESS, kUnchanged, true},
        {"set bool, absent", [&] { return device_.SetBoolValue(3009, true); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
        {"set bool, code 0", [&] { return device_.SetBoolValue(3004, true); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
        {"set bool, code 2", [&] { return device_.SetBoolValue(3005, true); }, ZQ_E_NOT_SUPPORT,
         "Not Support Set ZQ_BOOL_ENABLE_3D_VFLIP", false},
        {"set bool, code 3", [&] { return device_.SetBoolValue(3006, true); }, ZQ_SUCCESS, kUnchanged, true},
        {"set bool, code 1", [&] { return device_.SetBoolValue(3007, true); }, ZQ_SUCCESS, kUnchanged, true},
        {"get text, not one of the two", [&] { return device_.GetStringValue(4002, &text); }, ZQ_E_NOT_SUPPORT,
         "Not Support Get ZQ_STRING_DEVICE_LOG_NAME", false},
        {"set text, not the firmware", [&] { return device_.SetStringValue(4002, "name"); }, ZQ_E_NOT_SUPPORT,
         kUnchanged, false},
        {"command, reset (announced, not carried out)", [&] { return device_.SetCmd(5007); }, ZQ_E_NOT_SUPPORT,
         kUnchanged, false},
        {"command, save", [&] { return device_.SetCmd(5101); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
        {"command, none of the table", [&] { return device_.SetCmd(5005); }, ZQ_E_NOT_SUPPORT, kUnchanged, false},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, since the text may come from any earlier refusal.
        const std::string before = device_.GetLastError();
        const size_t mark = Mark();
        EXPECT_EQ(c.operation(), c.result) << c.what;
        // Success does not clear the text either. The refused set of 1031 leaves "Not Support Set
        // ZQ_INT_3D_AMPLITUDE_CHANNEL", and the accepted set of 1005 right after it must leave
        // exactly that.
        EXPECT_EQ(device_.GetLastError(), c.error_text != nullptr ? std::string(c.error_text) : before) << c.what;
        if (c.traffic) {
            // Asks only that something was sent; the exact bytes are the matter of
            // ExchangesAsTheCameraReceivesThem.
            EXPECT_FALSE(Since(mark).empty()) << c.what;
        } else {
            ExpectNoTrafficSince(mark, c.what);
        }
    }
}

// Three ways to be refused, each with its own wording at warning level: a feature the camera does
// not describe, one it describes as not settable, and a text that cannot be set.
TEST_F(TovrikFeatures, RefusalLogLines) {
    zqtest::LogCapture& log = CaptureLog();
    Open();
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(1014, &info, false), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.Contains(el::Level::Warning, device_.DeviceName() + " not support this type:" + Name(1014)))
        << log.Dump();
    EXPECT_EQ(device_.SetIntValue(1031, 2), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.Contains(el::Level::Warning, "Not Support Set " + Name(1031))) << log.Dump();
    EXPECT_EQ(device_.SetStringValue(4002, "x"), ZQ_E_NOT_SUPPORT);
    EXPECT_TRUE(log.Contains(el::Level::Warning, " not support this cmd:" + Name(4002))) << log.Dump();
}

TEST_F(TovrikFeatures, ExchangesAsTheCameraReceivesThem) {
    Open();
    ZqIntValueInfo int_info{};
    ZqFloatValueInfo float_info{};
    // Starts as true so that the false expected at the end can only have come from the read.
    bool flag = true;
    char* text = nullptr;
    const struct {
        const char* what;
        std::function<ZQ_STATE()> operation;
        // The complete traffic of one call. Values go low byte first: 0x12345 as 45 23 01 00,
        // 0.25f (0x3E800000) as 00 00 80 3E, a bool as one byte. A feature read is followed by a
        // '0' command; the temperature request and the writes are not.
        std::vector<Seen> seen;
    } cases[] = {
        {"get int",
         [&] { return device_.GetIntValue(1001, &int_info, false); },
         {{11001, {0xF9, 0x2A}, {}}, {0, {'0'}, {}}}},
        {"set int",
         [&] { return device_.SetIntValue(1001, 0x12345); },
         {{1001, {0xE9, 0x03}, {0x45, 0x23, 0x01, 0x00}}}},
        {"get float",
         [&] { return device_.GetFloatValue(2001, &float_info, false); },
         {{12001, {0xE1, 0x2E}, {}}, {0, {'0'}, {}}}},
        {"set float",
         [&] { return device_.SetFloatValue(2001, 0.25f); },
         {{2001, {0xD1, 0x07}, {0x00, 0x00, 0x80, 0x3E}}}},
        {"get bool",
         [&] { return device_.GetBoolValue(3004, &flag, false); },
         {{13004, {0xCC, 0x32}, {}}, {0, {'0'}, {}}}},
        {"set bool", [&] { return device_.SetBoolValue(3004, true); }, {{3004, {0xBC, 0x0B}, {0x01}}}},
        {"get text", [&] { return device_.GetStringValue(4006, &text); }, {{14006, {0xB6, 0x36}, {}}, {0, {'0'}, {}}}},
        {"temperature", [&] { return device_.GetFloatValue(2007, &float_info, false); }, {{34, {'R'}, {}}}},
        {"command", [&] { return device_.SetCmd(5004); }, {{5004, {0x8C, 0x13}, {}}}},
    };
    // The cases build on each other: each read runs before the write to the same feature, so it
    // still sees the camera's first value. That is also why a failed call ends the test.
    for (const auto& c : cases) {
        const size_t mark = Mark();
        ASSERT_EQ(c.operation(), ZQ_SUCCESS) << c.what;
        EXPECT_EQ(Since(mark), c.seen) << c.what;
    }
    // What was read and written.
    EXPECT_EQ(int_info.cur_value, 12000) << "the camera's value before the set";
    // Checked on the camera's side first and then through a new live read, so an error shared by
    // writing and reading would not hide.
    EXPECT_EQ(zqemu::SecondIntOf(StoredValue(1001)), 0x12345);
    EXPECT_EQ(device_.GetIntValue(1001, &int_info, false), ZQ_SUCCESS);
    EXPECT_EQ(int_info.cur_value, 0x12345);
    EXPECT_EQ(zqemu::SecondFloatOf(StoredValue(2001)), 0.25f);
    // Read before the switch was set, so it still holds the old state although the camera now
    // stores 1.
    EXPECT_FALSE(flag);
    EXPECT_EQ(StoredValue(3004), Bytes{1});
    EXPECT_STREQ(text, "2.0.3");
}

TEST_F(TovrikFeatures, RecordsAndCachedAnswers) {
    Open();
    ZqIntValueInfo info{};
    ASSERT_EQ(device_.GetIntValue(1001, &info, false), ZQ_SUCCESS);
    ExpectRecord(info, true, 12000, 400000, 10, 1);

    // A negative value, and a set that does not touch the record.
    Value(1001, zqemu::SecondInt(-7));
    // -7 lies outside the described range of 10 to 400000 and is still delivered: the range limits
    // what is set, not what is read.
    ASSERT_EQ(device_.GetIntValue(1001, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, -7);
    // From here the camera holds 500 and the kept record -7, so the answer of the cached read
    // shows which of the two it came from.
    ASSERT_EQ(device_.SetIntValue(1001, 500), ZQ_SUCCESS);
    size_t mark = Mark();
    ZqIntValueInfo cached{};
    ASSERT_EQ(device_.GetIntValue(1001, &cached, true), ZQ_SUCCESS);
    EXPECT_EQ(cached.cur_value, -7) << "the last value read, without traffic";
    ExpectNoTrafficSince(mark, "cached int");

    // The table answers: never asked of the camera, also after a close.
    mark = Mark();
    // These ids succeed with live reads requested, so the missing traffic cannot be put down to
    // the cached flag.
    for (int id : {1026, 1035, 1047, 1090}) {
        ASSERT_EQ(device_.GetIntValue(id, &info, false), ZQ_SUCCESS) << id;
    }
    ExpectNoTrafficSince(mark, "table answers");

    // A bool read as 0xFF is true and kept as -1; a cached read answers from
    // what was kept, and reads when nothing was.
    Value(3004, Bytes{0xFF});
    bool flag = false;
    ASSERT_EQ(device_.GetBoolValue(3004, &flag, false), ZQ_SUCCESS);
    EXPECT_TRUE(flag);
    // The byte 0xFF is kept as a signed number, hence -1. Code that uses this cache has to test
    // for non-zero and not for 1.
    EXPECT_EQ(device_.GetBoolCache().at(3004), -1);
    // The camera now says false while the kept value says true, so a true answer below proves that
    // the cache was used.
    Value(3004, Bytes{0});
    mark = Mark();
    ASSERT_EQ(device_.GetBoolValue(3004, &flag, true), ZQ_SUCCESS);
    EXPECT_TRUE(flag);
    ExpectNoTrafficSince(mark, "cached bool");
    mark = Mark();
    ASSERT_EQ(device_.GetBoolValue(3005, &flag, true), ZQ_SUCCESS);
    // Two commands make one read, the request and the '0' after it. The cached flag therefore
    // allows a kept answer but does not promise a call without traffic.
    EXPECT_EQ(Since(mark).size(), 2u) << "3005 was never read: it is read now";

    // The float record of a live read.
    ZqFloatValueInfo float_info{};
    ASSERT_EQ(device_.GetFloatValue(2003, &float_info, false), ZQ_SUCCESS);
    ExpectRecord(float_info, true, 0.75f, 0.9f, 0.1f, 1.0f);

    // The frame rate of colour: answered as nothing, the rest untouched.
    float_info.ext_value = 7.0f;
    ASSERT_EQ(device_.GetFloatValue(ZQ_FLOAT_2D_IMAGE_FPS, &float_info, false), ZQ_SUCCESS);
    // The 7 put in beforehand survives, which shows that the first four fields are written and the
    // fifth is not.
    ExpectRecord(float_info, false, 0.0f, 0.0f, 0.0f, 7.0f);

    // The connection state, open and closed, without traffic.
    ASSERT_EQ(device_.GetBoolValue(ZQ_BOOL_CONNECT_STATE, &flag, false), ZQ_SUCCESS);
    EXPECT_TRUE(flag);
    device_.Close();
    // The query itself succeeds on a closed device; only the flag tells that the connection is
    // gone.
    ASSERT_EQ(device_.GetBoolValue(ZQ_BOOL_CONNECT_STATE, &flag, false), ZQ_SUCCESS);
    EXPECT_FALSE(flag);
    // Still answered after the close, unlike the exposure read that follows, because this value
    // does not come from the camera.
    ASSERT_EQ(device_.GetIntValue(ZQ_INT_3D_DEPTH_DATA_TYPE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 5);
    EXPECT_EQ(device_.GetIntValue(1001, &info, false), ZQ_E_DEVICE_NOT_FOUND) << "a live read needs the camera";
    EXPECT_EQ(device_.GetLastError(), "Not Connected.");
}

TEST_F(TovrikFeatures, AFailedExchangeLeavesEverything) {
    Open();
    // The keys are codes as they travel, so reading and writing the same feature can fail
    // separately: 11001 is the read of 1001. The text given here is the one GetLastError() returns
    // afterwards.
    Knobs([](zqemu::SecondChannelKnobs& k) {
        k.status_for[11001] = "E read";
        k.status_for[1001] = "E write";
        k.status_for[13002] = "E bool";
    });
    ZqIntValueInfo info{};
    // 31 is neither the camera's 12000 nor the table's 10000, so any write to the record would
    // show.
    info.cur_value = 31;
    EXPECT_EQ(device_.GetIntValue(1001, &info, false), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(info.cur_value, 31) << "the caller's record is untouched";
    EXPECT_EQ(device_.GetLastError(), "E read");
    EXPECT_EQ(device_.SetIntValue(1001, 100), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "E write");
    // The refused write did not change what the camera stores.
    EXPECT_EQ(zqemu::SecondIntOf(StoredValue(1001)), 12000);
    bool flag = false;
    EXPECT_EQ(device_.GetBoolValue(3002, &flag, false), ZQ_E_DEVICE_ERROR);
    // The cache entry has to survive a failed live read, or later cached reads would lose a good
    // value.
    EXPECT_EQ(device_.GetBoolCache().at(3002), 1) << "the value read at open stays";
    ASSERT_EQ(device_.GetIntValue(1001, &info, true), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 10000) << "no read succeeded: the table's default stands";
    EXPECT_FALSE(device_.ProbeRequested()) << "a camera's refusal asks for no probe";

    // Null pointers are refused before anything is sent.
    const size_t mark = Mark();
    EXPECT_EQ(device_.GetIntValue(1001, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(device_.GetFloatValue(2001, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(device_.GetBoolValue(3002, nullptr, false), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(device_.GetStringValue(4006, nullptr), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(device_.SetStringValue(4003, nullptr), ZQ_E_INPUT_ILLEGAL);
    // The refusal of 11001 has to go first, because the no-traffic check reads that very feature
    // and expects success.
    Knobs([](zqemu::SecondChannelKnobs& k) { k.status_for.clear(); });
    ExpectNoTrafficSince(mark, "null pointers");
}

// The camera answers a read after the host has given it up: the next read
// goes over a new connection, and gets its own answer, never the late one.
TEST_F(TovrikFeatures, ALateAnswerIsNeverTakenForTheNextOne) {
    // Two features with different values are used, 777 for the second exposure and 12000 for the
    // first, so an answer that belongs to the wrong read can be recognised by its number.
    Open();
    Value(ZQ_INT_SECOND_EXPOSURE, zqemu::SecondInt(777));
    Knobs([](zqemu::SecondChannelKnobs& k) { k.late_for[10000 + ZQ_INT_FIRST_EXPOSURE] = 2500ms; });
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_E_NETWORK_ERROR);
    // The device remembers that an answer may still be on its way. The flag is cleared once the
    // next read has gone through on a new connection.
    EXPECT_TRUE(device_.OutOfStep());
    // Asked at once, so the late "0" (and the first exposure's 12000 after
    // a NULL) would fall into this exchange on the old connection.
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_SECOND_EXPOSURE, &info, false), ZQ_SUCCESS) << device_.GetLastError();
    EXPECT_EQ(info.cur_value, 777);
    EXPECT_FALSE(device_.OutOfStep());
    const zqemu::SecondChannelState seen = camera_.Channel();
    // At least two: the open's own connection and the one that replaced it.
    ASSERT_GE(seen.connections.size(), 2u);
    EXPECT_TRUE(seen.connections[0].ended) << "the old connection was closed";
    for (const auto& command : seen.commands) {
        // Looks at each read of the second exposure, so one that had gone out over the old
        // connection first would be found as well.
        if (command.code == 10000 + ZQ_INT_SECOND_EXPOSURE) {
            EXPECT_EQ(command.connection, seen.connections.back().number) << "the read went over a new connection";
        }
    }
    EXPECT_EQ(seen.dates.size(), 1u) << "which took the date, as a reconnect does";
    // Without this the same feature would be answered late again and the last read would time out
    // like the first.
    Knobs([](zqemu::SecondChannelKnobs& k) { k.late_for.clear(); });
    EXPECT_EQ(device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 12000);
}

// A thread that keeps calling on a camera that has vanished, or that
// answers every call slowly, never keeps the calls of another thread on the
// same camera (a read, the stop) waiting for more than about one of its own
// calls: waiting calls take their turns, and a failure's pause is taken with
// the API lock let go (each failed call still takes it before it returns).
class TovrikTurns : public TovrikFeatures, public ::testing::WithParamInterface<bool> {};

// One thread reads without a break while this one waits for two finished calls and then times
// three calls of its own. The parameter chooses between a camera that fails each exchange and one
// that answers slowly.
TEST_P(TovrikTurns, CallsOfAnotherThreadGetTheirTurn) {
    const bool vanished = GetParam();
    Open();
    // Started while the camera still behaves, so that the stop among the timed steps has a stream
    // to end.
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    Knobs([vanished](zqemu::SecondChannelKnobs& k) {
        if (vanished) {
            k.vanish = true;
        } else {
            k.reply_delay = 500ms;  // within every step's limit: each call succeeds, slowly
        }
    });
    // Only success against failure is compared below, so the exact error code of a failed call is
    // left open.
    const ZQ_STATE expected = vanished ? ZQ_E_NETWORK_ERROR : ZQ_SUCCESS;
    std::mutex mutex;
    std::condition_variable changed;
    // calls, done and shortest are shared between the two threads and guarded by the mutex;
    // shortest is read without it only after the join.
    int calls = 0;
    bool done = false;
    // Larger than any real call, so the first measured time replaces it.
    std::chrono::steady_clock::duration shortest = std::chrono::hours(1);
    std::thread hammer([&] {
        // The time limit ends the thread even if done is never set, so the join cannot wait
        // forever on a loop that keeps going.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            ZqIntValueInfo info{};
            const auto start = std::chrono::steady_clock::now();
            const ZQ_STATE result = device_.GetIntValue(ZQ_INT_FIRST_EXPOSURE, &info, false);
            const auto took = std::chrono::steady_clock::now() - start;
            // Taken only after the device call has returned and been timed. Held during the call,
            // it would make this test's own mutex the thing the other thread waits for.
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(result == ZQ_SUCCESS, expected == ZQ_SUCCESS) << device_.GetLastError();
            shortest = std::min(shortest, took);
            ++calls;
            changed.notify_all();
            if (done) {
                return;
            }
        }
    });
    bool calling = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Two finished calls show that the reading thread is well into its loop. The 30 s exceed
        // its 20 s limit, so a timeout here means that the calls really did not come.
        calling = changed.wait_for(lock, 30s, [&] { return calls >= 2; });
    }
    // Deliberately not a fatal assertion: leaving now would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_TRUE(calling);
    // One exchange's longest wait (a data block's 4500 ms) and a pause, with
    // room for a loaded machine; before, each of these waited for the whole
    // of the other thread's calls.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"temperature",
         [&] {
             ZqFloatValueInfo info{};
             EXPECT_EQ(device_.GetFloatValue(ZQ_FLOAT_DEVICE_TEMPERATURE, &info, false) == ZQ_SUCCESS,
                       expected == ZQ_SUCCESS);
         }},
        {"int read",
         [&] {
             ZqIntValueInfo info{};
             EXPECT_EQ(device_.GetIntValue(ZQ_INT_SECOND_EXPOSURE, &info, false) == ZQ_SUCCESS, expected == ZQ_SUCCESS);
         }},
        {"stop", [&] { device_.Stop(); }},
    };
    for (const auto& [name, step] : steps) {
        // Without the competing calls the times would say nothing, so the steps are skipped and
        // control goes straight on to the join.
        if (!calling) {
            break;
        }
        // Each step has a limit of its own, so a call that is starved is reported by name and not
        // lost in a total.
        const auto start = std::chrono::steady_clock::now();
        step();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, 8s) << name << " took " << took.count() << " ms";
    }
    // Holds for the vanished camera too: the stop ends the streaming state locally even when the
    // camera can no longer be told.
    EXPECT_FALSE(device_.IsStarted());
    {
        // The other thread looks at this after each call, so it ends with the call it is in.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    hammer.join();
    if (vanished) {
        // The shortest call is the strictest witness: if even that one lasted the full pause, none
        // of the failed calls skipped it.
        EXPECT_GE(shortest, std::chrono::milliseconds(InterfaceTovrik::kFailurePauseMs)) << "every failure pauses";
    }
}

// Bool() supplies false and true. The names replace the bare indices in the test output and may
// contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Camera, TovrikTurns, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Vanished" : "SlowButAnswering");
});

// The local copies are the device's own idea of the image sizes, kept beside the records. The
// first values come from the open, as nothing has been read explicitly yet.
TEST_F(TovrikFeatures, LocalCopiesAndTheirDefaults) {
    Open();
    InterfaceTovrik::LocalCopies copies = device_.GetLocalCopies();
    EXPECT_EQ(copies.width, 640);
    EXPECT_EQ(copies.height, 480);
    EXPECT_EQ(copies.amp_channels, 1);
    EXPECT_EQ(copies.rgb_width, 1280);
    EXPECT_EQ(copies.rgb_height, 720);
    EXPECT_EQ(copies.rgb_channels, 3);
    EXPECT_EQ(copies.raw_width, 640);
    EXPECT_EQ(copies.raw_height, 480);
    EXPECT_EQ(copies.trigger_mode, 1) << "not read at open";

    // A camera that reports nothing usable: each copy takes its default.
    const struct {
        int id;
        int32_t reported;
        // A pointer to member, so one loop can check a different copy in each row.
        int64_t InterfaceTovrik::LocalCopies::*copy;
        int64_t expected;
    } cases[] = {
        {1021, 0, &InterfaceTovrik::LocalCopies::width, 1280},
        {1022, -5, &InterfaceTovrik::LocalCopies::height, 1024},
        {1031, 0, &InterfaceTovrik::LocalCopies::amp_channels, 3},
        {1041, 0, &InterfaceTovrik::LocalCopies::rgb_width, 1920},
        {1042, -1, &InterfaceTovrik::LocalCopies::rgb_height, 1080},
        {1046, 0, &InterfaceTovrik::LocalCopies::rgb_channels, 3},
        {1512, 0, &InterfaceTovrik::LocalCopies::raw_width, 1280},
        {1513, 0, &InterfaceTovrik::LocalCopies::raw_height, 13312},
        {1021, 320, &InterfaceTovrik::LocalCopies::width, 320},
        {1031, 2, &InterfaceTovrik::LocalCopies::amp_channels, 2},
    };
    // The rows share one device: 1021 first reports 0 and gives 1280, later reports 320 and gives
    // 320, so a default does not stick once a usable value arrives.
    for (const auto& c : cases) {
        Value(c.id, zqemu::SecondInt(c.reported));
        ZqIntValueInfo info{};
        ASSERT_EQ(device_.GetIntValue(c.id, &info, false), ZQ_SUCCESS) << c.id;
        EXPECT_EQ(info.cur_value, c.reported) << "the record keeps what came";
        // Record and copy part ways here. For 1513 reported as 0 the record says 0 while the copy
        // says 13312, so code that needs a usable size has to take the copy.
        EXPECT_EQ(device_.GetLocalCopies().*c.copy, c.expected) << c.id << " " << c.reported;
    }
    // The trigger mode is kept as it came, 0 and below included.
    for (int32_t mode : {0, -3, 2}) {
        // Unlike the sizes, 0 and negative numbers are not replaced by a default here.
        Value(1069, zqemu::SecondInt(mode));
        ZqIntValueInfo info{};
        ASSERT_EQ(device_.GetIntValue(1069, &info, false), ZQ_SUCCESS);
        EXPECT_EQ(device_.GetLocalCopies().trigger_mode, mode);
    }
    // The loop left 2 behind, so a 1 can only come from this write.
    ASSERT_EQ(device_.SetIntValue(1069, 1), ZQ_SUCCESS);
    EXPECT_EQ(device_.GetLocalCopies().trigger_mode, 1) << "a write is kept too";
}

TEST_F(TovrikFeatures, TriggerModeAndAlignmentWithoutEntries) {
    // Neither the trigger mode nor the alignment is listed. first_exposure stays for the
    // no-traffic check, and the function document is left as it was, because the alignment falls
    // back on a switch from there.
    Open([](zqemu::SecondChannelState& s) { s.param_document = List(R"({"first_exposure": 1}, {"tof_width": 1})"); });
    ZqIntValueInfo info{};
    info.ext_value = 77;
    size_t mark = Mark();
    // Answered from the local copy, with a range of 0 to 1 that does not come from the camera.
    ASSERT_EQ(device_.GetIntValue(1069, &info, false), ZQ_SUCCESS);
    // The value at construction; the fifth value is not written.
    ExpectRecord(info, true, 1, 1, 0, 77);
    EXPECT_EQ(device_.SetIntValue(1069, 0), ZQ_SUCCESS);
    ASSERT_EQ(device_.GetIntValue(1069, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 0);
    // Without an entry only 0 and 1 are accepted. Another value counts as not supported, where a
    // described feature out of range gives ZQ_E_INPUT_ILLEGAL, and the local copy keeps its 0.
    EXPECT_EQ(device_.SetIntValue(1069, 2), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(device_.GetLocalCopies().trigger_mode, 0);
    ExpectNoTrafficSince(mark, "trigger mode without an entry");

    // The alignment is the colour-to-depth switch.
    Value(3016, Bytes{1});
    mark = Mark();
    ASSERT_EQ(device_.GetIntValue(1077, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 1);
    EXPECT_EQ(info.max_value, 1);
    // The integer feature 1077 travels as the read of switch 3016: 13016 is 0x32D8, so D8 32.
    EXPECT_EQ(Since(mark), (std::vector<Seen>{{13016, {0xD8, 0x32}, {}}, {0, {'0'}, {}}}));
    mark = Mark();
    ASSERT_EQ(device_.SetIntValue(1077, 0), ZQ_SUCCESS);
    const std::vector<Seen> seen = Since(mark);
    ASSERT_FALSE(seen.empty());
    // The integer 0 is sent as the switch's single byte. The write has to come first, since the
    // sizes read after it depend on the new alignment.
    EXPECT_EQ(seen.front(), (Seen{3016, {0xC8, 0x0B}, {0x00}}));
    EXPECT_EQ(StoredValue(3016), Bytes{0});
    // The write updates the cache as well, so a cached read of the switch agrees with the camera
    // without another exchange.
    EXPECT_EQ(device_.GetBoolCache().at(3016), 0);
    EXPECT_GT(seen.size(), 1u) << "the sizes are read back";
}

// Here the function document lacks the switch too, so the fallback of the previous test has
// nothing to stand on and both directions are refused.
TEST_F(TovrikFeatures, AlignmentWithoutTheSwitchIsRefused) {
    Open([](zqemu::SecondChannelState& s) {
        s.param_document = List(R"({"first_exposure": 1})");
        s.func_document = List(R"({"enable_3d_depth": 1})");
    });
    ZqIntValueInfo info{};
    EXPECT_EQ(device_.GetIntValue(1077, &info, false), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(device_.SetIntValue(1077, 1), ZQ_E_NOT_SUPPORT);
}

TEST_F(TovrikFeatures, RangeChecks) {
    zqtest::LogCapture& log = CaptureLog();
    Open();
    const struct {
        int value;
        ZQ_STATE result;
    } ints[] = {{9, ZQ_E_INPUT_ILLEGAL}, {10, ZQ_SUCCESS}, {400000, ZQ_SUCCESS}, {400001, ZQ_E_INPUT_ILLEGAL}};
    for (const auto& c : ints) {
        // Refusal is checked through the traffic as well: the range test has to stop the value
        // before it is sent.
        const size_t mark = Mark();
        EXPECT_EQ(device_.SetIntValue(1001, c.value), c.result) << c.value;
        if (c.result == ZQ_SUCCESS) {
            // Both bounds belong to the range: 10 and 400000 pass, while 9 and 400001 are the
            // nearest values outside it.
            EXPECT_EQ(zqemu::SecondIntOf(StoredValue(1001)), c.value);
        } else {
            ExpectNoTrafficSince(mark, std::to_string(c.value));
        }
    }
    // Counted before the float cases run, so exactly the two refused integers are expected.
    EXPECT_EQ(log.Count(el::Level::Error, "available range [10, 400000]"), 2) << log.Dump();

    // These match the bounds the camera describes for 2003. nextafter gives the neighbouring
    // float, so the cases test the bounds to the last bit. NaN needs its own row because every
    // ordered comparison with it is false, and a test for "below minimum or above maximum" alone
    // would let it pass.
    const float low = 0.1f;
    const float high = 0.9f;
    const struct {
        float value;
        ZQ_STATE result;
    } floats[] = {
        {std::nextafter(low, 0.0f), ZQ_E_INPUT_ILLEGAL},
        {low, ZQ_SUCCESS},
        {high, ZQ_SUCCESS},
        {std::nextafter(high, 1.0f), ZQ_E_INPUT_ILLEGAL},
        {std::numeric_limits<float>::quiet_NaN(), ZQ_E_INPUT_ILLEGAL},
        {std::numeric_limits<float>::infinity(), ZQ_E_INPUT_ILLEGAL},
    };
    for (const auto& c : floats) {
        const size_t mark = Mark();
        EXPECT_EQ(device_.SetFloatValue(2003, c.value), c.result) << c.value;
        if (c.result == ZQ_SUCCESS) {
            EXPECT_EQ(zqemu::SecondFloatOf(StoredValue(2003)), c.value);
        } else {
            ExpectNoTrafficSince(mark, std::to_string(c.value));
        }
    }
}

TEST_F(TovrikFeatures, SizeSettingsWhileStreaming) {
    zqtest::LogCapture& log = CaptureLog();
    Open();
    // Registered before the start so that the recorder sees the whole run; after the stop it has
    // to hold 1, 2, 1.
    statuses_.Register(device_);
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    EXPECT_TRUE(device_.IsStarted());
    // Empties the capture so that the count of five below covers only the refusals that follow.
    log.Clear();
    size_t mark = Mark();
    for (int id : {ZQ_INT_3D_BINNING_MODE, ZQ_INT_2D_BINNING_MODE, ZQ_INT_RGBD_ALIGN_MODE}) {
        EXPECT_EQ(device_.SetIntValue(id, 1), ZQ_E_FUNCTION_CALL_LOGIC_ERROR) << id;
    }
    EXPECT_EQ(device_.SetBoolValue(ZQ_BOOL_ENABLE_2D_TO_DEPTH, true), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    EXPECT_EQ(device_.SetRoIOffset(0, 0, 320, 240, 0), ZQ_E_FUNCTION_CALL_LOGIC_ERROR);
    // Three integer settings, one switch and the image region: each logs one line.
    EXPECT_EQ(log.Count(el::Level::Error, "stop stream first"), 5) << log.Dump();
    ExpectNoTrafficSince(mark, "while streaming");
    // Other settings go as ever.
    EXPECT_EQ(device_.SetIntValue(ZQ_INT_FIRST_EXPOSURE, 100), ZQ_SUCCESS);

    mark = Mark();
    device_.Stop();
    EXPECT_FALSE(device_.IsStarted());
    // Stopping sends a single '9' without a payload.
    EXPECT_EQ(Since(mark), (std::vector<Seen>{{9, {'9'}, {}}}));
    EXPECT_EQ(statuses_.Seen(), (std::vector<int>{1, 2, 1}));

    mark = Mark();
    EXPECT_EQ(device_.SetIntValue(ZQ_INT_3D_BINNING_MODE, 1), ZQ_SUCCESS);
    std::vector<int> codes;
    for (const Seen& seen : Since(mark)) {
        codes.push_back(seen.code);
    }
    // After the write of 1025, each size is fetched from the camera again as a read and its 0. The
    // order is part of the expectation, so a change to the read-back sequence has to be made here
    // too.
    EXPECT_EQ(codes, (std::vector<int>{1025, 11021, 0, 11022, 0, 6006, 11041, 0, 11042, 0, 11512, 0, 11513, 0}))
        << "the write, then the sizes read back";

    // A camera that is gone answers with the admission's result, not -26.
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    // Closed while still started, so two reasons for a refusal meet, and the result shows which
    // one is tested first.
    device_.Close();
    EXPECT_EQ(device_.SetBoolValue(ZQ_BOOL_ENABLE_2D_TO_DEPTH, true), ZQ_E_DEVICE_NOT_FOUND);
}

TEST_F(TovrikFeatures, Temperatures) {
    Open();
    ZqFloatValueInfo info{};
    // A8 61 D4 30: 25.0 degrees each.
    ASSERT_EQ(device_.GetFloatValue(ZQ_FLOAT_DEVICE_TEMPERATURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 25.0f);
    EXPECT_FALSE(info.is_enable) << "the camera describes it readable only";
    ASSERT_EQ(device_.GetFloatValue(ZQ_FLOAT_SENSOR_TEMPERATURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 25.0f);

    // The default bytes give 25.0 for both readings, which would hide a mix-up. The numbers fit a
    // first value in thousandths (25000 gives 25, 30000 gives 30 for the sensor) and a second in
    // five-hundredths (12500 gives 25, 10000 gives 20 for the device).
    camera_.Camera().EditSecondChannel(
        [](zqemu::SecondChannelState& s) { s.temperature = zqemu::SecondTemperatureBytes(30000, 10000); });
    ASSERT_EQ(device_.GetFloatValue(ZQ_FLOAT_DEVICE_TEMPERATURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 20.0f);
    ASSERT_EQ(device_.GetFloatValue(ZQ_FLOAT_SENSOR_TEMPERATURE, &info, false), ZQ_SUCCESS);
    EXPECT_EQ(info.cur_value, 30.0f);

    // A camera that resets the connection instead of answering is no
    // success: an earlier reading must not pass for the present one, and the
    // caller's record stays as it was.
    Knobs([](zqemu::SecondChannelKnobs& k) {
        k.cut_block_after = 0;
        k.cut_with_reset = true;
    });
    // A value no earlier reading produced, so both an old temperature and a cleared record would
    // be noticed.
    info.cur_value = -1.0f;
    EXPECT_EQ(device_.GetFloatValue(ZQ_FLOAT_DEVICE_TEMPERATURE, &info, false), ZQ_E_NETWORK_ERROR);
    EXPECT_EQ(info.cur_value, -1.0f);
}

TEST_F(TovrikFeatures, TextsAndTheirPointers) {
    Open();
    char* version = nullptr;
    ASSERT_EQ(device_.GetStringValue(ZQ_STRING_DEVICE_VERSION, &version), ZQ_SUCCESS);
    EXPECT_STREQ(version, "1.2.0");

    char* first = nullptr;
    ASSERT_EQ(device_.GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &first), ZQ_SUCCESS);
    EXPECT_STREQ(first, "2.0.3");
    // The text stays readable after the call and until the next read.
    const std::string longer(70, 'v');
    // Only the camera's text changes here. The 70 characters are chosen to exceed the 64 the
    // device keeps.
    Value(zqemu::kSecondAlgorithmVersion, zqemu::SecondText(longer));
    ZqIntValueInfo info{};
    // An unrelated exchange in between shows that the text does not live in a buffer shared with
    // other reads.
    ASSERT_EQ(device_.GetIntValue(1001, &info, false), ZQ_SUCCESS);
    EXPECT_STREQ(first, "2.0.3");
    char* second = nullptr;
    ASSERT_EQ(device_.GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &second), ZQ_SUCCESS);
    // The pointer handed out earlier now shows the new text, so a caller who needs the old one has
    // to copy it before reading again.
    EXPECT_EQ(second, first) << "the same storage";
    EXPECT_EQ(std::string(second), std::string(64, 'v')) << "64 bytes at most, terminated";
    Value(zqemu::kSecondAlgorithmVersion, zqemu::SecondText("3.1"));
    ASSERT_EQ(device_.GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &second), ZQ_SUCCESS);
    // Read through the older pointer on purpose. Three characters over sixty-four need a fresh
    // terminator, or the rest of the v's would show.
    EXPECT_STREQ(first, "3.1") << "no tail of the longer text";
    // The device version has storage of its own, untouched by the reads of the algorithm version.
    EXPECT_STREQ(version, "1.2.0");

    // A firmware file that is not there: refused before anything is sent.
    const size_t mark = Mark();
    EXPECT_EQ(device_.SetStringValue(ZQ_STRING_FIRMWARE_NAME, "firmware.bin"), ZQ_E_FILE_INVALID);
    ExpectNoTrafficSince(mark, "firmware");
}

// The algorithm version handed out stays readable while another thread
// reads the feature again and the camera's text has not changed: the text
// is never emptied and written anew under the reader.
TEST_F(TovrikFeatures, ATextHandedOutStaysWhileAnotherThreadReadsItAgain) {
    Open();
    char* text = nullptr;
    ASSERT_EQ(device_.GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &text), ZQ_SUCCESS);
    ASSERT_STREQ(text, "2.0.3");
    // Either side can end the run: the reader after 2000 turns, or this thread once 300 repeated
    // reads have been counted.
    std::atomic<bool> done{false};
    std::atomic<int> again{0};
    std::thread reader([&] {
        for (int turn = 0; turn < 2000 && !done.load(); ++turn) {
            char* got = nullptr;
            // Counts only reads that succeeded and returned the same pointer, since only those
            // concern the text being watched.
            if (device_.GetStringValue(ZQ_STRING_ALGORITHM_VERSION, &got) == ZQ_SUCCESS && got == text) {
                again.fetch_add(1);
            }
        }
        done.store(true);
    });
    // What the application does with the pointer meanwhile: reads it.
    const std::string expected = "2.0.3";
    uint64_t torn = 0;
    while (!done.load() && again.load() < 300) {
        // Zeroed and larger than the six bytes copied, so the comparison below finds a terminator
        // even if the copied bytes contain none.
        char copy[8] = {};
        // One step more than the length, so the terminator is watched along with the five
        // characters.
        for (size_t i = 0; i < expected.size() + 1; ++i) {
            // Reading through volatile makes the compiler fetch each byte from memory on every
            // pass instead of reusing an earlier result.
            copy[i] = reinterpret_cast<volatile const char*>(text)[i];
        }
        torn += expected != copy ? 1 : 0;
    }
    // Also needed when the loop ended at 300: without it the reader would carry on through its
    // remaining turns before the join.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn, 0u);
    // Without a single repeated read, a count of zero torn copies would prove nothing.
    EXPECT_GT(again.load(), 0);
}

TEST_F(TovrikFeatures, Commands) {
    Open();
    const struct {
        int id;
        std::vector<Seen> seen;
    } cases[] = {
        {5001, {{5001, {0x89, 0x13}, {}}}},
        {5008, {{5001, {0x89, 0x13}, {}}}},  // the software trigger goes as a new
                                             // frame
        {5002, {{5002, {0x8A, 0x13}, {}}}},  // sent, no answer awaited
        {5003, {{5003, {0x8B, 0x13}, {}}}},
        {5004, {{5004, {0x8C, 0x13}, {}}}},
        {5102, {{5102, {0xEE, 0x13}, {}}}},
    };
    for (const auto& c : cases) {
        const size_t mark = Mark();
        ASSERT_EQ(device_.SetCmd(c.id), ZQ_SUCCESS) << c.id;
        // A command without an awaited answer may return before the camera has taken it in, so the
        // check first waits for the list to grow.
        ASSERT_TRUE(camera_.WaitChannel([&](const zqemu::SecondChannelState& s) { return s.commands.size() > mark; }));
        EXPECT_EQ(Since(mark), c.seen) << c.id;
    }
    // Left over from the new-frame commands above. The start has to clear it, or an old frame
    // would pass for one of the new stream.
    EXPECT_TRUE(device_.FrameReady());
    ASSERT_EQ(device_.Start(), ZQ_SUCCESS);
    EXPECT_FALSE(device_.FrameReady()) << "a start waits for the next new frame";
    ASSERT_EQ(device_.SetCmd(ZQ_CMD_SOFTWARE_TRIGGER), ZQ_SUCCESS);
    EXPECT_TRUE(device_.FrameReady());
    for (auto part : {InterfaceTovrik::kDepthPart, InterfaceTovrik::kAmpPart, InterfaceTovrik::kRgbPart}) {
        // A new frame also resets what has been fetched, so each of the three parts can be taken
        // again.
        EXPECT_FALSE(device_.Fetched(part));
    }
    device_.Stop();

    // The camera's refusal, with its text.
    Knobs([](zqemu::SecondChannelKnobs& k) { k.status_for[5004] = "busy"; });
    EXPECT_EQ(device_.SetCmd(ZQ_CMD_WHITE_BALANCE), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "busy");
    device_.Close();
    EXPECT_EQ(device_.SetCmd(ZQ_CMD_RESET_PARAM), ZQ_E_DEVICE_NOT_FOUND) << "the admission comes first";
}

TEST_F(TovrikFeatures, ImageRegion) {
    Open();
    size_t mark = Mark();
    // Offset and size go in, but two corners go out: 10 + 320 = 330 (0x14A) and 20 + 240 = 260
    // (0x104), each number as four bytes with the low byte first.
    ASSERT_EQ(device_.SetRoIOffset(10, 20, 320, 240, 0), ZQ_SUCCESS);
    const std::vector<Seen> seen = Since(mark);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Seen{23, {'G'}, {10, 0, 0, 0, 20, 0, 0, 0, 0x4A, 0x01, 0, 0, 0x04, 0x01, 0, 0}}));
    const auto regions = camera_.Channel().regions;
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].x1, 330);
    EXPECT_EQ(regions[0].y1, 260);
    // The camera's image follows the region; the sizes are read back.
    EXPECT_EQ(device_.GetLocalCopies().width, 320);
    EXPECT_EQ(device_.GetLocalCopies().height, 240);

    Knobs([](zqemu::SecondChannelKnobs& k) { k.status_for[23] = "region"; });
    // The error code and text are the camera's, so the large region was sent on and not refused by
    // the interface itself.
    EXPECT_EQ(device_.SetRoIOffset(0, 0, 5000, 5000, 0), ZQ_E_DEVICE_ERROR);
    EXPECT_EQ(device_.GetLastError(), "region");
}

}  // namespace
