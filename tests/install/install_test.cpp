// The SDK as an application developer gets it: this build installed into a
// fresh prefix (`cmake --install --strip`), the sample built against it as a
// project of one's own, once through find_package and once through
// pkg-config, and run: its version outside any namespace (it then sends
// nothing), its device list inside network namespaces where the installed
// emulator plays three cameras.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVersionLine = "ZqCameraApi 2.4.25,20240710";

std::string Here() { return fs::current_path().string(); }

// The library writes its default log under $HOME: keep it in the test's folder.
std::map<std::string, std::string> ChildEnv() { return {{"HOME", Here()}}; }

// Runs argv with its output in `log`; true when it exited with 0, else a
// test failure that shows the output.
bool RunOk(const std::vector<std::string>& argv, const std::string& log,
           std::map<std::string, std::string> env = ChildEnv()) {
    const zqtest::ChildResult result = zqtest::RunChild(argv, env, log, 240000);
    if (result.exited && result.exit_code == 0) {
        return true;
    }
    std::string command;
    for (const auto& word : argv) {
        command += word + " ";
    }
    ADD_FAILURE() << command << "ended with " << (result.exited ? result.exit_code : -1)
                  << (result.timed_out ? " (time-out)" : "") << ":\n"
                  << zqtest::ReadFile(log);
    return false;
}

// The sanitizer of this build: an application built against a sanitized
// library is built with the same sanitizer, so its runtime comes first.
std::vector<std::string> SanitizeFlags() {
    const char* sanitize = std::getenv("ZQ_TEST_SANITIZE");
    if (sanitize == nullptr || sanitize[0] == '\0') {
        return {};
    }
    return {std::string("-fsanitize=") + sanitize};
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Installs this build into `prefix`, stripped.
bool Install(const std::string& prefix) {
    return RunOk({ZQ_TEST_CMAKE, "--install", ZQ_TEST_BUILD_DIR, "--prefix", prefix, "--strip"}, "install.log");
}

std::string ReadElf(const std::string& option, const std::string& file) {
    const std::string log = "readelf" + option + ".log";
    RunOk({ZQ_TEST_READELF, option, "-W", file}, log);
    return zqtest::ReadFile(log);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until `path` holds a line equal to `line`, up to `limit`.
bool WaitForLine(const std::string& path, const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Contains("\n" + zqtest::ReadFile(path), "\n" + line + "\n")) {
            return true;
        }
        poll(nullptr, 0, 20);
    }
    return false;
}

// The sample's "cloud.ply": a PLY file with the point count the sample
// printed, one white point of three numbers per line after the header, each
// on the wall 1500 mm away that the camera sees (it processes its depth
// itself), one per pixel.
void ExpectSavedCloud(const std::string& out) {
    const std::string said = "point cloud of the last frame (";
    const size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    const long printed = std::strtol(out.c_str() + at + said.size(), nullptr, 10);
    EXPECT_EQ(printed, 640 * 480) << "every pixel sees the wall";
    std::ifstream file("cloud.ply");
    std::string line;
    std::vector<std::string> header;
    while (std::getline(file, line) && line != "end_header") {
        header.push_back(line);
    }
    const std::vector<std::string> expected_header = {"ply",
                                                      "format ascii 1.0",
                                                      "comment PCL generated",
                                                      "element vertex " + std::to_string(printed),
                                                      "property float x",
                                                      "property float y",
                                                      "property float z",
                                                      "property uchar red",
                                                      "property uchar green",
                                                      "property uchar blue"};
    EXPECT_EQ(header, expected_header);
    long points = 0;
    while (std::getline(file, line)) {
        float x = 0, y = 0, z = 0;
        int r = 0, g = 0, b = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%f %f %f %d %d %d%c", &x, &y, &z, &r, &g, &b, &rest) != 6 || z != 1500.0f ||
            r != 255 || g != 255 || b != 255) {
            ADD_FAILURE() << "point line " << points << ": " << line;
            break;
        }
        ++points;
    }
    EXPECT_EQ(points, printed);
}

// Runs `sample` (version first, then the device list, the open and the close
// of the GVCP camera) on the library side of a network lab whose camera side
// runs the installed emulator with the demo's three cameras.
void ListEmulatedCameras(const std::string& prefix, const std::string& sample) {
    ASSERT_TRUE(RunOk({sample, "--version"}, "version.log"));
    // The library's load writes its banner lines first (to the console until FqSetInfoOutput).
    EXPECT_TRUE(Contains(zqtest::ReadFile("version.log"), "\n" + kVersionLine + "\n"))
        << zqtest::ReadFile("version.log");

    zqtest::RunInNetLab([&](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& cameras = lab.AddCamera("10.92.0.1/24", "10.92.0.10/24", &link);
        ASSERT_GE(link.index, 0);
        ASSERT_TRUE(cameras.MustRun({"ip", "addr", "add", "10.92.0.11/24", "dev", link.peer_if}));
        ASSERT_TRUE(cameras.MustRun({"ip", "addr", "add", "10.92.0.12/24", "dev", link.peer_if}));
        zqtest::NetnsProcess emulator =
            cameras.Spawn({"sh", "-c", "exec \"$0\" \"$@\" >emulator.log 2>&1", prefix + "/bin/zq_camera_emulator",
                           "gvcp:10.92.0.10,id=ZQ01AB0000000010,profile=1005,wall=640x480@1500",
                           "ff:10.92.0.11,ffid=00003501000a0011",
                           "second:10.92.0.12,id=TR000000012"});
        ASSERT_TRUE(WaitForLine("emulator.log", "ready", 30s)) << zqtest::ReadFile("emulator.log");
        // In a namespace made for it the emulator answers broadcasts and says nothing about them.
        EXPECT_FALSE(Contains(zqtest::ReadFile("emulator.log"), "broadcasts")) << zqtest::ReadFile("emulator.log");

        fs::remove("cloud.ply");
        ASSERT_TRUE(RunOk({sample}, "sample.log"));
        const std::string out = zqtest::ReadFile("sample.log");
        EXPECT_TRUE(Contains(out, kVersionLine + "\n")) << out;
        EXPECT_TRUE(Contains(out, "\n3 devices found\n")) << out;
        // The list as the README shows it: sorted by handle, camera ids as
        // the public record holds them.
        const char* expected[] = {
            "handle 17 (0x11), type 1002",
            "camera id     000035010011",
            "tag           camera_K6_10.92.0.11_3956",
            "type 1005",
            "camera id     ZQ01AB000010",
            "tag           camera_K7_10.92.0.10_3956",
            "type 5001",
            "camera id     TR000000012",
            "tag           camera_TR_10.92.0.12_8088",
            // The first GigE camera it can open (the K6 is refused): opened and closed.
            "opened [1], handle ",
            "    type          1005\n",
            "    firmware      1.0.3.1_230701\n",
            "    algorithm     1.2.11\n",
            // It streams for a few seconds: depth frames arrive.
            "    3D size       ",
            "streaming for 3 s\n",
            "    depth         ",
            " frames received, ",
            "stopped\n",
            "last depth image (640 x 480, 16-bit PGM) written to depth.pgm\n",
            "point cloud of the last frame (",
            " points, PLY) written to cloud.ply\n",
            "closed [1]\n",
            // The second-family device opened and one frame fetched.
            "frame of [2] camera_TR_10.92.0.12_8088 (firmware 1.2.0), state 0\n",
            "    depth         640 x 480 x 1, type 5\n",
            "    amplitude     640 x 480 x 1, type 0\n",
            "    colour        1280 x 720 x 3, type 0\n",
        };
        for (const char* line : expected) {
            EXPECT_TRUE(Contains(out, line)) << "missing \"" << line << "\" in:\n" << out;
        }
        ExpectSavedCloud(out);
        EXPECT_EQ(emulator.Stop(), 0);
    });
}

TEST(Install, LaysOutTheSdkUnderThePrefix) {
    const std::string prefix = Here() + "/sdk";
    ASSERT_TRUE(Install(prefix));

    EXPECT_EQ(zqtest::ReadFile(prefix + "/include/zq_camera_api.h"),
              zqtest::ReadFile(std::string(ZQ_TEST_SOURCE_DIR) + "/include/zq_camera_api.h"));
    // The usual chain of names; the processing library keeps the bare name
    // the loader opens, beside the API library.
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libZqCameraApi.so"), "libZqCameraApi.so.2");
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libZqCameraApi.so.2"), "libZqCameraApi.so.2.4.25");
    const std::string library = prefix + "/lib/libZqCameraApi.so.2.4.25";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(library)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prefix + "/lib/libZqDataProcess.so")));
    for (const char* program : {"zq_camera_emulator", "zq_sample"}) {
        EXPECT_EQ(access((prefix + "/bin/" + program).c_str(), X_OK), 0) << program;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/ZqCameraApi/samples/CMakeLists.txt"));

    const std::string dynamic = ReadElf("-d", library);
    EXPECT_TRUE(Contains(dynamic, "Library soname: [libZqCameraApi.so.2]")) << dynamic;
    EXPECT_TRUE(Contains(dynamic, "Library runpath: [$ORIGIN]")) << dynamic;
    const std::string sample = ReadElf("-d", prefix + "/bin/zq_sample");
    EXPECT_TRUE(Contains(sample, "Shared library: [libZqCameraApi.so.2]")) << sample;
    EXPECT_TRUE(Contains(sample, "Library runpath: [$ORIGIN/../lib]")) << sample;

    // --strip leaves no debug information, and every export.
    for (const std::string& file : {library, prefix + "/lib/libZqDataProcess.so", prefix + "/bin/zq_sample",
                                    prefix + "/bin/zq_camera_emulator"}) {
        EXPECT_FALSE(Contains(ReadElf("-S", file), ".debug_")) << file;
    }
    EXPECT_TRUE(RunOk({std::string(ZQ_TEST_SOURCE_DIR) + "/tests/manager/check_exports.sh", library,
                       std::string(ZQ_TEST_SOURCE_DIR) + "/tests/manager/expected_exports.txt"},
                      "exports.log"));

    // The package files: the version, nothing the library links, no path of
    // this machine's trees (the prefix may be moved).
    const std::string package = prefix + "/lib/cmake/ZqCameraApi/";
    const std::string pc = zqtest::ReadFile(prefix + "/lib/pkgconfig/ZqCameraApi.pc");
    EXPECT_TRUE(Contains(pc, "\nVersion: 2.4.25\n")) << pc;
    EXPECT_TRUE(Contains(pc, "\nLibs: -L${libdir} -lZqCameraApi\n")) << pc;
    EXPECT_FALSE(Contains(pc, "Requires")) << pc;
    EXPECT_TRUE(Contains(zqtest::ReadFile(package + "ZqCameraApiConfigVersion.cmake"), "\"2.4.25\""));
    std::string package_text = pc;
    for (const auto& entry : fs::directory_iterator(package)) {
        package_text += zqtest::ReadFile(entry.path().string());
    }
    EXPECT_FALSE(Contains(package_text, "INTERFACE_LINK_LIBRARIES")) << "a link dependency leaks into the package";
    EXPECT_FALSE(Contains(package_text, ZQ_TEST_SOURCE_DIR));
    EXPECT_FALSE(Contains(package_text, ZQ_TEST_BUILD_DIR));
}

TEST(Install, SampleBuiltThroughFindPackageListsTheEmulatedCameras) {
    const std::string prefix = Here() + "/sdk";
    ASSERT_TRUE(Install(prefix));
    const std::string flags = Joined(SanitizeFlags());
    ASSERT_TRUE(RunOk({ZQ_TEST_CMAKE, "-S", std::string(ZQ_TEST_SOURCE_DIR) + "/samples", "-B", "sample-build",
                       "-DCMAKE_PREFIX_PATH=" + prefix, std::string("-DCMAKE_CXX_COMPILER=") + ZQ_TEST_CXX,
                       "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags},
                      "configure.log"));
    // The sample found the installed package, not this build's tree.
    EXPECT_TRUE(Contains(zqtest::ReadFile("sample-build/CMakeCache.txt"),
                         "ZqCameraApi_DIR:PATH=" + prefix + "/lib/cmake/ZqCameraApi"));
    ASSERT_TRUE(RunOk({ZQ_TEST_CMAKE, "--build", "sample-build"}, "build.log"));
    ListEmulatedCameras(prefix, Here() + "/sample-build/zq_sample");
}

TEST(Install, SampleBuiltThroughPkgConfigListsTheEmulatedCameras) {
    const std::string prefix = Here() + "/sdk";
    ASSERT_TRUE(Install(prefix));
    std::map<std::string, std::string> env = ChildEnv();
    env["PKG_CONFIG_PATH"] = prefix + "/lib/pkgconfig";
    ASSERT_TRUE(RunOk({ZQ_TEST_PKG_CONFIG, "--modversion", "ZqCameraApi"}, "modversion.log", env));
    EXPECT_EQ(zqtest::ReadFile("modversion.log"), "2.4.25\n");
    ASSERT_TRUE(RunOk({ZQ_TEST_PKG_CONFIG, "--cflags", "--libs", "ZqCameraApi"}, "flags.log", env));
    ASSERT_TRUE(RunOk({ZQ_TEST_PKG_CONFIG, "--variable=libdir", "ZqCameraApi"}, "libdir.log", env));
    std::string flags = zqtest::ReadFile("flags.log");
    std::string libdir = zqtest::ReadFile("libdir.log");
    flags.erase(flags.find_last_not_of(" \n") + 1);
    libdir.erase(libdir.find_last_not_of(" \n") + 1);
    EXPECT_EQ(fs::canonical(libdir), fs::canonical(prefix + "/lib"));

    // As a makefile would: the compiler, the sample, the flags pkg-config gives.
    const std::string sanitize = Joined(SanitizeFlags());
    ASSERT_TRUE(RunOk({"/bin/sh", "-c",
                       std::string(ZQ_TEST_CXX) + " " + sanitize + " -o zq_sample " + ZQ_TEST_SOURCE_DIR +
                           "/samples/zq_sample.cpp " + flags + " -Wl,-rpath," + libdir},
                      "build.log"));
    // The header also serves a C program.
    {
        std::ofstream c("version.c");
        c << "#include <stdio.h>\n#include \"zq_camera_api.h\"\n"
             "int main(void) { printf(\"%s\\n\", FqGetApiVersion()); return 0; }\n";
    }
    ASSERT_TRUE(RunOk({"/bin/sh", "-c",
                       std::string(ZQ_TEST_CC) + " " + sanitize +
                           " -std=c11 -Wall -Wextra -Werror -o version_c version.c " + flags + " -Wl,-rpath," + libdir},
                      "build_c.log"));
    ASSERT_TRUE(RunOk({Here() + "/version_c"}, "version_c.log"));
    EXPECT_TRUE(Contains(zqtest::ReadFile("version_c.log"), "2.4.25,20240710\n"));
    ListEmulatedCameras(prefix, Here() + "/zq_sample");
}

TEST(Install, InstalledSampleListsTheEmulatedCameras) {
    const std::string prefix = Here() + "/sdk";
    ASSERT_TRUE(Install(prefix));
    ListEmulatedCameras(prefix, prefix + "/bin/zq_sample");
}

}  // namespace
