// The filters' row loops: the form this processor runs (AVX2 where it has
// it) gives the same bits as the portable form, on rows made to reach every
// branch of the filters (holes, jumps, restarts, flying pixels both ways,
// lengths that leave a tail), and the temporal filter's rows give the bits of
// a plain loop of its formula and what a textbook form of the filter gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dataprocess/src/row_kernels.h"

namespace zqdptest {
namespace {

using zqdp::FlyingPixelRows;

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The temporal filter as first written: restarted when it has no variance
// (no estimate) or the change is beyond the limit; a pixel without depth
// keeps a variance of 0.
void TextbookKalman(const uint16_t* depth, float* x, float* p, uint16_t* out, int count, float limit) {
    for (int u = 0; u < count; ++u) {
        const float z = depth[u];
        const bool restart = p[u] == 0.0f || std::fabs(z - x[u]) > limit * x[u];
        const float predicted = p[u] + 0.05f;
        const float gain = restart ? 1.0f : predicted / (predicted + 1.0f);
        x[u] = x[u] + gain * (z - x[u]);
        p[u] = depth[u] == 0 ? 0.0f : (restart ? 1.0f : gain);
        out[u] = depth[u] == 0 ? 0 : zqdp::Saturate16(x[u]);
    }
}

// The filter as a plain loop: its variance divided every frame, each pixel
// on its own.  Both forms of the rows must give its bits.
void PlainKalman(const uint16_t* depth, float* x, float* p, uint16_t* out, int count, float limit) {
    for (int u = 0; u < count; ++u) {
        const float z = depth[u];
        const bool restart = z == 0.0f || std::fabs(z - x[u]) > limit * x[u];
        const float predicted = p[u] + 0.05f;
        const float gain = restart ? 1.0f : predicted / (predicted + 1.0f);
        x[u] = x[u] + gain * (z - x[u]);
        p[u] = gain;
        out[u] = zqdp::Saturate16(x[u]);
    }
}

// A wall with a few millimetres of noise; now and then a hole, a pixel
// that jumps, a pixel that comes back.  Every eighth pixel lies at the
// largest depths and every eighth beside it at the smallest, with the same
// noise held within the range.
void NextFrame(std::mt19937& random, std::vector<uint16_t>* depth) {
    for (size_t i = 0; i < depth->size(); ++i) {
        uint16_t& d = (*depth)[i];
        const uint32_t roll = random() % 100;
        const int noise = static_cast<int>(random() % 21) - 10;
        if (roll < 3) {
            d = 0;
        } else if (i % 8 == 3) {
            d = static_cast<uint16_t>(std::min(65535, 65535 + noise));
        } else if (i % 8 == 4) {
            d = static_cast<uint16_t>(std::max(1, std::min(3, 1 + noise)));
        } else if (roll < 6 || d == 0) {
            d = static_cast<uint16_t>(1 + random() % 65535);
        } else {
            d = static_cast<uint16_t>(std::min<int>(65535, std::max<int>(1, d + noise)));
        }
    }
}

// Over enough frames for still pixels to settle (the variance reaches its
// fixed point after a few dozen), at the limits' ends and between them, on
// rows that leave a tail.
TEST(RowKernels, KalmanFormsGiveThePlainLoopsBitsAndTheTextbooks) {
    if (!zqdp::RowKernelsUseAvx2()) {
        std::printf("no AVX2 on this processor: the portable form is the one that runs\n");
    }
    for (const float limit : {0.0f, 0.01f, 0.3f, 0.999f, 1.0f}) {
        for (const int count : {1, 15, 16, 17, 31, 640 + 7}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(count) + " pixels");
            std::mt19937 random(static_cast<uint32_t>(count * 7919 + limit * 1000));
            std::vector<uint16_t> depth(static_cast<size_t>(count), 1500);
            std::vector<float> x[4], p[4];
            std::vector<uint16_t> out[4];
            for (int form = 0; form < 4; ++form) {
                x[form].assign(depth.size(), 0.0f);
                p[form].assign(depth.size(), 0.0f);
                out[form].assign(depth.size(), 0);
            }
            for (int frame = 0; frame < 100; ++frame) {
                NextFrame(random, &depth);
                zqdp::KalmanRow(depth.data(), x[0].data(), p[0].data(), out[0].data(), count, limit);
                zqdp::KalmanRowPortable(depth.data(), x[1].data(), p[1].data(), out[1].data(), count, limit);
                PlainKalman(depth.data(), x[2].data(), p[2].data(), out[2].data(), count, limit);
                TextbookKalman(depth.data(), x[3].data(), p[3].data(), out[3].data(), count, limit);
                ASSERT_EQ(out[0], out[2]) << "frame " << frame;
                ASSERT_EQ(out[1], out[2]) << "frame " << frame;
                if (limit < 1.0f) {
                    ASSERT_EQ(out[2], out[3]) << "frame " << frame;
                }
                for (size_t i = 0; i < depth.size(); ++i) {
                    for (int form = 0; form < 2; ++form) {
                        ASSERT_TRUE(SameBits(x[form][i], x[2][i]))
                            << "form " << form << " frame " << frame << " pixel " << i;
                        // A pixel whose estimate is 0 restarts whatever its variance.
                        ASSERT_TRUE(x[2][i] == 0.0f || SameBits(p[form][i], p[2][i]))
                            << "form " << form << " frame " << frame << " pixel " << i;
                    }
                    if (limit < 1.0f) {
                        ASSERT_TRUE(SameBits(x[2][i], x[3][i])) << "frame " << frame << " pixel " << i;
                    }
                }
            }
        }
    }
}

// Rows of a scene with two walls, a ramp between them (its pixels fly),
// holes and speckles of any depth.
std::vector<uint16_t> FlyingScene(std::mt19937& random, int width, int height) {
    std::vector<uint16_t> image(static_cast<size_t>(width) * height);
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const uint32_t roll = random() % 100;
            int d = u < width / 3 ? 1000 : (u > width / 3 + 4 ? 2000 : 1000 + 200 * (u - width / 3));
            d += static_cast<int>(random() % 7) - 3;
            if (roll < 8) {
                d = 0;
            } else if (roll < 14) {
                d = static_cast<int>(random() % 65536);
            }
            image[static_cast<size_t>(v) * width + u] = static_cast<uint16_t>(d);
        }
    }
    return image;
}

TEST(RowKernels, FlyingPixelFormsAgree) {
    std::mt19937 random(4242);
    int flown = 0;
    for (const int width : {11, 37, 100, 640}) {
        for (const int radius : {1, 2, 5}) {
            if (2 * radius >= width) {
                continue;
            }
            const int height = 2 * radius + 1;
            const std::vector<uint16_t> image = FlyingScene(random, width, height);
            const uint16_t* middle = image.data() + static_cast<size_t>(radius) * width;
            for (const float relative : {0.0f, 0.04f, 1.5f, 10.0f}) {
                for (const float absolute : {0.0f, 0.5f, 20.0f, 300.7f, 65535.0f}) {
                    for (const bool rows : {true, false}) {
                        SCOPED_TRACE("width " + std::to_string(width) + ", radius " + std::to_string(radius) +
                                     ", limit " + std::to_string(absolute) + " + " + std::to_string(relative) + " d" +
                                     (rows ? "" : ", row only"));
                        const FlyingPixelRows around{middle, rows ? image.data() : nullptr,
                                                     rows ? middle + static_cast<size_t>(radius) * width : nullptr,
                                                     radius};
                        std::vector<uint16_t> out(static_cast<size_t>(width), 7);
                        std::vector<uint16_t> portable(static_cast<size_t>(width), 9);
                        zqdp::FlyingPixelRow(around, width, relative, absolute, out.data());
                        zqdp::FlyingPixelRowPortable(around, width, relative, absolute, portable.data());
                        ASSERT_EQ(out, portable);
                        for (int u = 0; u < width; ++u) {
                            flown += middle[u] != 0 && out[static_cast<size_t>(u)] == 0;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(flown, 100) << "the rows must hold flying pixels for the comparison to mean anything";
}

TEST(RowKernels, SmoothingFormsAgree) {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (const int columns : {1, 9, 640 + 3}) {
        for (const bool last_row : {false, true}) {
            SCOPED_TRACE(std::to_string(columns) + " columns" + (last_row ? ", last row" : ""));
            std::vector<uint16_t> depth(static_cast<size_t>(columns)), depth_below(depth.size());
            std::vector<float> bar(depth.size()), bar_below(depth.size()), f(depth.size());
            for (size_t i = 0; i < depth.size(); ++i) {
                depth[i] = random() % 5 == 0 ? 0 : static_cast<uint16_t>(500 + random() % 3000);
                depth_below[i] = random() % 5 == 0 ? 0 : static_cast<uint16_t>(500 + random() % 3000);
                bar[i] = 10.0f * value(random);
                bar_below[i] = 10.0f * value(random);
                f[i] = 10.0f * value(random);
            }
            // Each dual field with its zero border: a column on the left, a row above.
            std::vector<float> px(depth.size() + 1, 0.0f), py(depth.size()), py_above(depth.size());
            for (size_t i = 0; i < depth.size(); ++i) {
                px[i + 1] = value(random) / 3.0f;
                py[i] = value(random) / 3.0f;
                py_above[i] = value(random) / 3.0f;
            }
            std::vector<float> px2 = px, py2 = py;
            zqdp::L1DualRow(depth.data(), depth_below.data(), bar.data(), bar_below.data(), last_row, px.data() + 1,
                            py.data(), columns, 0.35f);
            zqdp::L1DualRowPortable(depth.data(), depth_below.data(), bar.data(), bar_below.data(), last_row,
                                    px2.data() + 1, py2.data(), columns, 0.35f);
            std::vector<float> x(f.size()), bar_out(f.size()), x2, bar_out2(f.size());
            for (float& sample : x) {
                sample = 10.0f * value(random);
            }
            x2 = x;
            zqdp::L1PrimalRow(px.data() + 1, py.data(), py_above.data(), f.data(), x.data(), bar_out.data(), columns,
                              0.35f, 0.35f);
            zqdp::L1PrimalRowPortable(px2.data() + 1, py2.data(), py_above.data(), f.data(), x2.data(), bar_out2.data(),
                                      columns, 0.35f, 0.35f);
            for (size_t i = 0; i < depth.size(); ++i) {
                ASSERT_TRUE(SameBits(px[i + 1], px2[i + 1]) && SameBits(py[i], py2[i])) << "dual, column " << i;
                ASSERT_TRUE(SameBits(x[i], x2[i]) && SameBits(bar_out[i], bar_out2[i])) << "primal, column " << i;
            }
        }
    }
}

}  // namespace
}  // namespace zqdptest
