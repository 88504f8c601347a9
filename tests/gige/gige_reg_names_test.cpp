// The register labels: texts exactly as the camera's map writes them (blanks
// included), the odd one out at 0x1005C000, and the decimal text with its
// warning for an address the map does not know.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/device_gige.h"
#include "api/gige/gige_reg_names.h"
#include "tests/gige/gige_camera.h"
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
        const FQAPI::RegisterName name = FQAPI::DeviceGige::get_regname(c.address);
        EXPECT_STREQ(name.text(), c.label) << std::hex << c.address;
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

// The camera map's own count, whatever the table's rows.
TEST(RegisterNames, TheMapLabels196Addresses) { EXPECT_EQ(FQAPI::kGigeRegisterLabels, 196u); }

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
        const FQAPI::RegisterName name = FQAPI::DeviceGige::get_regname(c.address);
        EXPECT_STREQ(name.text(), c.text);
        EXPECT_EQ(capture.Count(el::Level::Warning,
                                std::string(" not found this regaddr, maybe is user custom addr, regaddr:") + c.text),
                  1)
            << capture.Dump();
    }
    // Every time it is asked.
    (void)FQAPI::DeviceGige::get_regname(cases[0].address);
    EXPECT_EQ(capture.Count(el::Level::Warning, "regaddr:305419896"), 2);
}

// The decimal text is each caller's own: threads asking at once each keep
// theirs while they hold it.
TEST(RegisterNames, DecimalTextIsPerThread) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const uint32_t address = 0x20000000u + static_cast<uint32_t>(t);
            const std::string expected = std::to_string(address);
            for (int i = 0; i < 50; ++i) {
                const FQAPI::RegisterName name = FQAPI::DeviceGige::get_regname(address);
                std::this_thread::yield();
                if (expected != name.text()) {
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

// The failing paths that name an unknown address or feature id: the lookup's
// Warning is a line of its own, before the Error line, which comes out whole.
TEST(RegisterNames, UnknownNamesInFailingPathsGiveWholeLines) {
    gigetest::ProfileCamera camera(zqemu::Profile::kGeneric);
    auto device = camera.Open();
    constexpr uint32_t kUnknown = 0x12345678;
    constexpr const char* kDecimal = "305419896";
    const std::string kRegisterWarning =
        std::string(" not found this regaddr, maybe is user custom addr, regaddr:") + kDecimal;
    const std::string kFeatureWarning = "Not found this cmd:2999";
    camera.AddFault(gigetest::kReadReg, kUnknown, zqemu::ControlFaultKind::kStatus, 0x8006, 1000);
    const struct {
        const char* name;
        std::function<void()> act;
        std::string warning;
        std::string error;
    } cases[] = {
        {"refused read",
         [&] {
             unsigned int v = 0;
             (void)device->get_reg<unsigned int>(kUnknown, v, 400);
         },
         kRegisterWarning, std::string(" reg_addr:") + kDecimal},
        {"read while reconnecting",
         [&] {
             device->set_reconnecting(true);
             uint32_t v = 0;
             for (int i = 0; i < 100; ++i) {  // written every 100th time
                 (void)device->operate_register(kUnknown, v, true);
             }
             device->set_reconnecting(false);
         },
         kRegisterWarning, std::string(" is reconnecting when reg_addr:") + kDecimal},
        {"unknown feature write", [&] { (void)device->enabled_capability(2999, 1u); }, kFeatureWarning,
         " enabled_capability failed, not find this type:Unknow cmd value:1"},
        {"unknown float", [&] { (void)device->get_float_value(2999); }, kFeatureWarning,
         " not support this cmd, get_float_value fialed! cmdtype:Unknow cmd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        c.act();
        const std::vector<zqtest::LogLine> lines = capture.Lines();
        int warning = -1;
        int error = -1;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& text = lines[i].text;
            if (lines[i].level == el::Level::Warning && text == c.warning && warning < 0) {
                warning = static_cast<int>(i);
            }
            if (lines[i].level == el::Level::Error && text.find(c.error) != std::string::npos) {
                error = static_cast<int>(i);
                // Whole: the tag first, the name last, nothing of the warning inside.
                EXPECT_EQ(text.rfind(device->device_info()->camera_tag, 0), 0u) << text;
                EXPECT_EQ(text.find("not found this"), std::string::npos) << text;
                EXPECT_EQ(text.find("Not found this"), std::string::npos) << text;
            }
        }
        EXPECT_GE(warning, 0) << capture.Dump();
        EXPECT_GT(error, warning) << capture.Dump();
    }
    device->close();
}

}  // namespace
