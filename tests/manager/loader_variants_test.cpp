// Each processing-library variant in a process of its own: the library beside
// the child program decides what the loader keeps, logs and answers; the
// library search of the environment and the current folder never do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/read_file.h"

namespace {

using zqtest::ReadFile;
using zqtest::RunChild;

struct Variant {
    const char* name;
    const char* folder;        // under the doubles folder: a copy of the child and the double
    const char* load_message;  // the whole load message
    bool kept;
};

bool Has(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

TEST(LoaderVariants, EachInItsOwnProcess) {
    const std::string prefix = "LibManager Load Library:libZqDataProcess.so";
    const std::vector<Variant> variants = {
        {"kept", "dp_kept", " Success. DataProcess version: 1.2.11", true},
        {"wrong version", "dp_wrong", " Success. DataProcess version: 2.0.0 not match 1.2", false},
        {"empty version", "dp_empty", " Success. DataProcess version:  not match 1.2", false},
        {"no GetLibVersion", "dp_noversion", " Success. load function GetLibVersion failed ", false},
        {"no library", "dp_none", " Failed.", false},
    };
    // A library planted in the current folder, and a library search that
    // names the current folder (the empty entry) and another double: neither
    // is ever loaded.
    std::filesystem::copy_file(std::string(ZQ_TEST_DOUBLES_DIR) + "/dp_kept/libZqDataProcess.so",
                               "libZqDataProcess.so");
    const std::string search = ":" + std::string(ZQ_TEST_DOUBLES_DIR) + "/dp_kept";
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string child = std::string(ZQ_TEST_DOUBLES_DIR) + "/" + v.folder + "/manager_child";
        const std::string log_folder = std::string("log_") + v.folder;
        const zqtest::ChildResult result =
            RunChild({child, "loader", log_folder}, {{"LD_LIBRARY_PATH", search}}, "child.out");
        ASSERT_TRUE(result.exited) << "signal " << result.signal << (result.timed_out ? " (timed out)" : "");
        EXPECT_EQ(result.exit_code, 0);
        const std::string out = ReadFile("child.out");
        // The load message goes to standard output with the default configuration.
        EXPECT_TRUE(Has(out, "WARNING [default] " + prefix + v.load_message + "\n")) << out;
        EXPECT_TRUE(Has(out, "WARNING [default] =========API_VERSION:2.4.25,20240710 on linux x86 cpu platform"))
            << out;
        EXPECT_TRUE(Has(out, std::string("loaded:") + (v.kept ? "1" : "0"))) << out;
        EXPECT_TRUE(Has(out, "gpu-before:0")) << out;
        // The double hands the GPU switch back; without a library it is false.
        EXPECT_TRUE(Has(out, std::string("gpu-after:") + (v.kept ? "1" : "0") + " set:0 get:0 setup:1")) << out;

        const std::string log = ReadFile(log_folder + "/zq_camera.log");
        EXPECT_TRUE(Has(log, "api version:2.4.25,20240710")) << log;
        EXPECT_EQ(Has(log, "DataProcess version:1.2.11"), v.kept) << log;
        // The folder text exactly as given, the clamped level, the console flag.
        EXPECT_EQ(Has(log, "double log path [" + log_folder + "] level 0 console 0 user null"), v.kept) << log;
        EXPECT_EQ(Has(log, "[I") && Has(log, "double says info"), v.kept) << log;
        EXPECT_EQ(Has(log, "[W") && Has(log, "double says warning"), v.kept) << log;
        EXPECT_EQ(Has(log, "[E") && Has(log, "double says error"), v.kept) << log;
        EXPECT_FALSE(Has(log, "double says level 3")) << log;
    }
}

}  // namespace
