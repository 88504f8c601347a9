// FQAPI::InterfaceGige::SaveXYZ against an emulated camera: the cloud of
// the current frame (a depth part delivered as the device layer delivers
// it) in each file type, the family's filter and point count, a frame
// without depth, the order of the checks with the exact line of each, what a
// refused name leaves on disk, failed opens and writes, one line per run of
// failures.  The writer's number texts and locale are proven in
// tests/common/point_cloud_files_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/camera_features.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

void NoFrame(FrameInfo*, void*) {}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A camera that calibrates depth itself (no processing library needed), its
// interface opened with a frame callback and per-part delivery.
class CloudCamera {
public:
    CloudCamera() : camera_(Profile::kGeneric) {
        zqtest::SetFeature(camera_.Model(), ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 1);
        camera_.Model().WriteRegister(0x10000090, 0);  // synchronised frames off
        EXPECT_EQ(OpenInterface(gige_, camera_), ZQ_SUCCESS);
        EXPECT_EQ(gige_.DepthOutputSize(), std::make_pair(kWidth, kHeight));
        EXPECT_TRUE(gige_.RegistCallback(&NoFrame, nullptr));
    }
    ~CloudCamera() { gige_.Close(); }

    InterfaceGige& gige() { return gige_; }
    ProfileCamera& camera() { return camera_; }

    // One depth part, the frame the cloud is made from.
    void Deliver(const std::vector<uint16_t>& depth, int width = kWidth, int height = kHeight) {
        DeliverDepthPart(gige_, depth, width, height);
    }

    // The cloud GetXYZ makes of the current frame.
    std::vector<float> Cloud() {
        float* points = nullptr;
        int width = 0;
        int height = 0;
        int count = 0;
        EXPECT_TRUE(gige_.GetXYZ(points, width, height, count, 0));
        EXPECT_EQ(width, kWidth);
        EXPECT_EQ(height, kHeight);
        return points != nullptr ? std::vector<float>(points, points + count) : std::vector<float>{};
    }

private:
    ProfileCamera camera_;
    InterfaceGige gige_;
};

// Depth on every 997th pixel (about 300 points spread over the image), none
// elsewhere.
std::vector<uint16_t> SparseDepth() {
    std::vector<uint16_t> depth(size_t(kWidth) * kHeight, 0);
    for (size_t i = 0; i < depth.size(); i += 997) {
        depth[i] = static_cast<uint16_t>(300 + i % 3700);
    }
    return depth;
}

size_t NonZero(const std::vector<uint16_t>& depth) {
    size_t n = 0;
    for (uint16_t d : depth) {
        n += d != 0 ? 1 : 0;
    }
    return n;
}

enum class Kind { kTxt, kPly, kPcd };

// The file a cloud must give, written out here: the points with Z >= 0.0001
// as "%g" writes them, after the type's header.
std::string Expected(Kind kind, const std::vector<float>& cloud) {
    std::string lines;
    size_t n = 0;
    char line[96];
    for (size_t i = 0; i + 2 < cloud.size(); i += 3) {
        if (!(cloud[i + 2] >= 0.0001f)) {
            continue;
        }
        ++n;
        std::snprintf(line, sizeof line, kind == Kind::kPly ? "%g %g %g 255 255 255\n" : "%g %g %g\n", double(cloud[i]),
                      double(cloud[i + 1]), double(cloud[i + 2]));
        lines += line;
    }
    const std::string count = std::to_string(n);
    switch (kind) {
        case Kind::kTxt:
            return lines;
        case Kind::kPly:
            return "ply\nformat ascii 1.0\ncomment PCL generated\nelement vertex " + count +
                   "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                   "property uchar green\nproperty uchar blue\nend_header\n" +
                   lines;
        case Kind::kPcd:
            return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
                   "TYPE F F F\nCOUNT 1 1 1\nWIDTH " +
                   count + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + count + "\nDATA ascii\n" + lines;
    }
    return {};
}

TEST(InterfaceGigeCloud, TheCurrentFrameInEachFileType) {
    el::Loggers::reconfigureAllLoggers(el::Level::Info, el::ConfigurationType::Enabled, "true");
    CloudCamera camera;
    InterfaceGige& gige = camera.gige();
    const std::vector<uint16_t> depth = SparseDepth();
    camera.Deliver(depth);
    const std::vector<float> cloud = camera.Cloud();
    ASSERT_EQ(cloud.size(), size_t(3) * kWidth * kHeight);
    const size_t points = NonZero(depth);
    ASSERT_GT(points, 250u);

    // An existing file is replaced whole.
    WriteFile("cloud.txt", std::string(100000, 'x'));
    const struct {
        const char* path;
        Kind kind;
        int datatype;
    } files[] = {
        {"cloud.txt", Kind::kTxt, 0}, {"cloud.ply", Kind::kPly, 0}, {"cloud.pcd", Kind::kPcd, 0},
        {"UPPER.TXT", Kind::kTxt, 0}, {"UPPER.PLY", Kind::kPly, 0}, {"Mixed.PcD", Kind::kPcd, 0},
        {"eight.ply", Kind::kPly, 8},  // datatype 8 is the same cloud
        {"a.b.pcd", Kind::kPcd, 0},    // the last '.' decides
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        LogCapture logs;
        ASSERT_EQ(gige.SaveXYZ(file.path, file.datatype), ZQ_SUCCESS);
        EXPECT_EQ(zqtest::ReadFile(file.path), Expected(file.kind, cloud));
        const std::string name = gige.DeviceName();
        EXPECT_TRUE(logs.Contains(el::Level::Info, name + " begin save xyz, file_name: " + file.path +
                                                       ", datatype:" + std::to_string(file.datatype)));
        EXPECT_TRUE(logs.Contains(el::Level::Info,
                                  name + " save xyz to " + file.path + ",points size:" + std::to_string(points)));
    }
    // N counts the points with depth, and the lines follow the buffer order.
    const std::string ply = zqtest::ReadFile("cloud.ply");
    EXPECT_NE(ply.find("element vertex " + std::to_string(points) + "\n"), std::string::npos);
    const std::string pcd = zqtest::ReadFile("cloud.pcd");
    EXPECT_NE(pcd.find("\nWIDTH " + std::to_string(points) + "\nHEIGHT 1\n"), std::string::npos);
    EXPECT_NE(pcd.find("\nPOINTS " + std::to_string(points) + "\n"), std::string::npos);
    char first[64];
    std::snprintf(first, sizeof first, "%g %g %g\n", double(cloud[0]), double(cloud[1]), double(depth[0]));
    EXPECT_EQ(zqtest::ReadFile("cloud.txt").compare(0, std::strlen(first), first), 0);
}

TEST(InterfaceGigeCloud, AFrameWithoutDepthStillWritesEachFile) {
    CloudCamera camera;
    InterfaceGige& gige = camera.gige();
    camera.Deliver(std::vector<uint16_t>(size_t(kWidth) * kHeight, 0));
    for (const auto& file : {std::make_pair("empty.txt", Kind::kTxt), std::make_pair("empty.ply", Kind::kPly),
                             std::make_pair("empty.pcd", Kind::kPcd)}) {
        ASSERT_EQ(gige.SaveXYZ(file.first, 0), ZQ_SUCCESS) << file.first;
        EXPECT_TRUE(Exists(file.first));
        EXPECT_EQ(zqtest::ReadFile(file.first), Expected(file.second, {})) << file.first;
    }
    EXPECT_EQ(zqtest::ReadFile("empty.txt"), "");
    EXPECT_NE(zqtest::ReadFile("empty.ply").find("\nelement vertex 0\n"), std::string::npos);
    EXPECT_NE(zqtest::ReadFile("empty.pcd").find("\nWIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\n"),
              std::string::npos);
}

// Each check with the states before it passed and every later one failing
// too, so each row shows which one comes first.  A successful save before
// each row arms the process-wide line again, so each row writes its line.
TEST(InterfaceGigeCloud, ChecksInTheirOrderWithTheirLines) {
    CloudCamera ready;
    ready.Deliver(SparseDepth());
    CloudCamera no_frame;
    InterfaceGige no_device;
    InterfaceGige& gige = ready.gige();
    ASSERT_EQ(::mkdir("folder.d", 0755), 0);
    WriteFile("scan.xyz", "an earlier scan\n");

    struct Row {
        const char* name;
        InterfaceGige* interface;
        std::function<void()> before;  // the state of the row
        std::string path;
        int datatype;
        ZQ_STATE result;
        const char* message;
        std::function<void()> after;  // what must hold on disk
    };
    const std::vector<uint16_t> short_depth(1000, 1500);
    const std::vector<Row> rows = {
        {"no device", &no_device, nullptr, "noname", 3, ZQ_E_INPUT_ILLEGAL, " device is NULL", nullptr},
        {"no frame", &no_frame.gige(), nullptr, "noname", 3, ZQ_E_FUNCTION_CALL_LOGIC_ERROR,
         " call ZQ_CMD_GET_NEW_FRAME before this function", nullptr},
        {"reconnecting", &gige, [&] { gige.reconnect_func(false, nullptr); }, "noname", 3, ZQ_E_RECONNECTING,
         " device is reconnecting", [&] { gige.reconnect_func(true, nullptr); }},
        {"datatype", &gige, nullptr, "noname", 3, ZQ_E_NOT_SUPPORT, " not support this datatype", nullptr},
        {"no '.'", &gige, nullptr, "noname", 0, ZQ_E_INPUT_ILLEGAL, " Error Filename ",
         [] { EXPECT_FALSE(Exists("noname")); }},
        {"another extension", &gige, nullptr, "scan.xyz", 0, ZQ_E_NOT_SUPPORT, " not support this filetype",
         [] { EXPECT_EQ(zqtest::ReadFile("scan.xyz"), "an earlier scan\n"); }},
        {"the '.' of a folder", &gige, nullptr, "folder.d/scan", 8, ZQ_E_NOT_SUPPORT, " not support this filetype",
         [] { EXPECT_FALSE(Exists("folder.d/scan")); }},
        {"no cloud", &gige, [&] { gige.PublishProcessedDepth(nullptr, 0, 0, 0); }, "cloud.ply", 0, ZQ_ERROR,
         " GetXYZ failed",
         [&] {
             EXPECT_FALSE(Exists("cloud.ply"));
             ready.Deliver(SparseDepth());
         }},
        {"a depth image shorter than its size", &gige,
         [&] {
             std::shared_ptr<uint16_t[]> image(new uint16_t[short_depth.size()]);
             std::copy(short_depth.begin(), short_depth.end(), image.get());
             gige.PublishProcessedDepth(image, short_depth.size(), kWidth, kHeight);
         },
         "cloud.pcd", 0, ZQ_ERROR, " GetXYZ failed",
         [&] {
             EXPECT_FALSE(Exists("cloud.pcd"));
             ready.Deliver(SparseDepth());
         }},
        {"no such folder", &gige, nullptr, "missing/cloud.ply", 0, ZQ_E_FILE_INVALID, " Open File Error", nullptr},
    };
    const std::string rearm = "rearm.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(gige.SaveXYZ(rearm, 0), ZQ_SUCCESS);
        if (row.before) {
            row.before();
        }
        const std::string last_error = row.interface->GetLastError();
        LogCapture logs;
        EXPECT_EQ(row.interface->SaveXYZ(row.path, row.datatype), row.result);
        const std::string line =
            "{" + std::to_string(row.result) + "} SaveXYZ " + row.interface->DeviceName() + row.message;
        EXPECT_EQ(logs.Count(el::Level::Error, "SaveXYZ"), 1) << logs.Dump();
        EXPECT_TRUE(logs.Contains(el::Level::Error, line)) << logs.Dump();
        EXPECT_EQ(row.interface->GetLastError(), last_error) << "the last-error text stays";
        if (row.after) {
            row.after();
        }
    }
    // A write that fails part-way (a file-size limit, as a full disk): -16,
    // never 0 with a part of the file.
    ASSERT_EQ(gige.SaveXYZ(rearm, 0), ZQ_SUCCESS);
    LogCapture logs;
    bool limited = false;
    const ZQ_STATE limited_save =
        zqtest::WithFileSizeLimit(100, limited, [&] { return gige.SaveXYZ("limited.ply", 0); });
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited_save, ZQ_E_FILE_INVALID);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-16} SaveXYZ " + gige.DeviceName() + " Write File Error errno 27"))
        << logs.Dump();
}

// The cloud handed out stays as it was made until the next frame: other
// reads of the same frame's cloud (another thread's, a save) hand out the
// same bytes without clearing or making them again, and a size change keeps
// the buffer a pointer may still be reading.
TEST(InterfaceGigeCloud, ACloudHandedOutStaysWholeUntilTheNextFrame) {
    CloudCamera camera;
    InterfaceGige& gige = camera.gige();
    camera.Deliver(SparseDepth());
    void* handed = nullptr;
    ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &handed), ZQ_SUCCESS);
    const float* points = static_cast<const float*>(handed);
    const std::vector<float> cloud(points, points + size_t(3) * kWidth * kHeight);
    const auto whole = [&] { return std::equal(cloud.begin(), cloud.end(), points); };

    // Reads of the same frame's cloud on another thread while this one reads it.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < 100; ++i) {
            void* again = nullptr;
            EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &again), ZQ_SUCCESS);
            EXPECT_EQ(again, handed);
            if (i % 25 == 0) {
                EXPECT_EQ(gige.SaveXYZ("same.ply", 0), ZQ_SUCCESS);
            }
        }
        done.store(true);
    });
    size_t torn = 0;
    for (int looks = 0; looks < 100000 && !done.load(); ++looks) {
        torn += whole() ? 0 : 1;
    }
    reader.join();
    EXPECT_EQ(torn, 0u) << "the cloud handed out was cleared or rewritten for the same frame";
    EXPECT_TRUE(whole());

    // A refresh that leaves the geometry as it was leaves the cloud handed
    // out as it is.
    ASSERT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    void* remade = nullptr;
    ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &remade), ZQ_SUCCESS);
    EXPECT_EQ(remade, handed);
    EXPECT_TRUE(whole());

    // A size change before the next frame: the pointer still reads the cloud.
    camera.camera().Model().WriteRegister(0x10002004, kWidth / 2);
    camera.camera().Model().WriteRegister(0x10002008, kHeight / 2);
    ASSERT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    ASSERT_EQ(gige.DepthOutputSize(), std::make_pair(kWidth / 2, kHeight / 2));
    EXPECT_TRUE(whole());
    // The frame of the old size gives no cloud of the new rays; the next
    // frame's cloud is of its own size.
    void* resized = nullptr;
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &resized), ZQ_ERROR);
    EXPECT_TRUE(whole());
    camera.Deliver(std::vector<uint16_t>(size_t(kWidth / 2) * (kHeight / 2), 1000), kWidth / 2, kHeight / 2);
    float* next = nullptr;
    int width = 0;
    int height = 0;
    int count = 0;
    ASSERT_TRUE(gige.GetXYZ(next, width, height, count, 0));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(kWidth / 2, kHeight / 2));
    EXPECT_EQ(count, 3 * (kWidth / 2) * (kHeight / 2));
    EXPECT_EQ(next[2], 1000.0f);

    // Back to the larger size, which also grows the receive buffers: the
    // small frame's cloud stays until the next frame, whatever is read.
    const std::vector<float> small(next, next + count);
    camera.camera().Model().WriteRegister(0x10002004, kWidth);
    camera.camera().Model().WriteRegister(0x10002008, kHeight);
    ASSERT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
    EXPECT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &resized), ZQ_ERROR);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), next));
}

// Feature writes that refresh the geometry while streaming, with a cloud
// read after each and no frame between: the cloud handed out before them
// still reads as it was.
TEST(InterfaceGigeCloud, ACloudHandedOutOutlivesRefreshesOfTheSameGeometry) {
    CloudCamera camera;
    InterfaceGige& gige = camera.gige();
    camera.Deliver(SparseDepth());
    void* handed = nullptr;
    ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &handed), ZQ_SUCCESS);
    const float* points = static_cast<const float*>(handed);
    const std::vector<float> cloud(points, points + size_t(3) * kWidth * kHeight);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(gige.UpdateParams(false, 0), ZQ_SUCCESS);
        void* again = nullptr;
        ASSERT_EQ(gige.GetPtrValue(ZQ_PTR_XYZ_DATA, &again), ZQ_SUCCESS);
        EXPECT_EQ(again, handed) << i;
        ASSERT_TRUE(std::equal(cloud.begin(), cloud.end(), points)) << i;
    }
    EXPECT_TRUE(std::equal(cloud.begin(), cloud.end(), points));
}

// A camera whose firmware reports no sizes in advance: its stream brings
// them, and the cloud follows the size each depth part brings.
TEST(InterfaceGigeCloud, WithoutPreReadSizesTheCloudFollowsTheStreamsSize) {
    ProfileCamera camera(Profile::kGeneric, [](zqemu::Identity& id) { id.firmware_version = "1.0.2.5_230320"; });
    zqtest::SetFeature(camera.Model(), ZQ_BOOL_ENABLE_TOF_DEPTH_CALIBE, 1);
    camera.Model().WriteRegister(0x10000090, 0);  // synchronised frames off
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    ASSERT_FALSE(gige.device()->get_dev_flags().image_size_preread);
    ASSERT_TRUE(gige.RegistCallback(&NoFrame, nullptr));
    for (const auto& size : {std::make_pair(64, 48), std::make_pair(32, 24), std::make_pair(64, 48)}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        std::vector<uint16_t> depth(size_t(size.first) * size.second);
        for (size_t i = 0; i < depth.size(); ++i) {
            depth[i] = static_cast<uint16_t>(1000 + i);
        }
        DeliverDepthPart(gige, depth, size.first, size.second);
        ASSERT_EQ(gige.DepthOutputSize(), size);
        float* points = nullptr;
        int width = 0;
        int height = 0;
        int count = 0;
        ASSERT_TRUE(gige.GetXYZ(points, width, height, count, 0));
        EXPECT_EQ(std::make_pair(width, height), size);
        EXPECT_EQ(count, 3 * size.first * size.second);
        ASSERT_NE(points, nullptr);
        for (size_t i = 0; i < depth.size(); i += 97) {
            EXPECT_GT(points[3 * i + 2], 0.0f) << i;
        }
        EXPECT_EQ(gige.SaveXYZ("cloud.txt", 0), ZQ_SUCCESS);
    }
    gige.Close();
}

TEST(InterfaceGigeCloud, ARunOfFailuresIsLoggedOnce) {
    CloudCamera camera;
    InterfaceGige& gige = camera.gige();
    camera.Deliver(SparseDepth());
    // The run is the process's: a success ends any run an earlier test left.
    ASSERT_EQ(gige.SaveXYZ("before.ply", 0), ZQ_SUCCESS);
    LogCapture logs;
    EXPECT_EQ(gige.SaveXYZ("a.xyz", 0), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(gige.SaveXYZ("noname", 0), ZQ_E_INPUT_ILLEGAL) << "the second failure's own result";
    EXPECT_EQ(gige.SaveXYZ("x.ply", 5), ZQ_E_NOT_SUPPORT);
    EXPECT_EQ(logs.Count(el::Level::Error, "SaveXYZ"), 1);
    // Another interface's failure belongs to the same run.
    InterfaceGige other;
    EXPECT_EQ(other.SaveXYZ("a.ply", 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(logs.Count(el::Level::Error, "SaveXYZ"), 1);
    ASSERT_EQ(gige.SaveXYZ("good.ply", 0), ZQ_SUCCESS);
    EXPECT_EQ(gige.SaveXYZ("noname", 0), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(logs.Count(el::Level::Error, "SaveXYZ"), 2);
}

}  // namespace
