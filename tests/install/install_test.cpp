// The SDK as an application developer gets it: this build installed into a
// fresh prefix (`cmake --install --strip`), the sample built against it as a
// project of one's own, once through find_package and once through
// pkg-config, and run: its version outside any namespace (it then sends
// nothing), its device list inside network namespaces where the installed
// emulator plays the demo's three cameras, its files of the scene the GVCP
// camera sees, and its output against the README's example.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/read_file.h"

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

// The scene the demo's GVCP camera sees (the emulator's scene=640x480@1500,
// as its help gives it), in the camera's coordinates in millimetres: a wall
// at z 1500 with a dark patch that returns no light; a box against it, x
// -450..-150, y -150..250, its front at z 1000; a sphere of radius 200
// around (300, 0, 1100).
constexpr float kWall = 1500;
constexpr float kBoxFront = 1000;
constexpr float kBoxX0 = -450, kBoxX1 = -150, kBoxY0 = -150, kBoxY1 = 250;
constexpr float kSphereX = 300, kSphereY = 0, kSphereZ = 1100, kSphereRadius = 200;
constexpr float kDarkX0 = 250, kDarkX1 = 550, kDarkY0 = -550, kDarkY1 = -350;
constexpr int kNearest = 900;  // the sphere's front

// The sample's "cloud.ply": a PLY file with the point count the sample
// printed, one white point of three numbers per line after the header, each
// on one of the scene's surfaces (the camera processes its depth itself),
// every object seen, nothing from the dark patch.
void ExpectSceneCloud(const std::string& out) {
    const std::string said = "point cloud of the last frame (";
    const size_t at = out.find(said);
    ASSERT_NE(at, std::string::npos) << out;
    const long printed = std::strtol(out.c_str() + at + said.size(), nullptr, 10);
    EXPECT_GT(printed, 640 * 480 * 9 / 10) << "every pixel but those of the dark patch";
    EXPECT_LT(printed, 640 * 480);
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
    // Depth comes in whole millimetres: a point off a flat face by less than
    // a millimetre, off the sphere by less than two, is on it.
    auto within = [](float value, float low, float high) { return value >= low - 1 && value <= high + 1; };
    long points = 0, wall = 0, box_front = 0, box_side = 0, sphere = 0;
    while (std::getline(file, line)) {
        float x = 0, y = 0, z = 0;
        int r = 0, g = 0, b = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%f %f %f %d %d %d%c", &x, &y, &z, &r, &g, &b, &rest) != 6 || r != 255 ||
            g != 255 || b != 255) {
            ADD_FAILURE() << "point line " << points << ": " << line;
            break;
        }
        ++points;
        const float dx = x - kSphereX, dy = y - kSphereY, dz = z - kSphereZ;
        if (z == kWall && !(within(x, kDarkX0 + 2, kDarkX1 - 2) && within(y, kDarkY0 + 2, kDarkY1 - 2))) {
            ++wall;
        } else if (z == kBoxFront && within(x, kBoxX0, kBoxX1) && within(y, kBoxY0, kBoxY1)) {
            ++box_front;
        } else if (within(x, kBoxX1, kBoxX1) && within(y, kBoxY0, kBoxY1) && z > kBoxFront && z < kWall) {
            ++box_side;
        } else if (std::fabs(std::sqrt(dx * dx + dy * dy + dz * dz) - kSphereRadius) < 2) {
            ++sphere;
        } else if (points - wall - box_front - box_side - sphere < 10) {
            ADD_FAILURE() << "point line " << points << " is on no surface of the scene: " << line;
        }
    }
    EXPECT_EQ(points, printed);
    EXPECT_EQ(wall + box_front + box_side + sphere, points);
    // What of each object the lens sees (about 236000, 31000, 4500 and 29000 points).
    EXPECT_GT(wall, 200000);
    EXPECT_GT(box_front, 25000);
    EXPECT_GT(box_side, 3000);
    EXPECT_GT(sphere, 20000);
}

// The sample's "depth_preview.ppm" beside "depth.pgm", the data it shows:
// the same size, no depth black, the nearest depth red, the farthest blue,
// the box's front a sixth of the way from red to yellow to blue.
void ExpectDepthPreview(const std::string& out) {
    const std::string said = "its preview (8-bit PPM: " + std::to_string(kNearest) +
                             " mm red to 1500 mm blue, no depth black) written to depth_preview.ppm\n";
    EXPECT_TRUE(Contains(out, said)) << out;
    const std::string pgm = zqtest::ReadFile("depth.pgm");
    const std::string ppm = zqtest::ReadFile("depth_preview.ppm");
    const std::string pgm_head = "P5\n640 480\n65535\n";
    const std::string ppm_head = "P6\n640 480\n255\n";
    ASSERT_EQ(pgm.size(), pgm_head.size() + 640 * 480 * 2);
    ASSERT_EQ(ppm.size(), ppm_head.size() + 640 * 480 * 3);
    EXPECT_EQ(pgm.substr(0, pgm_head.size()), pgm_head);
    EXPECT_EQ(ppm.substr(0, ppm_head.size()), ppm_head);
    std::map<int, std::map<std::string, long>> colours;  // of depth 0, 900, 1000 and 1500
    for (size_t i = 0; i < 640 * 480; ++i) {
        const auto* sample = reinterpret_cast<const unsigned char*>(pgm.data() + pgm_head.size() + 2 * i);
        const int depth = sample[0] << 8 | sample[1];
        if (depth == 0 || depth == kNearest || depth == 1000 || depth == 1500) {
            const auto* rgb = reinterpret_cast<const unsigned char*>(ppm.data() + ppm_head.size() + 3 * i);
            colours[depth][std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2])]++;
        }
    }
    ASSERT_EQ(colours.size(), 4u) << "the scene has no depth, the sphere's front, the box's front and the wall";
    const std::map<int, std::string> expected = {
        {0, "0,0,0"}, {kNearest, "255,0,0"}, {1000, "255,170,0"}, {1500, "0,0,255"}};
    for (const auto& [depth, colour] : expected) {
        EXPECT_EQ(colours[depth].size(), 1u) << "depth " << depth;
        EXPECT_EQ(colours[depth].begin()->first, colour) << "depth " << depth;
    }
}

// A line of the demo's output with what varies from run to run masked: the
// library's times, the namespace's number, the frame counts and rates (and
// trailing blanks, which the README does not keep).
std::string Masked(std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}");
    static const std::regex space("zqd[0-9]+-");
    static const std::regex number("[0-9]+(\\.[0-9]+)?");
    std::string masked = std::regex_replace(line, time, "<time>");
    masked = std::regex_replace(masked, space, "zqd<n>-");
    if (Contains(masked, " frames received, ")) {
        masked = std::regex_replace(masked, number, "<n>");
    }
    return masked;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The README's example of what scripts/run-demo prints is its header line,
// the emulator's camera lines, a blank line, the sample's output and the
// lines naming the files it keeps: every line but what varies is the one the
// same cameras on the same addresses give here.
void ExpectReadmeExample(const std::string& emulator_log, const std::string& out) {
    const std::vector<std::string> readme = Lines(zqtest::ReadFile(std::string(ZQ_TEST_SOURCE_DIR) + "/README.md"));
    auto begin = std::find(readme.begin(), readme.end(), "```text");
    while (begin != readme.end() && (begin + 1 == readme.end() || !Contains(begin[1], "emulated cameras"))) {
        begin = std::find(begin + 1, readme.end(), "```text");
    }
    ASSERT_NE(begin, readme.end()) << "no example of the demo's output in README.md";
    const std::vector<std::string> example(begin + 1, std::find(begin + 1, readme.end(), "```"));

    std::vector<std::string> expected = {"emulated cameras (namespace zqd<n>-cam):"};
    for (const std::string& line : Lines(emulator_log)) {
        if (line.rfind("camera ", 0) == 0) {
            expected.push_back("  " + line.substr(7));
        }
    }
    expected.push_back("");
    for (const std::string& line : Lines(out)) {
        expected.push_back(Masked(line));
    }
    ASSERT_GT(example.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Masked(example[i]), expected[i]) << "README.md, line " << i + 1 << " of the example";
    }
    for (size_t i = expected.size(); i < example.size(); ++i) {
        EXPECT_TRUE(Contains(example[i], " is in build/demo/")) << example[i];
    }
}

// Runs `sample` (version first, then the device list, the open and the close
// of the GVCP camera) on the library side of a network lab whose camera side
// runs the installed emulator with the demo's three cameras on the demo's
// addresses.
void ListEmulatedCameras(const std::string& prefix, const std::string& sample) {
    ASSERT_TRUE(RunOk({sample, "--version"}, "version.log"));
    // The library's load writes its banner lines first (to the console until FqSetInfoOutput).
    EXPECT_TRUE(Contains(zqtest::ReadFile("version.log"), "\n" + kVersionLine + "\n"))
        << zqtest::ReadFile("version.log");

    zqtest::RunInNetLab([&](zqtest::NetLab& lab) {
        zqtest::NetLink link;
        zqtest::Netns& cameras = lab.AddCamera("10.90.0.1/24", "10.90.0.10/24", &link);
        ASSERT_GE(link.index, 0);
        ASSERT_TRUE(cameras.MustRun({"ip", "addr", "add", "10.90.0.11/24", "dev", link.peer_if}));
        ASSERT_TRUE(cameras.MustRun({"ip", "addr", "add", "10.90.0.12/24", "dev", link.peer_if}));
        // The GVCP camera has no profile key: the default one makes it complete.
        zqtest::NetnsProcess emulator =
            cameras.Spawn({"sh", "-c", "exec \"$0\" \"$@\" >emulator.log 2>&1", prefix + "/bin/zq_camera_emulator",
                           "gvcp:10.90.0.10,id=ZQ01AB0000000010,scene=640x480@1500",
                           "ff:10.90.0.11,ffid=00003501000a0011", "second:10.90.0.12,id=TR000000012"});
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
            "tag           camera_K6_10.90.0.11_3956",
            "type 1005",
            "camera id     ZQ01AB000010",
            "tag           camera_K7_10.90.0.10_3956",
            "type 5001",
            "camera id     TR000000012",
            "tag           camera_TR_10.90.0.12_8088",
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
            // The second-family device opened, one frame fetched, frames through the callback.
            "frame of [2] camera_TR_10.90.0.12_8088 (firmware 1.2.0), state 0\n",
            "    depth         640 x 480 x 1, type 5\n",
            "    amplitude     640 x 480 x 1, type 0\n",
            "    colour        1280 x 720 x 3, type 0\n",
            "trigger mode 0, frames through the callback for 2 s\n",
            "closed [2]\n",
        };
        for (const char* line : expected) {
            EXPECT_TRUE(Contains(out, line)) << "missing \"" << line << "\" in:\n" << out;
        }
        for (const char* part : {"depth", "amplitude", "colour"}) {
            const std::regex streamed(std::string("\n    ") + part + " +[1-9][0-9]* frames received, [0-9.]+ fps\n");
            EXPECT_TRUE(std::regex_search(out, streamed)) << part << " through the callback:\n" << out;
        }
        ExpectSceneCloud(out);
        ExpectDepthPreview(out);
        ExpectReadmeExample(zqtest::ReadFile("emulator.log"), out);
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
