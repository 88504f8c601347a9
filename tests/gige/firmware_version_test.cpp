// The firmware check: which device flags each firmware text gives, which
// texts are refused, and when the host's clock is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/gige/firmware_version.h"

namespace {

struct Row {
    const char* version;
    int device_type;
    // request-resend, TCP file transfer, avoid-io result, algorithm support, image-size pre-read, old firmware
    bool flags[6];
    int result;
    bool clock;
    const char* line;  // a fragment of the first Error line, or "" for none
};

// clang-format off
const Row kRows[] = {
    // Dotted form: date flags, algorithm and pre-read from the date, the clock.
    {"1.0.2.5_230510", 1001, {1, 0, 0, 1, 1, 0}, 0, true, ""},
    {"1.0.2.5_230608", 1001, {1, 1, 0, 1, 1, 0}, 0, true, ""},
    {"1.0.2.5_230626", 1001, {1, 1, 1, 1, 1, 0}, 0, true, ""},
    {"1.0.2.5_230320", 1001, {0, 0, 0, 1, 0, 0}, 0, true, ""},
    {"1.0.2.5_230317", 1001, {0, 0, 0, 0, 0, 0}, 0, true, ""},
    // Below the minimum date: old firmware, no clock, the open goes on.
    {"1.0.2.5_230301", 1001, {0, 0, 0, 0, 0, 1}, 0, false, "upgrade the dev firmware to after 230307 version"},
    // The R5's own minimum is earlier, but before 230720 it is old anyway.
    {"1.0.2.5_230301", 2002, {0, 0, 0, 0, 0, 1}, 0, true, ""},
    {"1.0.2.5_230209", 2002, {0, 0, 0, 0, 0, 1}, 0, false, "after 230307 version"},
    {"1.0.2.5_230720", 2002, {1, 1, 1, 1, 1, 0}, 0, true, ""},
    // "V" form: V1.0 and above support everything; the highest known version
    // is V1.0 on the W9, V1.1 elsewhere.
    {"V1.1.0_240101", 4002, {1, 1, 1, 1, 1, 0}, -8, false, "please upgrade the sdk version"},
    {"V1.0.4_240301", 4002, {1, 1, 1, 1, 1, 0}, 0, true, ""},
    {"V1.1.0_240101", 1001, {1, 1, 1, 1, 1, 0}, 0, true, ""},
    {"V1.2.0_240101", 1001, {1, 1, 1, 1, 1, 0}, -8, false, "please upgrade the sdk version"},
    {"V0.9.1_240101", 1001, {1, 1, 1, 0, 0, 1}, 0, false, "upgrade the dev firmware to after V1.0 version"},
    // Unreadable texts.
    {"1.0.2.5", 1001, {0, 0, 0, 0, 0, 1}, 0, false, "not find '_'"},
    {"V1_230101", 1001, {0, 0, 0, 0, 0, 1}, 0, false, "not find '.'"},
    // The local-loop and D7 cameras keep their own clock from 230629 on.
    {"1.0.2.5_230701", 1005, {1, 1, 1, 1, 1, 0}, 0, false, ""},
    {"1.0.2.5_230628", 1005, {1, 1, 1, 1, 1, 0}, 0, true, ""},
    {"1.0.2.5_230629", 1003, {1, 1, 1, 1, 1, 0}, 0, false, ""},
    {"1.0.2.5_230701", 1001, {1, 1, 1, 1, 1, 0}, 0, true, ""},
};
// clang-format on

TEST(FirmwareVersion, FlagsResultAndClockPerText) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.version) + " on " + std::to_string(row.device_type));
        FQAPI::DeviceFlags flags;
        const FQAPI::FirmwareCheck check = FQAPI::CheckFirmwareVersion(row.version, row.device_type, flags);
        EXPECT_EQ(flags.request_resend, row.flags[0]);
        EXPECT_EQ(flags.tcp_file_transfer, row.flags[1]);
        EXPECT_EQ(flags.avoid_io_result, row.flags[2]);
        EXPECT_EQ(flags.algorithm_support, row.flags[3]);
        EXPECT_EQ(flags.image_size_preread, row.flags[4]);
        EXPECT_EQ(flags.old_firmware, row.flags[5]);
        EXPECT_EQ(check.result, row.result);
        EXPECT_EQ(check.write_clock, row.clock);
        EXPECT_EQ(check.summary, row.result == 0);
        std::string first_error;
        for (const auto& line : check.lines) {
            if (line.error && first_error.empty()) {
                first_error = line.text;
            }
        }
        if (row.line[0] == 0) {
            EXPECT_EQ(first_error, "");
        } else {
            EXPECT_NE(first_error.find(row.line), std::string::npos) << first_error;
            EXPECT_NE(first_error.find(std::string("device version:") + row.version), std::string::npos) << first_error;
        }
    }
}

TEST(FirmwareVersion, LinesOfTheDottedForm) {
    FQAPI::DeviceFlags flags;
    auto check = FQAPI::CheckFirmwareVersion("1.0.2.5_230320", 1001, flags);
    ASSERT_EQ(check.lines.size(), 2u);
    EXPECT_FALSE(check.lines[0].error);
    EXPECT_EQ(check.lines[0].text, " device firmware version support algor, device version:1.0.2.5_230320");
    EXPECT_EQ(check.lines[1].text, " device firmware version not support preget width, device version:1.0.2.5_230320");

    check = FQAPI::CheckFirmwareVersion("1.0.2.5", 1001, flags);
    ASSERT_EQ(check.lines.size(), 1u);
    EXPECT_EQ(check.lines[0].text, " device firmware version is error, not find '_', device version:1.0.2.5");
}

TEST(FirmwareVersion, FlagsOnceSetStay) {
    // A second check of older firmware clears no date flag.
    FQAPI::DeviceFlags flags;
    FQAPI::CheckFirmwareVersion("1.0.2.5_240101", 1001, flags);
    FQAPI::CheckFirmwareVersion("1.0.2.5_230301", 1001, flags);
    EXPECT_TRUE(flags.request_resend);
    EXPECT_TRUE(flags.avoid_io_result);
    EXPECT_TRUE(flags.old_firmware);
}

}  // namespace
