// Handles: creation, null and unknown handles, missing set-up, what passes
// through untouched, set-up beside processing, and release at unload.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/dataprocess/dp_test_util.h"
#include "tests/support/scoped_env.h"

namespace zqdptest {
namespace {

TEST(Handles, MadeWhenNullAndKeptOtherwise) {
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    ASSERT_NE(h, nullptr);
    void* same = h;
    ASSERT_EQ(Dp().GetHandle(&same), ZQ_DP_OK);
    EXPECT_EQ(same, h);
    const TestCamera camera;
    void* other = TofHandle(camera);
    EXPECT_NE(other, h) << "every set-up call with a null handle makes its own";
    void* kept = other;
    auto k = camera.K();
    auto d = camera.d;
    ASSERT_EQ(Dp().InitTofIntri(&kept, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
    EXPECT_EQ(kept, other);
    EXPECT_EQ(Dp().GetHandle(nullptr), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitTofIntri(nullptr, k.data(), d.data(), 320, 240), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitRoiAndBinning(nullptr, IMAGE_SELECT_3D, 1.0f, 1.0f, 0, 0, 0, 0), ZQ_DP_E_ARGUMENT);
}

// Every function answers an error for a null handle and for a pointer the
// library never made, and reads nothing through it.
TEST(Handles, NullAndUnknownHandlesAreRefused) {
    int not_a_handle[64] = {};
    double k[9] = {100, 0, 10, 0, 100, 10, 0, 0, 1};
    double d[5] = {};
    double r[9] = {};
    double t[3] = {};
    int width = 0;
    int height = 0;
    ZqMat mat = kNoImage;
    const TofSpeckleReconParam speckle = ZqSpeckleReconDefaults();
    const R6InitParams r6{800, 672, 0, "c", "r", 0};
    const std::vector<std::pair<const char*, std::function<int(void*)>>> calls = {
        {"GetImageSize", [&](void* h) { return Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, 0); }},
        {"GetIntrinsicParams", [&](void* h) { return Dp().GetIntrinsicParams(h, IMAGE_SELECT_3D, k, d, 0); }},
        {"GetExtrinsicParams", [&](void* h) { return Dp().GetExtrinsicParams(h, r, t); }},
        {"SetSrcImage", [&](void* h) { return Dp().SetSrcImage(h, mat, mat, mat); }},
        {"GetDstImage", [&](void* h) { return Dp().GetDstImage(h, &mat, &mat, &mat); }},
        {"ApplyRoiAndBinning", [&](void* h) { return Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D); }},
        {"ApplyUndistort", [&](void* h) { return Dp().ApplyUndistort(h, IMAGE_SELECT_2D); }},
        {"ApplyDepthToZ", [&](void* h) { return Dp().ApplyDepthToZ(h, 0, 0, 0); }},
        {"ApplyRgbD", [&](void* h) { return Dp().ApplyRgbD(h); }},
        {"ApplyRgbtoD", [&](void* h) { return Dp().ApplyRgbtoD(h); }},
        {"ApplyFilter", [&](void* h) { return Dp().ApplyFilter(h, "{}", false); }},
        {"R6Recon", [&](void* h) { return Dp().R6Recon(h, speckle, &mat, &mat); }},
        {"W9DepthtoZ",
         [&](void* h) {
             return Dp().W9DepthtoZ(h, mat, &mat, {1, 1});
         }},
        {"W9GetPointCloud",
         [&](void* h) {
             return Dp().W9GetPointCloud(h, mat, &mat, {1, 1});
         }},
        {"InitTofIntri", [&](void* h) { return Dp().InitTofIntri(&h, k, d, 20, 20); }},
        {"InitRgbIntri", [&](void* h) { return Dp().InitRgbIntri(&h, k, d, r, t, 20, 20); }},
        {"InitRoiAndBinning",
         [&](void* h) { return Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, 0, 0, 0, 0); }},
        {"GetHandle", [&](void* h) { return Dp().GetHandle(&h); }},
        {"R6InitHandle", [&](void* h) { return Dp().R6InitHandle(&h, k, d, r6); }},
        {"InitW9Params_JsonString",
         [&](void* h) {
             return Dp().InitW9Params_JsonString(&h, "{}", "{}", {20, 10});
         }},
    };
    for (const auto& call : calls) {
        const bool makes_handles = std::string(call.first).rfind("Init", 0) == 0 ||
                                   std::string(call.first) == "GetHandle" || std::string(call.first) == "R6InitHandle";
        if (!makes_handles) {
            EXPECT_EQ(call.second(nullptr), ZQ_DP_E_ARGUMENT) << call.first << " with a null handle";
        }
        EXPECT_EQ(call.second(not_a_handle), ZQ_DP_E_ARGUMENT) << call.first << " with a foreign pointer";
    }
    for (int word : not_a_handle) {
        ASSERT_EQ(word, 0) << "nothing written through a foreign pointer";
    }
}

TEST(Handles, MissingSetUpAndFrameAreErrors) {
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    int width = 0;
    int height = 0;
    double k[4];
    double d[5];
    ZqMat mat = kNoImage;
    EXPECT_EQ(Dp().GetImageSize(h, IMAGE_SELECT_3D, &width, &height, 0), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().GetIntrinsicParams(h, IMAGE_SELECT_2D, k, d, 0), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().GetDstImage(h, &mat, nullptr, nullptr), ZQ_DP_E_ORDER) << "no frame given yet";
    EXPECT_EQ(mat.data, nullptr);
    EXPECT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_2D), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT(-1)), ZQ_DP_E_ARGUMENT);

    const TestCamera camera = DistortedCamera();
    void* tof = TofHandle(camera);
    EXPECT_EQ(Dp().ApplyUndistort(tof, IMAGE_SELECT_3D), ZQ_DP_E_ORDER) << "no frame yet";
    Image16 depth(camera.width, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(tof, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyUndistort(tof, IMAGE_SELECT_2D), ZQ_DP_E_ORDER) << "no colour camera nor colour image";
}

// An image no step uses passes through at any size and is handed back as it
// was given; a failing step leaves every image as it was.
TEST(Handles, UntouchedImagesPassThroughAndFailuresLoseNothing) {
    const TestCamera camera = DistortedCamera();
    void* h = TofHandle(camera);
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 0.5f, 0, 0, 0, 0), ZQ_DP_OK);
    Image16 depth(camera.width, camera.height, 1, 1000);
    Image16 amplitude(camera.width, camera.height, 1, 300);
    Image8 colour(123, 45, 3, 7);  // the colour camera's own size, no colour set-up at all
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), colour.Mat()), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
    ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
    ZqMat d = kNoImage, a = kNoImage, c = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &d, &a, &c), ZQ_DP_OK);
    EXPECT_EQ(c.data, colour.pixels.data());
    EXPECT_EQ(c.rows, 45);
    EXPECT_EQ(c.cols, 123);
    EXPECT_EQ(c.channels, 3);
    EXPECT_EQ(c.type, ZQ_MAT_TYPE_8U);
    EXPECT_EQ(d.cols, 160);
    EXPECT_EQ(a.cols, 160);

    // Amplitude of the wrong size: the step refuses before it changes
    // anything, depth included.
    Image16 small(100, 80, 1, 300);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), small.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_E_SIZE);
    EXPECT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_E_SIZE);
    ASSERT_EQ(Dp().GetDstImage(h, &d, &a, &c), ZQ_DP_OK);
    EXPECT_EQ(d.data, depth.pixels.data());
    EXPECT_EQ(d.cols, camera.width);
    EXPECT_EQ(a.data, small.pixels.data());
    EXPECT_EQ(c.data, nullptr);

    // A malformed image is refused and handed back unchanged.
    ZqMat odd{10, 10, 5, 1, depth.pixels.data(), 0};
    EXPECT_EQ(Dp().SetSrcImage(h, odd, kNoImage, kNoImage), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_E_ORDER);
    ASSERT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
    EXPECT_EQ(d.type, 5);
    EXPECT_EQ(d.data, depth.pixels.data());
}

// 16-bit samples at an odd address cannot be read as such (an application
// pointing into a byte buffer): every call taking them refuses the image.
TEST(Handles, SixteenBitImagesAtAnOddAddressAreRefused) {
    const TestCamera camera;
    void* h = TofHandle(camera);
    const size_t pixels = size_t(camera.width) * camera.height;
    std::vector<uint16_t> storage(pixels + 1, 1000);
    void* odd = reinterpret_cast<uint8_t*>(storage.data()) + 1;
    const ZqMat depth{camera.height, camera.width, ZQ_MAT_TYPE_16U, 1, odd, 0};
    const ZqMat colour{camera.height, camera.width, ZQ_MAT_TYPE_16U, 3, odd, 0};
    const ZqMat bytes{camera.height, camera.width, ZQ_MAT_TYPE_8U, 1, odd, 0};
    EXPECT_EQ(Dp().SetSrcImage(h, depth, kNoImage, kNoImage), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().ApplyFilter(h, R"({"filter_func":[{"func_name":"rmFlyPix","is_enable":true}]})", false),
              ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().SetSrcImage(h, kNoImage, depth, kNoImage), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().SetSrcImage(h, kNoImage, kNoImage, colour), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().SetSrcImage(h, kNoImage, kNoImage, bytes), ZQ_DP_OK) << "bytes have no alignment";

    const std::string calibration = R"({"Intr_TOF":[100,0,80,0,100,30,0,0,1],"distCoeffs_TOF":[0,0,0,0]})";
    void* pair = nullptr;
    ASSERT_EQ(Dp().InitW9Params_JsonString(&pair, calibration.c_str(), calibration.c_str(),
                                           {camera.width, camera.height / 2}),
              ZQ_DP_OK);
    ZqMat out = kNoImage;
    EXPECT_EQ(Dp().W9DepthtoZ(pair, depth, &out, {1, 1}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().W9GetPointCloud(pair, depth, &out, {1, 1}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(out.data, nullptr);
}

// The steps that need a set-up of their own answer "order" on a handle that
// has none, create no handle, and change nothing.
TEST(Handles, StepsWithoutTheirSetUpAreRefused) {
    const TestCamera camera;
    void* h = TofHandle(camera);
    Image16 depth(camera.width, camera.height, 1, 1000);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    ZqMat mat = depth.Mat();
    EXPECT_EQ(Dp().ApplyRgbD(h), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().ApplyRgbtoD(h), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &mat, &mat), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().W9DepthtoZ(h, mat, &mat, {1, 1}), ZQ_DP_E_ORDER);
    EXPECT_EQ(Dp().W9GetPointCloud(h, mat, &mat, {1, 1}), ZQ_DP_E_ORDER);
    EXPECT_EQ(mat.data, depth.pixels.data());
    double k[9] = {100, 0, 10, 0, 100, 10, 0, 0, 1};
    double d[5] = {};
    void* none = nullptr;
    EXPECT_EQ(Dp().R6InitHandle(&none, k, d, R6InitParams{800, 672, 0, "no-config", "no-reference", 0}),
              ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().InitW9Params_JsonString(&none, "{}", "{}", {320, 120}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(none, nullptr) << "a refused set-up makes no handle";
    ZqMat out = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
    EXPECT_EQ(out.data, depth.pixels.data());
}

// The host may change the set-up on one thread while another processes
// frames on the same handle: every frame comes out whole, at one of the two
// set-ups' sizes.
TEST(Handles, SetUpBesideProcessing) {
    const TestCamera camera = DistortedCamera();
    void* h = TofHandle(camera);
    ASSERT_EQ(Dp().InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, 1.0f, 0, 0, 0, 0), ZQ_DP_OK);
    Image16 depth(camera.width, camera.height, 1, 1500);
    Image16 amplitude(camera.width, camera.height, 1, 400);
    std::atomic<bool> stop{false};
    auto setter = std::async(std::launch::async, [&] {
        int changes = 0;
        for (; changes < 400 && !stop.load(); ++changes) {
            void* key = h;
            const float factor = changes % 2 == 0 ? 0.5f : 1.0f;
            if (Dp().InitRoiAndBinning(&key, IMAGE_SELECT_3D, 1.0f + 0.1f * (changes % 3), factor, 0, 0, 0, 0) !=
                ZQ_DP_OK) {
                return -1;
            }
        }
        return changes;
    });
    int frames = 0;
    for (; frames < 150; ++frames) {
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat d = kNoImage, a = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &d, &a, nullptr), ZQ_DP_OK);
        ASSERT_TRUE(d.cols == 320 || d.cols == 160) << d.cols;
        ASSERT_EQ(a.cols, d.cols);
        ASSERT_EQ(d.rows * 4, d.cols * 3);
        ASSERT_EQ(Sample16(d, d.cols / 2, d.rows / 2) > 0, true);
    }
    stop.store(true);
    ASSERT_EQ(setter.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_GT(setter.get(), 0);
}

std::vector<std::string>* g_lines = nullptr;
void KeepLine(const char* text, int, void*) {
    if (g_lines != nullptr && text != nullptr) {
        g_lines->push_back(text);
    }
}

// The host forgets its handles at every open: a handle not called since the
// creation before the last one gives up its tables, and rebuilds them if it
// is called after all, with the same result.
TEST(Handles, ForgottenHandlesGiveUpTheirTables) {
    std::vector<std::string> lines;
    g_lines = &lines;
    Dp().SetLogPath(nullptr, 0, false);
    ASSERT_EQ(Dp().SetLogCallback(KeepLine, nullptr), ZQ_SUCCESS);
    const TestCamera camera = DistortedCamera();
    Image16 depth;
    Image16 amplitude;
    RenderWall(camera, Wall{}, &depth, &amplitude);
    auto process = [&](void* h) {
        std::vector<uint16_t> out;
        EXPECT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        EXPECT_EQ(Dp().ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
        EXPECT_EQ(Dp().ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat d = kNoImage;
        EXPECT_EQ(Dp().GetDstImage(h, &d, nullptr, nullptr), ZQ_DP_OK);
        const uint16_t* p = static_cast<const uint16_t*>(d.data);
        out.assign(p, p + size_t(d.rows) * d.cols);
        return out;
    };
    // Two creations in a row release every earlier test's idle handles: only
    // the lines of this test's own handles count below.
    void* earlier[2] = {nullptr, nullptr};
    ASSERT_EQ(Dp().GetHandle(&earlier[0]), ZQ_DP_OK);
    ASSERT_EQ(Dp().GetHandle(&earlier[1]), ZQ_DP_OK);
    lines.clear();
    void* first = TofHandle(camera);
    const std::vector<uint16_t> before = process(first);
    auto released = [&lines] {
        int count = 0;
        for (const std::string& line : lines) {
            count += line.find("released the tables of 1 idle handle") != std::string::npos;
        }
        return count;
    };
    void* second = nullptr;
    ASSERT_EQ(Dp().GetHandle(&second), ZQ_DP_OK);
    EXPECT_EQ(released(), 0) << "called since the creation before";
    void* third = nullptr;
    ASSERT_EQ(Dp().GetHandle(&third), ZQ_DP_OK);
    EXPECT_EQ(released(), 1);
    EXPECT_EQ(process(first), before);
    Dp().SetLogCallback(nullptr, nullptr);
    g_lines = nullptr;
}

// Runs `body` on a thread of its own; false when it has not returned within
// the bound (it is then left to itself: it holds what it waits for).
bool FinishesInTime(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body = std::move(body), done] {
        body();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

struct Reentry {
    void* handle = nullptr;
    std::atomic<int> lines{0};
    std::atomic<int> inner{-100};  // what the callback's own call answered
};

void CountLine(const char*, int, void* user) { static_cast<Reentry*>(user)->lines.fetch_add(1); }

void ReplaceItself(const char*, int, void* user) {
    static_cast<Reentry*>(user)->inner.store(Dp().SetLogCallback(CountLine, user));
}

void CallTheHandle(const char*, int, void* user) {
    auto* reentry = static_cast<Reentry*>(user);
    ZqMat depth = kNoImage;
    reentry->inner.store(Dp().GetDstImage(reentry->handle, &depth, nullptr, nullptr));
    reentry->lines.fetch_add(1);
}

// The log callback may call the library: set another callback in its place,
// or call the handle whose call it is told of.  (A call that never returns
// keeps what it was given: on a failure the states are left to it.)
TEST(Handles, TheLogCallbackMayCallTheLibrary) {
    Dp().SetLogPath(nullptr, 0, false);
    auto replaced = std::make_unique<Reentry>();
    Reentry* r = replaced.get();
    if (!FinishesInTime([r] { EXPECT_EQ(Dp().SetLogCallback(ReplaceItself, r), ZQ_SUCCESS); })) {
        replaced.release();
        FAIL() << "a callback setting the callback waits for itself";
    }
    EXPECT_EQ(r->inner.load(), ZQ_SUCCESS);
    EXPECT_GE(r->lines.load(), 1) << "the new callback is told from then on";

    auto called = std::make_unique<Reentry>();
    Reentry* c = called.get();
    ASSERT_EQ(Dp().GetHandle(&c->handle), ZQ_DP_OK);
    Image16 depth(8, 8, 1, 1500);
    ASSERT_EQ(Dp().SetSrcImage(c->handle, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().SetLogCallback(CallTheHandle, c), ZQ_SUCCESS);
    c->lines.store(0);
    // A refused document is logged (at most every 1000th time once it has
    // been many times in this process).
    if (!FinishesInTime([c] {
            for (int i = 0; i < 1001 && c->lines.load() == 0; ++i) {
                EXPECT_EQ(Dp().ApplyFilter(c->handle, "not a document", false), ZQ_DP_E_ARGUMENT);
            }
        })) {
        called.release();
        FAIL() << "a callback calling the handle that logged waits for the handle";
    }
    EXPECT_GE(c->lines.load(), 1);
    EXPECT_EQ(c->inner.load(), ZQ_DP_OK);
    Dp().SetLogCallback(nullptr, nullptr);
    Dp().SetLogPath(nullptr, 1, false);
}

void SetItselfAgain(const char*, int, void* user) {
    auto* reentry = static_cast<Reentry*>(user);
    reentry->lines.fetch_add(1);
    reentry->inner.store(Dp().SetLogCallback(SetItselfAgain, user));
}

void AskForTheGpu(const char*, int, void* user) {
    static_cast<Reentry*>(user)->lines.fetch_add(1);
    Dp().SetEnableGpu(true);
}

// A callback whose every call logs again (it sets itself as the callback,
// or asks for the GPU, which is told there is none) is told a few times on
// its own thread and comes to an end, rather than recursing until the stack
// runs out.
TEST(Handles, ACallbackWhoseCallsLogAgainEnds) {
    struct Case {
        const char* what;
        std::function<void()> start;
    };
    Dp().SetLogPath(nullptr, 0, false);
    auto reentry = std::make_unique<Reentry>();
    Reentry* r = reentry.get();
    const Case cases[] = {
        {"sets itself", [r] { EXPECT_EQ(Dp().SetLogCallback(SetItselfAgain, r), ZQ_SUCCESS); }},
        {"asks for the GPU",
         [r] {
             EXPECT_EQ(Dp().SetLogCallback(AskForTheGpu, r), ZQ_SUCCESS);
             Dp().SetEnableGpu(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r->lines.store(0);
        if (!FinishesInTime(c.start)) {
            reentry.release();
            FAIL() << "the callback never ends";
        }
        EXPECT_GE(r->lines.load(), 1);
        EXPECT_LE(r->lines.load(), 100);
        ASSERT_EQ(Dp().SetLogCallback(nullptr, nullptr), ZQ_SUCCESS);
    }
    Dp().SetEnableGpu(false);
    Dp().SetLogPath(nullptr, 1, false);
}

constexpr const char* kEveryFilter =
    R"({"filter_func":[{"func_name":"median","is_enable":true},{"func_name":"floodfill","is_enable":true},)"
    R"({"func_name":"rmFlyPix","is_enable":true},{"func_name":"bilateral","is_enable":true},)"
    R"({"func_name":"kalman","is_enable":true},{"func_name":"overexposurefilter","is_enable":true},)"
    R"({"func_name":"L1Smooth","func_param":null,"is_enable":true}]})";

// Every handle is freed when the library is unloaded (the host never
// releases one): a fresh copy of the library makes many, processes a frame
// on each, and is closed; the leak check of AddressSanitizer then finds
// nothing left behind.
TEST(Handles, AllFreedAtUnload) {
    if (dlopen(LibraryPath(), RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        GTEST_SKIP() << "the library is already loaded in this process";
    }
    void* module = dlopen(LibraryPath(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    Functions dp;
    std::string missing;
    ASSERT_TRUE(Resolve(module, &dp, &missing)) << missing;
    const TestCamera camera = DistortedCamera();
    Image16 depth(camera.width, camera.height, 1, 1500);
    Image16 amplitude(camera.width, camera.height, 1, 400);
    auto k = camera.K();
    auto d = camera.d;
    for (int i = 0; i < 60; ++i) {
        void* h = nullptr;
        ASSERT_EQ(dp.InitTofIntri(&h, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
        ASSERT_EQ(dp.InitRoiAndBinning(&h, IMAGE_SELECT_3D, 1.0f, i % 2 == 0 ? 1.0f : 0.5f, 0, 0, 0, 0), ZQ_DP_OK);
        ASSERT_EQ(dp.SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(dp.ApplyDepthToZ(h, 0, 0, 0), ZQ_DP_OK);
        ASSERT_EQ(dp.ApplyRoiAndBinning(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ASSERT_EQ(dp.ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        if (i % 10 == 0) {
            // The other steps' state: the filters' (the temporal one's
            // included), alignment's tables and a two-sensor set-up.
            ASSERT_EQ(dp.ApplyFilter(h, kEveryFilter, false), ZQ_DP_OK);
            double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            double t[3] = {20, 0, 0};
            ASSERT_EQ(dp.InitRgbIntri(&h, k.data(), d.data(), r, t, camera.width, camera.height), ZQ_DP_OK);
            ASSERT_EQ(dp.ApplyRgbD(h), ZQ_DP_OK);
            void* w9 = nullptr;
            const char* sensor = R"({"Intr_TOF":[100,0,32,0,100,16,0,0,1],"distCoeffs_TOF":[0.1,0,0,0,0]})";
            ASSERT_EQ(dp.InitW9Params_JsonString(&w9, sensor, sensor, {64, 32}), ZQ_DP_OK);
            Image16 both(64, 64, 1, 1200);
            ZqMat out = kNoImage;
            ASSERT_EQ(dp.W9DepthtoZ(w9, both.Mat(), &out, {1, 1}), ZQ_DP_OK);
            ASSERT_EQ(dp.W9GetPointCloud(w9, out, &out, {1, 1}), ZQ_DP_OK);
        }
    }
    for (int i = 0; i < 2000; ++i) {
        void* h = nullptr;
        ASSERT_EQ(dp.GetHandle(&h), ZQ_DP_OK);
    }
    ASSERT_EQ(dlclose(module), 0);
    EXPECT_EQ(dlopen(LibraryPath(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stays loaded";
}

// A handle the host forgot (neither called for the time its answers are kept
// nor the last made) gives up its frame and the images it answered when a
// handle is made, and keeps its set-up: the host makes new ones at every open,
// so what the old ones hold must not add up.  A private copy of the library,
// loaded with that time shortened to 0, shows it.
TEST(Handles, ForgottenHandlesGiveUpTheirImages) {
    char folder[] = "zq_dp_copy_XXXXXX";  // below the test's own folder
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/libZqDataProcessCopy.so";
    {
        std::ifstream in(LibraryPath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(out.good());
    }
    void* module = nullptr;
    {
        const zqtest::ScopedEnv kept("ZQ_TEST_DP_IMAGES_KEPT_MS", "0");
        module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ::unlink(copy.c_str());
    ::rmdir(folder);
    ASSERT_NE(module, nullptr) << dlerror();
    Functions dp;
    std::string missing;
    ASSERT_TRUE(Resolve(module, &dp, &missing)) << missing;

    const TestCamera camera = DistortedCamera();
    Image16 depth;
    Image16 amplitude;
    RenderWall(camera, Wall{}, &depth, &amplitude);
    auto k = camera.K();
    auto d = camera.d;
    // The answer of one frame through undistortion, copied out.
    auto process = [&](void* h) {
        EXPECT_EQ(dp.SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        EXPECT_EQ(dp.ApplyUndistort(h, IMAGE_SELECT_3D), ZQ_DP_OK);
        ZqMat out = kNoImage;
        EXPECT_EQ(dp.GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        const uint16_t* p = static_cast<const uint16_t*>(out.data);
        return p == nullptr ? std::vector<uint16_t>() : std::vector<uint16_t>(p, p + size_t(out.rows) * out.cols);
    };
    void* forgotten = nullptr;
    void* kept = nullptr;
    ASSERT_EQ(dp.InitTofIntri(&forgotten, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
    ASSERT_EQ(dp.InitTofIntri(&kept, k.data(), d.data(), camera.width, camera.height), ZQ_DP_OK);
    const std::vector<uint16_t> before = process(forgotten);
    ASSERT_FALSE(before.empty());
    (void)process(kept);
    void* later[2] = {nullptr, nullptr};
    ASSERT_EQ(dp.GetHandle(&later[0]), ZQ_DP_OK);
    (void)process(kept);  // called since that creation: in use
    ASSERT_EQ(dp.GetHandle(&later[1]), ZQ_DP_OK);

    ZqMat out = kNoImage;
    EXPECT_EQ(dp.GetDstImage(forgotten, &out, nullptr, nullptr), ZQ_DP_E_ORDER) << "its frame is given up";
    EXPECT_EQ(dp.GetDstImage(kept, &out, nullptr, nullptr), ZQ_DP_OK) << "a handle in use keeps its answer";
    EXPECT_EQ(process(forgotten), before) << "its set-up stays";
    ASSERT_EQ(dlclose(module), 0);
}

}  // namespace
}  // namespace zqdptest
