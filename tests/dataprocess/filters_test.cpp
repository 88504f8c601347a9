// The filter document ("ApplyFilter"): each filter on a small depth image
// made to show what it removes, the temporal filter over a sequence, and the
// rules of the document itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/dataprocess/dp_test_util.h"
#include "tests/support/test_process.h"

namespace zqdptest {
namespace {

// Each test drives the library the way a host does: it gets a handle, gives it a frame with
// SetSrcImage, runs ApplyFilter on a JSON document and reads the result with GetDstImage. The
// scenes are synthetic, with plain walls, ramps, holes and repeatable noise, so the expected value
// of a pixel can be worked out from its column and row. Unless a test chooses a shape of its own,
// its images are 64 x 48. The frame and the temporal filter's state belong to the handle, so the
// order of calls on one handle matters, and tests that reuse a handle give it a new frame before
// the next check. The result may point straight into the image the test passed in, which therefore
// has to stay alive while the result is read.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Makes a document with one enabled entry. `params` is pasted in as raw JSON, so it must be a
// complete value: "{}" and "null" both work, and nothing is quoted or escaped.
std::string Document(const std::string& name, const std::string& params) {
    return R"({"filter_mode":2,"filter_func":[{"func_name":")" + name + R"(","func_param":)" + params +
           R"(,"is_enable":true}]})";
}

// A few millimetres of noise, the same in every run.
int Noise(int u, int v, int frame, int amplitude) {
    // The coordinates become unsigned before they are multiplied, because the products overflow
    // and only unsigned overflow is defined to wrap. The frame number enters the hash too, so a
    // still scene gets different noise in each frame.
    uint32_t x = static_cast<uint32_t>(u) * 73856093u ^ static_cast<uint32_t>(v) * 19349663u ^
                 static_cast<uint32_t>(frame) * 83492791u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    // The remainder is cast to int before the subtraction, which would otherwise wrap instead of
    // going negative. With amplitude 8 the remainder is 0 to 16 and the result -8 to 8.
    return static_cast<int>(x % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
}

// A wall at 1000 mm (left) and one at 2000 mm (right of column 32), with noise.
Image16 NoisyStep(int amplitude) {
    Image16 depth(kWidth, kHeight);
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            // Frame 0 is fixed here, so every call with the same amplitude gives the same image.
            // Amplitude 8 gives 992 to 1008 on the left and 1992 to 2008 on the right.
            depth.At(u, v) = static_cast<uint16_t>((u < 32 ? 1000 : 2000) + Noise(u, v, 0, amplitude));
        }
    }
    return depth;
}

// Borrows the pixels without copying them, so the result must not outlive `image`. The const_cast
// is there because ZqMat holds a writable pointer; Spread only reads through it.
ZqMat View(const Image16& image) {
    return ZqMat{image.height, image.width, ZQ_MAT_TYPE_16U, 1, const_cast<uint16_t*>(image.pixels.data()), 0};
}

// The spread around its wall's depth of a region of `image`, over the
// pixels where `in` holds the wall with its noise (not a hole or a speck).
double Spread(const ZqMat& image, const Image16& in, int u0, int u1, int wall) {
    double sum = 0.0;
    int count = 0;
    // Leaves out the two outermost rows at the top and the bottom, where a filter's window would
    // reach over the border.
    for (int v = 2; v < kHeight - 2; ++v) {
        for (int u = u0; u < u1; ++u) {
            // The choice of pixels depends on `in` alone, so the spread before and after filtering
            // is taken over the same pixels and the two can be compared. The limit of 10 lets in
            // the noise of 8, but neither a hole (0) nor the 1150 speck.
            if (std::abs(in.At(u, v) - wall) <= 10) {
                const double e = Sample16(image, u, v) - wall;
                sum += e * e;
                ++count;
            }
        }
    }
    // A root mean square around the nominal depth, not around the mean, so a filter that shifts
    // the whole wall scores worse as well. The region needs at least one counted pixel, as 0.0 / 0
    // is not a number.
    return std::sqrt(sum / count);
}

// One row of the table test: `scene` draws the input, `document` is applied to it and `check`
// judges the result. A scene that leaves `amplitude` empty is run without an amplitude image.
struct FilterCase {
    const char* what;
    std::string document;
    std::function<void(Image16& depth, Image16& amplitude)> scene;
    // Checks the result against the input; returns a description of the
    // first fault, empty when there is none.
    std::function<std::string(const ZqMat& out, const Image16& in)> check;
};

// Words a fault as "column,row: value, wanted ...", for example "40,30: 3000, wanted 1500".
std::string At(int u, int v, int got, const char* want) {
    return std::to_string(u) + "," + std::to_string(v) + ": " + std::to_string(got) + ", wanted " + want;
}

// A flat wall at 1500 with a salt speck, a pepper hole and a large hole of
// which pixel (20, 20) sits at the corner: most of its neighbours have no
// depth, none of them may pull its median.
void SaltPepperAndHole(Image16& depth, Image16&) {
    depth = Image16(kWidth, kHeight, 1, 1500);
    // The speck and the single hole each stand alone in the wall, so even in the 3 x 3 window of
    // radius 1 they are one sample of nine.
    depth.At(40, 30) = 3000;
    depth.At(50, 10) = 0;
    // The large hole covers columns 0 to 19 of rows 0 to 19. The 5 x 5 window around (20, 20) has
    // four of its 25 pixels inside it, and if their zeros were counted as depths they would shift
    // the ranking.
    for (int v = 0; v < 20; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            depth.At(u, v) = u < 20 ? 0 : depth.At(u, v);
        }
    }
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < 20; ++u) {
            depth.At(u, v) = v < 20 ? 0 : depth.At(u, v);
        }
    }
}

std::string MedianCheck(const ZqMat& out, const Image16& in) {
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            const int got = Sample16(out, u, v);
            // A hole must stay a hole even when all its neighbours have depth, as at (50, 10).
            if (in.At(u, v) == 0 && got != 0) {
                return At(u, v, got, "0: a hole is not filled");
            }
            // The wanted value is the wall's 1500, not the input's, so this same line demands that
            // the 3000 speck has been replaced.
            if (in.At(u, v) != 0 && got != 1500) {
                return At(u, v, got, "1500");
            }
        }
    }
    return "";
}

TEST(Filters, EachRemovesWhatItIsFor) {
    const std::vector<FilterCase> cases = {
        {"median: the speck goes, holes stay, a pixel among holes keeps its depth", Document("median", R"({"r":2})"),
         SaltPepperAndHole, MedianCheck},
        {"median of radius 3", Document("median", R"({"r":3})"), SaltPepperAndHole, MedianCheck},
        {"median of radius 1", Document("median", R"({"r":1})"), SaltPepperAndHole, MedianCheck},
        {"floodfill: a 3 x 3 island goes, a 6 x 6 one and a sloping wall stay",
         Document("floodfill", R"({"distance_k":0.02,"distance_b":10,"threshold":20})"),
         [](Image16& depth, Image16&) {
             // The amplitude image is left empty, since this filter is judged on depth alone.
             depth = Image16(kWidth, kHeight);
             for (int v = 0; v < kHeight; ++v) {
                 for (int u = 0; u < kWidth; ++u) {
                     // Neighbouring columns differ by 6, less than the distance_b of 10 alone, and
                     // the ramp runs from 1500 to 1878. The wall therefore has to hold together as
                     // one region although its ends lie 378 apart.
                     depth.At(u, v) = static_cast<uint16_t>(1500 + 6 * u);  // steps within the limit
                 }
             }
             // Nine pixels, below the threshold of 20. At 800 they are at least 760 away from the
             // ramp around them, so they cannot join it.
             for (int v = 10; v < 13; ++v) {
                 for (int u = 10; u < 13; ++u) {
                     depth.At(u, v) = 800;
                 }
             }
             // The same depth as the small island but 36 pixels, above the threshold: size alone
             // decides which of the two goes.
             for (int v = 30; v < 36; ++v) {
                 for (int u = 40; u < 46; ++u) {
                     depth.At(u, v) = 800;
                 }
             }
         },
         [](const ZqMat& out, const Image16& in) -> std::string {
             for (int v = 0; v < kHeight; ++v) {
                 for (int u = 0; u < kWidth; ++u) {
                     const bool small = u >= 10 && u < 13 && v >= 10 && v < 13;
                     const int got = Sample16(out, u, v);
                     if (small && got != 0) {
                         return At(u, v, got, "0");
                     }
                     // Takes in the large island too, which must keep its 800.
                     if (!small && got != in.At(u, v)) {
                         return At(u, v, got, "unchanged");
                     }
                 }
             }
             return "";
         }},
        {"rmFlyPix: the pixels between two walls go, both walls' edges stay",
         Document("rmFlyPix", R"({"k0":20,"k1":0.04,"r":2})"),
         [](Image16& depth, Image16&) {
             depth = Image16(kWidth, kHeight);
             for (int v = 0; v < kHeight; ++v) {
                 for (int u = 0; u < kWidth; ++u) {
                     // Columns 30, 31 and 32 get 1250, 1500 and 1750, evenly spaced between the
                     // walls at 1000 and 2000, and belong to neither.
                     depth.At(u, v) = u < 30 ? 1000 : (u > 32 ? 2000 : static_cast<uint16_t>(1000 + 250 * (u - 29)));
                 }
             }
         },
         [](const ZqMat& out, const Image16& in) -> std::string {
             for (int v = 0; v < kHeight; ++v) {
                 for (int u = 0; u < kWidth; ++u) {
                     // Columns 29 and 33 touch the flying pixels and must still come through
                     // unchanged, so a filter that cuts one column too wide fails here.
                     const bool flying = u >= 30 && u <= 32;
                     const int got = Sample16(out, u, v);
                     if (flying && got != 0) {
                         return At(u, v, got, "0");
                     }
                     if (!flying && got != in.At(u, v)) {
                         return At(u, v, got, "unchanged");
                     }
                 }
             }
             return "";
         }},
        {"overexposurefilter: no depth within 2 pixels of a saturated spot",
         Document("overexposurefilter", R"({"overexposure_r":2,"overexposure_thr":1800})"),
         [](Image16& depth, Image16& amplitude) {
             depth = Image16(kWidth, kHeight, 1, 1500);
             amplitude = Image16(kWidth, kHeight, 1, 500);
             // Together with the next line this makes a 2 x 2 saturated block at columns and rows
             // 20 to 21.
             amplitude.At(20, 20) = amplitude.At(21, 20) = amplitude.At(20, 21) = 4000;
             amplitude.At(21, 21) = 1800;  // the threshold itself counts as saturated
             // One below the threshold, so the depth around (50, 40) has to stay.
             amplitude.At(50, 40) = 1799;
         },
         [](const ZqMat& out, const Image16& in) -> std::string {
             for (int v = 0; v < kHeight; ++v) {
                 for (int u = 0; u < kWidth; ++u) {
                     // The block at 20 to 21 widened by the radius of 2 gives 18 to 23 in both
                     // directions. The area is a square: its corners, such as (18, 18), have to go
                     // as well.
                     const bool near = u >= 18 && u <= 23 && v >= 18 && v <= 23;
                     const int got = Sample16(out, u, v);
                     // The first part catches a pixel that was kept near the block as well as one
                     // removed far from it; the second catches a far pixel that survived with
                     // another value.
                     if (near != (got == 0) || (!near && got != in.At(u, v))) {
                         return At(u, v, got, near ? "0" : "unchanged");
                     }
                 }
             }
             return "";
         }},
        {"bilateral: the noise shrinks, the step stays sharp, a hole takes no part",
         Document("bilateral", R"({"sigma_a":1.5,"sigma_d":2})"),
         [](Image16& depth, Image16&) {
             depth = NoisyStep(8);
             depth.At(10, 10) = 0;
         },
         [](const ZqMat& out, const Image16& in) -> std::string {
             // The columns 2 to 29 keep clear of the image's left edge and of the step at column
             // 32. At least 40 % of the input's spread has to go.
             if (Spread(out, in, 2, 30, 1000) > 0.6 * Spread(View(in), in, 2, 30, 1000)) {
                 return "the near wall's noise did not shrink";
             }
             for (int v = 0; v < kHeight; ++v) {
                 const int near = Sample16(out, 31, v);
                 const int far = Sample16(out, 32, v);
                 // The limits leave a little room above the noise of 8 but none for blending: a
                 // weight of only 2 % from the other wall would move a pixel by about 20, past the
                 // near wall's limit of 12.
                 if (std::abs(near - 1000) > 12 || std::abs(far - 2000) > 20) {
                     return At(31, v, near, "the walls' depths on both sides of the step");
                 }
             }
             // A zero counted as a depth would drag (11, 10) far below 1000, so the hole's direct
             // neighbour is the pixel to look at.
             if (Sample16(out, 10, 10) != 0 || std::abs(Sample16(out, 11, 10) - 1000) > 12) {
                 return "the hole was filled or pulled its neighbour";
             }
             return "";
         }},
        {"L1Smooth: a speck and the noise go, the step stays", Document("L1Smooth", "null"),
         [](Image16& depth, Image16&) {
             depth = NoisyStep(8);
             // 150 above the wall: far outside the noise, so Spread leaves it out and it needs the
             // check of its own below.
             depth.At(12, 20) = 1150;
             depth.At(10, 10) = 0;
         },
         [](const ZqMat& out, const Image16& in) -> std::string {
             if (Spread(out, in, 2, 30, 1000) > 0.6 * Spread(View(in), in, 2, 30, 1000)) {
                 return "the near wall's noise did not shrink";
             }
             if (std::abs(Sample16(out, 12, 20) - 1000) > 12) {
                 return At(12, 20, Sample16(out, 12, 20), "about 1000: the speck is gone");
             }
             for (int v = 0; v < kHeight; ++v) {
                 if (std::abs(Sample16(out, 31, v) - 1000) > 12 || std::abs(Sample16(out, 32, v) - 2000) > 20) {
                     return At(31, v, Sample16(out, 31, v), "the walls' depths on both sides of the step");
                 }
             }
             return Sample16(out, 10, 10) == 0 ? "" : "the hole was filled";
         }},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image16 depth;
        Image16 amplitude;
        c.scene(depth, amplitude);
        // Each case gets a new handle, so no frame or filter state carries over from the case
        // before.
        void* h = nullptr;
        ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);  // no camera needed, as on the two-sensor camera
        // Copied before the library sees the image. It serves both as the reference for `check`
        // and as proof that the host's pixels were not written to.
        const Image16 given = depth;
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.pixels.empty() ? kNoImage : amplitude.Mat(), kNoImage),
                  ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyFilter(h, c.document.c_str(), false), ZQ_DP_OK);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        ASSERT_EQ(out.rows, kHeight);
        ASSERT_EQ(out.cols, kWidth);
        ASSERT_EQ(out.type, ZQ_MAT_TYPE_16U);
        EXPECT_EQ(depth.pixels, given.pixels) << "the host's image is never written";
        EXPECT_EQ(c.check(out, given), "");
    }
}

// The temporal filter: over a still scene it settles below the noise, a
// change beyond rest_diff starts a pixel again from its measurement, and a
// pixel without depth forgets.
TEST(Filters, KalmanSettlesAndStartsAgainOnAChange) {
    // With 0.02 a wall at 1500 may change by 30 before a pixel starts again. The noise of 6 makes
    // two frames differ by at most 12, so noise alone does not restart anything.
    const std::string document = Document("kalman", R"({"rest_diff":0.02})");
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    // Sends one frame through the handle and returns a copy of the answer; `in` receives the frame
    // as it was given. The copy is needed because `depth` ends with the call and the answer may
    // point into it. The checks inside are EXPECT ones, as a gtest ASSERT cannot be used in a
    // function that returns a value.
    auto frame = [&](int index, int wall, bool restart, std::vector<uint16_t>* in) {
        Image16 depth(kWidth, kHeight);
        for (int v = 0; v < kHeight; ++v) {
            for (int u = 0; u < kWidth; ++u) {
                depth.At(u, v) = static_cast<uint16_t>(wall + Noise(u, v, index, 6));
            }
        }
        // One pixel loses its depth in this frame only; the loop below looks at it in frames 5 and
        // 6.
        if (index == 5) {
            depth.At(3, 3) = 0;
        }
        *in = depth.pixels;
        EXPECT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        EXPECT_EQ(Dp().ApplyFilter(h, document.c_str(), restart), ZQ_DP_OK);
        ZqMat out = kNoImage;
        EXPECT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        const uint16_t* p = static_cast<const uint16_t*>(out.data);
        return std::vector<uint16_t>(p, p + kWidth * kHeight);
    };
    // Root mean square distance from the true wall, so that a drift counts as well as the
    // remaining noise.
    auto rms = [](const std::vector<uint16_t>& image, int wall) {
        double sum = 0.0;
        for (uint16_t value : image) {
            sum += (value - wall) * (value - wall);
        }
        return std::sqrt(sum / image.size());
    };
    std::vector<uint16_t> in;
    std::vector<uint16_t> out = frame(0, 1500, false, &in);
    EXPECT_EQ(out, in) << "the first frame is its own estimate";
    const double noise = rms(in, 1500);
    // The filter's state stays in the handle from call to call, so these frames must run in order
    // on the same handle.
    for (int i = 1; i < 20; ++i) {
        out = frame(i, 1500, false, &in);
        if (i == 5) {
            EXPECT_EQ(out[3 * kWidth + 3], 0) << "no depth, no estimate";
        }
        // The pixel would differ from its measurement if the estimate from before the hole had
        // survived. Index 3 * 64 + 3 = 195 is column 3 of row 3.
        if (i == 6) {
            EXPECT_EQ(out[3 * kWidth + 3], in[3 * kWidth + 3]) << "starts again from its measurement";
        }
    }
    // `out` is the answer to the last frame of the loop, and `noise` was measured on the
    // unfiltered first frame.
    EXPECT_LT(rms(out, 1500), 0.5 * noise) << "settled below the noise";
    // A jump of 100 against a limit of about 30, so every pixel has to restart, whatever its
    // noise.
    out = frame(20, 1600, false, &in);
    EXPECT_EQ(out, in) << "a change of more than 2 % starts every pixel again";
    out = frame(21, 1600, false, &in);
    EXPECT_NE(out, in) << "and it filters from there";
    // The wall has not moved since the last frame and the noise is under the limit of 32, so only
    // the restart flag can make the output equal the input.
    out = frame(22, 1600, true, &in);
    EXPECT_EQ(out, in) << "the host's restart";
}

// `result` is the code ApplyFilter must answer. Where `changes` is false the test asks for the
// very image it gave, not just equal pixels.
struct DocumentCase {
    const char* what;
    const char* document;
    int result;
    bool changes;  // the speck of the test image is gone afterwards
};

// Two handles start their temporal filters on two threads of a fresh
// process, the second once the first has (told by a relaxed flag, which
// orders nothing, as between two applications' threads): nothing the two
// share is left unsynchronised (ThreadSanitizer), and each starts from its
// own frame.
TEST(Filters, KalmanOfTwoHandlesStartsOnTwoThreads) {
    ZQ_TEST_IN_FRESH_PROCESS();
    const TestCamera camera;
    void* first = TofHandle(camera);
    void* second = TofHandle(camera);
    // The two depths lie far apart, so any state that leaked from one handle into the other would
    // show in the output.
    Image16 near(camera.width, camera.height, 1, 1000);
    Image16 far(camera.width, camera.height, 1, 1800);
    ASSERT_EQ(Dp().SetSrcImage(first, near.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    ASSERT_EQ(Dp().SetSrcImage(second, far.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    const std::string document = Document("kalman", "{}");
    std::atomic<bool> started{false};
    // Begins as a failure, so the check after the join passes only if the thread stored a success.
    int second_result = ZQ_DP_E_FAILED;
    std::thread later([&] {
        // Bounds the wait, so the thread goes on after 20 seconds even if the flag is never seen.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!started.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        second_result = Dp().ApplyFilter(second, document.c_str(), false);
    });
    // Must not be an ASSERT: returning from the test here would destroy a thread that has not been
    // joined, which ends the process.
    EXPECT_EQ(Dp().ApplyFilter(first, document.c_str(), false), ZQ_DP_OK);
    started.store(true, std::memory_order_relaxed);
    // The join makes the thread's write to `second_result` visible here, which the relaxed flag
    // would not.
    later.join();
    EXPECT_EQ(second_result, ZQ_DP_OK);
    // A temporal filter's first frame is its own estimate, so each output must equal its own input
    // exactly.
    for (auto pair : {std::make_pair(first, &near), std::make_pair(second, &far)}) {
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(pair.first, &out, nullptr, nullptr), ZQ_DP_OK);
        const uint16_t* d = static_cast<const uint16_t*>(out.data);
        EXPECT_EQ(std::vector<uint16_t>(d, d + pair.second->pixels.size()), pair.second->pixels);
    }
}

TEST(Filters, DocumentRules) {
    // The cases follow one pattern. Text that is not one complete JSON value is an argument error;
    // valid JSON without a usable enabled entry is a success that does nothing; a wrong parameter
    // in an enabled entry refuses the whole document.
    const DocumentCase cases[] = {
        {"no function list, as the SDK passes it", "{}", ZQ_DP_OK, false},
        {"an empty list", R"({"filter_func":[]})", ZQ_DP_OK, false},
        {"a list that is not a list", R"({"filter_func":3})", ZQ_DP_OK, false},
        {"a document that is not an object", "[1,2]", ZQ_DP_OK, false},
        {"not JSON", "filter_func: median", ZQ_DP_E_ARGUMENT, false},
        {"JSON with more after it", R"({"filter_func":[]} x)", ZQ_DP_E_ARGUMENT, false},
        {"an empty text", "", ZQ_DP_E_ARGUMENT, false},
        {"a disabled entry", R"({"filter_func":[{"func_name":"median","func_param":{"r":2},"is_enable":false}]})",
         ZQ_DP_OK, false},
        {"an entry without is_enable", R"({"filter_func":[{"func_name":"median","func_param":{"r":2}}]})", ZQ_DP_OK,
         false},
        {"is_enable not a boolean", R"({"filter_func":[{"func_name":"median","is_enable":1}]})", ZQ_DP_OK, false},
        {"an unknown name", R"({"filter_func":[{"func_name":"sharpen","func_param":{},"is_enable":true}]})", ZQ_DP_OK,
         false},
        {"names are exact", R"({"filter_func":[{"func_name":"Median","func_param":{},"is_enable":true}]})", ZQ_DP_OK,
         false},
        {"entries that are not objects are skipped",
         R"({"filter_func":[7,{"func_name":"median","func_param":{"r":2},"is_enable":true}]})", ZQ_DP_OK, true},
        {"missing parameters take the defaults", R"({"filter_func":[{"func_name":"median","is_enable":true}]})",
         ZQ_DP_OK, true},
        {"an empty parameter object too",
         R"({"filter_func":[{"func_name":"median","func_param":{},"is_enable":true}]})", ZQ_DP_OK, true},
        {"a radius out of range", R"({"filter_func":[{"func_name":"median","func_param":{"r":9},"is_enable":true}]})",
         ZQ_DP_E_ARGUMENT, false},
        {"a radius that is not whole",
         R"({"filter_func":[{"func_name":"median","func_param":{"r":2.5},"is_enable":true}]})", ZQ_DP_E_ARGUMENT,
         false},
        {"a negative threshold",
         R"({"filter_func":[{"func_name":"floodfill","func_param":{"threshold":-1},"is_enable":true}]})",
         ZQ_DP_E_ARGUMENT, false},
        {"a text for a number",
         R"({"filter_func":[{"func_name":"bilateral","func_param":{"sigma_d":"2"},"is_enable":true}]})",
         ZQ_DP_E_ARGUMENT, false},
        {"parameters that are not an object",
         R"({"filter_func":[{"func_name":"kalman","func_param":5,"is_enable":true}]})", ZQ_DP_E_ARGUMENT, false},
        {"a bad later entry refuses the whole document before anything changes",
         R"({"filter_func":[{"func_name":"median","is_enable":true},)"
         R"({"func_name":"overexposurefilter","func_param":{"overexposure_thr":0},"is_enable":true}]})",
         ZQ_DP_E_ARGUMENT, false},
        {"a bad disabled entry is not read",
         R"({"filter_func":[{"func_name":"median","is_enable":true},)"
         R"({"func_name":"median","func_param":{"r":99},"is_enable":false}]})",
         ZQ_DP_OK, true},
    };
    Image16 depth(kWidth, kHeight, 1, 1500);
    // The speck tells whether a median ran: 4000 becomes the wall's 1500 if it did.
    depth.At(30, 30) = 4000;
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    for (const DocumentCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The frame is given again for each case, as a document that succeeded has replaced the
        // handle's image with a filtered one.
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        EXPECT_EQ(Dp().ApplyFilter(h, c.document, false), c.result);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        if (c.changes) {
            EXPECT_EQ(Sample16(out, 30, 30), 1500);
        } else {
            // Compares addresses, which is stricter than comparing pixels: the library may not
            // even hand back a copy. This holds for refused documents as well as for those with
            // nothing to do.
            EXPECT_EQ(out.data, depth.pixels.data()) << "the frame is handed back as it was given";
        }
    }
    EXPECT_EQ(Dp().ApplyFilter(h, nullptr, false), ZQ_DP_E_ARGUMENT);
}

TEST(Filters, ImagesTheyNeed) {
    const std::string median = Document("median", R"({"r":2})");
    const std::string saturation = Document("overexposurefilter", R"({"overexposure_r":1,"overexposure_thr":1000})");
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    // The order of the checks matters from here on: each relies on the frame, or the lack of one,
    // that the handle holds at that point.
    EXPECT_EQ(Dp().ApplyFilter(h, median.c_str(), false), ZQ_DP_E_ORDER) << "no frame";
    Image16 amplitude(kWidth, kHeight, 1, 3000);
    // This frame holds an amplitude but no depth, which counts as a missing step and not as a bad
    // argument.
    ASSERT_EQ(Dp().SetSrcImage(h, kNoImage, amplitude.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyFilter(h, median.c_str(), false), ZQ_DP_E_ORDER) << "no depth in the frame";
    EXPECT_EQ(Dp().ApplyFilter(h, "{}", false), ZQ_DP_OK) << "nothing to do needs no depth";

    Image16 depth(kWidth, kHeight, 1, 1500);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyFilter(h, saturation.c_str(), false), ZQ_DP_OK) << "no amplitude: nothing to judge by";
    ZqMat out = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
    // The same address shows that the filter was passed over without making a copy.
    EXPECT_EQ(out.data, depth.pixels.data());

    // Half the depth's width. SetSrcImage accepts the pair; the mismatch is reported only by a
    // filter that reads both images.
    Image16 small(kWidth / 2, kHeight, 1, 3000);
    ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), small.Mat(), kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyFilter(h, saturation.c_str(), false), ZQ_DP_E_SIZE);
    EXPECT_EQ(Dp().ApplyFilter(h, median.c_str(), false), ZQ_DP_OK) << "the amplitude's size is no concern of this one";

    // An 8-bit image is accepted as a frame, and the type is refused only once a filter wants to
    // use it as depth.
    Image8 colour_like(kWidth, kHeight, 1, 9);
    ASSERT_EQ(Dp().SetSrcImage(h, colour_like.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
    EXPECT_EQ(Dp().ApplyFilter(h, median.c_str(), false), ZQ_DP_E_ARGUMENT) << "depth is 16-bit";
}

// Flying pixels between two walls of an image too short (or too narrow) to
// have neighbours r pixels away across it: still found along it.
TEST(Filters, FlyingPixelsOfShortAndNarrowImages) {
    struct ShapeCase {
        int width;
        int height;
        bool along_rows;  // the walls meet across the columns (else across the rows)
    };
    // With r = 2 a pixel needs two neighbours on each side, five in a line, so 4 or 1 across is
    // too few. The 64 x 48 case is the ordinary shape for comparison.
    const ShapeCase cases[] = {{64, 4, true}, {64, 1, true}, {4, 64, false}, {1, 64, false}, {64, 48, true}};
    const std::string document = Document("rmFlyPix", R"({"k0":20,"k1":0.04,"r":2})");
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Image16 depth(c.width, c.height);
        // The ramp between the walls as a function of the position along the long side: 30, 31 and
        // 32 give 1250, 1500 and 1750.
        auto wall = [](int i) {
            return static_cast<uint16_t>(i < 30 ? 1000 : (i > 32 ? 2000 : 1000 + 250 * (i - 29)));
        };
        for (int v = 0; v < c.height; ++v) {
            for (int u = 0; u < c.width; ++u) {
                depth.At(u, v) = wall(c.along_rows ? u : v);
            }
        }
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyFilter(h, document.c_str(), false), ZQ_DP_OK);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        for (int v = 0; v < c.height; ++v) {
            for (int u = 0; u < c.width; ++u) {
                const int i = c.along_rows ? u : v;
                const bool flying = i >= 30 && i <= 32;
                ASSERT_EQ(Sample16(out, u, v), flying ? 0 : depth.At(u, v)) << u << "," << v;
            }
        }
    }
}

// Parameters at the end of their ranges where a filter has nothing to do:
// the depth comes back as it was, however close to that end they lie.
TEST(Filters, ParametersThatAskForNothingLeaveTheDepth) {
    // Some of these sit at the edge of what a double can hold: 1e-160 squared is 1e-320, whose
    // reciprocal overflows, and 1e-300 squared is zero. A weight computed from such a square must
    // not turn into a wrong depth. A floodfill threshold of 1 asks for nothing because no region
    // has fewer than one pixel.
    const std::string documents[] = {
        Document("median", R"({"r":0})"),
        Document("floodfill", R"({"threshold":1})"),
        Document("rmFlyPix", R"({"r":0})"),
        Document("bilateral", R"({"sigma_a":0,"sigma_d":2})"),
        Document("bilateral", R"({"sigma_a":1.5,"sigma_d":0})"),
        Document("bilateral", R"({"sigma_a":1.5,"sigma_d":1e-160})"),
        Document("bilateral", R"({"sigma_a":1.5,"sigma_d":1e-320})"),
        Document("bilateral", R"({"sigma_a":1e-300,"sigma_d":2})"),
        Document("overexposurefilter", R"({"overexposure_r":3,"overexposure_thr":65535})"),
    };
    // Noise on both walls means that any smoothing at all would alter some pixel; a flat image
    // would hide it.
    Image16 depth = NoisyStep(8);
    depth.At(10, 10) = 0;
    // One below the threshold of 65535 everywhere, so no pixel counts as saturated.
    Image16 amplitude(kWidth, kHeight, 1, 65534);
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), amplitude.Mat(), kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyFilter(h, document.c_str(), false), ZQ_DP_OK);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        const uint16_t* p = static_cast<const uint16_t*>(out.data);
        // Compares the pixels and not the address, so a filter that ran and produced an identical
        // copy passes too.
        EXPECT_EQ(std::vector<uint16_t>(p, p + depth.pixels.size()), depth.pixels);
    }
}

// Bilateral smoothing of a flat wall beside a large hole, over the whole
// range of its parameters: the pixels without depth weigh nothing, so the
// wall keeps its depth right up to the hole's edge.
TEST(Filters, BilateralCountsNoHoleAsADepth) {
    struct SigmaCase {
        double sigma_a;
        double sigma_d;
    };
    const SigmaCase cases[] = {{1.0, 1.0}, {3.0, 10.0}, {3.0, 30.0}, {3.0, 50.0}, {10.0, 50.0}};
    Image16 depth(kWidth, kHeight, 1, 1500);
    for (int v = 0; v < kHeight; ++v) {
        for (int u = 0; u < kWidth; ++u) {
            // Two holes: columns 0 to 19 over the full height, and the lower right corner beyond
            // column 40 and row 30. The wall thus meets straight edges and a corner.
            depth.At(u, v) = u < 20 || (v > 30 && u > 40) ? 0 : depth.At(u, v);
        }
    }
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    for (const SigmaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma_a " << c.sigma_a << ", sigma_d " << c.sigma_d);
        // std::to_string writes plain decimals such as 3.000000, which are valid JSON numbers.
        const std::string document = Document("bilateral", R"({"sigma_a":)" + std::to_string(c.sigma_a) +
                                                               R"(,"sigma_d":)" + std::to_string(c.sigma_d) + "}");
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        ASSERT_EQ(Dp().ApplyFilter(h, document.c_str(), false), ZQ_DP_OK);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        int worst = 0;
        for (int v = 0; v < kHeight; ++v) {
            for (int u = 0; u < kWidth; ++u) {
                const int got = Sample16(out, u, v);
                if (depth.At(u, v) == 0) {
                    ASSERT_EQ(got, 0) << u << "," << v << ": a hole is not filled";
                } else {
                    // Keeps the largest error over all pixels with depth, so a failure reports how
                    // far the wall was pulled.
                    worst = std::max(worst, std::abs(got - 1500));
                }
            }
        }
        // One unit is left for rounding. A hole counted as depth 0 with a weight of just 1 % would
        // already pull 1500 down by 15.
        EXPECT_LE(worst, 1) << "the wall is pulled towards the hole";
    }
}

// A depth image beyond the library's bounds is refused before any filter
// runs on it; one at the bound is filtered.
TEST(Filters, DepthBeyondTheBoundsIsRefused) {
    struct SizeCase {
        int width;
        int height;
        int result;
    };
    // The first two exceed 8192 on one side by one. 4097 x 4096 stays within that on both sides
    // and is refused all the same, so the number of pixels is bounded too. 8192 x 2 has the
    // longest side that is accepted.
    const SizeCase cases[] = {
        {8193, 1, ZQ_DP_E_SIZE},
        {1, 8193, ZQ_DP_E_SIZE},
        {4097, 4096, ZQ_DP_E_SIZE},
        {8192, 2, ZQ_DP_OK},
    };
    const std::string document = Document("floodfill", R"({"threshold":3})");
    void* h = nullptr;
    ASSERT_EQ(Dp().GetHandle(&h), ZQ_DP_OK);
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Image16 depth(c.width, c.height, 1, 1500);
        // The size is not judged here: even the oversized images are accepted as frames, and the
        // refusal comes from ApplyFilter.
        ASSERT_EQ(Dp().SetSrcImage(h, depth.Mat(), kNoImage, kNoImage), ZQ_DP_OK);
        EXPECT_EQ(Dp().ApplyFilter(h, document.c_str(), false), c.result);
        ZqMat out = kNoImage;
        ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
        // Holds in both directions: a refused frame comes back at the host's own address, and a
        // filtered one must come back at another, which shows the filter really ran although the
        // flat wall gives it nothing to remove.
        EXPECT_EQ(out.data == depth.pixels.data(), c.result != ZQ_DP_OK) << "a refused frame is handed back as given";
    }
}

}  // namespace
}  // namespace zqdptest
