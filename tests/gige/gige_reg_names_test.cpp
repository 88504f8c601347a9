// The register labels: texts exactly as the camera's map writes them (blanks
// included), the odd one out at 0x1005C000, and the decimal text with its
// warning for an address the map does not know.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/device_gige.h"
#include "api/gige/gige_reg_names.h"
#include "tests/support/log_capture.h"

namespace {

using zqtest::LogCapture;

TEST(RegisterNames, Labels) {
    const struct {
        uint32_t address;
        const char* label;
    } cases[] = {
        {0x00000000, " STOP_STREAM_VALUE(0X00000000) "},
        {0x00000001, " START_STREAM_VALUE(0X00000001) "},
        {0x00000002, " CTRL_CHANNEL_PRI(0X00000002) "},
        {0x00000088, " FIREWARE_VER_REQ(0X00000088) "},
        {0x00000670, " ZQ_INT_LINK_SPEED(0x00000670) "},
        {0x00000A00, " CTRL_REG_ADDR(0X00000A00) "},
        {0x00000D18, " GVSP_RECV_IP_REG(0X00000D18) "},
        {0x10000000, " START_STREAM_REG(0X10000000) "},
        {0x10000074, "ZQ_BOOL_ENABLE_MULTI_MACHINE(0x10000074) "},  // no leading blank
        {0x10000088, "ZQ_INT_CALCULATE_UP(0x10000088)"},            // no blank at all
        {0x100000A0, "ZQ_INT_3D_AUTO_EXPOSURE_MIN(0x100000A0)"},
        {0x100000E8, "ZQ_INT_3D_FREQ_MODE(0x100000E8)"},
        {0x10002034, " TOF_SENSOR_TEMPERATURE_REG(0X10002034) "},
        {0x10002038, " TEMPERATURE_REG(0X10002038) "},
        {0x10002230, "ZQ_FLOAT_TOF2_TEMPERATURE(0x10002230) "},
        {0x100030CC, "ZQ_BOOL_ENABLE_DTOF_STREAM(0x100030CC) "},
        {0x1000703C, "ZQ_INI_RELOC_DEBUG_MODE(0x1000703C) "},
        {0x10007048, "privilege_reg(0x10007048) "},
        {0x1002D5F0, "app_set_cmd_addr(0x1002d5f0) "},
        {0x10030000, " DEBUG_SYNC_TIME_ADDR(0X10030000) "},
        {0x1005C000, " USER_DATA_ADDR(0X1000C000) "},  // the text names another address
        {0x1007C000, "ZQ_STRING_CUSTOM_ID(0x1007C000)"},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        EXPECT_STREQ(FQAPI::DeviceGige::get_regname(c.address), c.label) << std::hex << c.address;
    }
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

// Every label ends in its own address in parentheses (but the one above),
// and no address outside the map has one.
TEST(RegisterNames, EveryLabelNamesItsAddress) {
    int labelled = 0;
    for (uint64_t address = 0; address <= 0x1007C000; address += 4) {
        if (address == 0x1000 * 2) {
            address = 0x10000000;  // nothing between the bootstrap block and the device registers
        }
        const char* label = FQAPI::FindGigeRegisterLabel(static_cast<uint32_t>(address));
        if (label == nullptr) {
            continue;
        }
        ++labelled;
        char hex[12];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(address == 0x1005C000 ? 0x1000C000 : address));
        std::string upper = label;
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_NE(upper.find(std::string("(0X") + hex + ")"), std::string::npos) << label;
    }
    // 0, 1 and 2 and the 193 registers on multiples of 4.
    EXPECT_EQ(labelled + 2, static_cast<int>(FQAPI::kGigeRegisterLabels));
    EXPECT_NE(FQAPI::FindGigeRegisterLabel(1), nullptr);
    EXPECT_NE(FQAPI::FindGigeRegisterLabel(2), nullptr);
}

TEST(RegisterNames, UnknownAddressGivesDecimalAndWarns) {
    LogCapture capture;
    const struct {
        uint32_t address;
        const char* text;
    } cases[] = {
        {0x12345678, "305419896"},
        {0x1000C000, "268484608"},  // the address the 0x1005C000 label names has none
        {0x1002B1B8, "268612024"},  // read in one datagram, yet unlabelled
        {0xFFFFFFFF, "4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FQAPI::DeviceGige::get_regname(c.address), c.text);
        EXPECT_EQ(capture.Count(el::Level::Warning,
                                std::string(" not found this regaddr, maybe is user custom addr, regaddr:") + c.text),
                  1)
            << capture.Dump();
    }
    // Every time it is asked.
    FQAPI::DeviceGige::get_regname(cases[0].address);
    EXPECT_EQ(capture.Count(el::Level::Warning, "regaddr:305419896"), 2);
}

// The decimal text is each thread's own: threads asking at once each keep
// theirs until their own next call.
TEST(RegisterNames, DecimalTextIsPerThread) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const uint32_t address = 0x20000000u + static_cast<uint32_t>(t);
            const std::string expected = std::to_string(address);
            for (int i = 0; i < 50; ++i) {
                const char* text = FQAPI::DeviceGige::get_regname(address);
                std::this_thread::yield();
                if (expected != text) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
