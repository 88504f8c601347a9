// The point-cloud files of both families: exact headers, the filters and the
// counted N, numbers as "%g" in the "C" locale (also under a German locale),
// the file type decided before anything is opened, and failed writes.
#include "api/common/point_cloud_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/read_file.h"
#include "tests/support/scoped_env.h"

namespace {

using FQAPI::FormatGeneral;
using FQAPI::PointCloudFamily;
using FQAPI::PointCloudFileStatus;
using FQAPI::PointCloudFileType;
using FQAPI::WritePointCloudFile;

using zqtest::ReadFile;

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string General(float value) {
    char text[FQAPI::kGeneralNumberMaxChars];
    // FormatGeneral returns the number of characters written, and the string is built from that
    // count, so no terminating zero is needed in the buffer.
    return std::string(text, FormatGeneral(value, text));
}

// "%g" of the value in the "C" locale, whatever the thread's locale is.
std::string PrintfGeneral(float value) {
    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // uselocale changes the calling thread only. The old locale is put back before c_locale is
    // freed, because a locale still in use must not be freed.
    const locale_t previous = uselocale(c_locale);
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    uselocale(previous);
    freelocale(c_locale);
    return text;
}

// Copies the bits instead of converting the number, so it can produce denormals, infinities and
// NaNs: 0x3f800000 gives 1.0, not 1065353216.
float FromBits(uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Writes `points` (x, y, z triples) as one row and returns the file's text.
std::string Save(const std::string& path, PointCloudFamily family, const std::vector<float>& points,
                 FQAPI::PointCloudWriteResult* result_out = nullptr) {
    // The type comes from the path's extension, so a test chooses the format by the file name
    // alone.
    PointCloudFileType type{};
    EXPECT_EQ(FQAPI::PointCloudFileTypeOf(path, &type), PointCloudFileStatus::kOk) << path;
    // Width is the number of whole triples and height is 1; twelve floats make a 4 x 1 cloud.
    const int count = static_cast<int>(points.size() / 3);
    const FQAPI::PointCloudWriteResult result =
        WritePointCloudFile(path, type, family, points.data(), points.size(), count, 1);
    // A failed expectation does not stop here, so the text is still returned and the caller's
    // comparison shows what was written.
    EXPECT_EQ(result.status, PointCloudFileStatus::kOk) << path << " errno " << result.error_number;
    if (result_out != nullptr) {
        *result_out = result;
    }
    return ReadFile(path);
}

// The header is split where the vertex count goes. The count must be the number of points that
// pass the filter, not the size of the image.
const char kPlyHeader0[] =
    "ply\n"
    "format ascii 1.0\n"
    "comment PCL generated\n"
    "element vertex ";
const char kPlyHeader1[] =
    "\n"
    "property float x\n"
    "property float y\n"
    "property float z\n"
    "property uchar red\n"
    "property uchar green\n"
    "property uchar blue\n"
    "end_header\n";

// The count appears twice, as WIDTH and as POINTS, with HEIGHT fixed at 1: filtering breaks up the
// image rows, so the points are stored as one row. PCD readers expect POINTS to equal WIDTH times
// HEIGHT.
std::string GigePcdHeader(int n) {
    const std::string count = std::to_string(n);
    return "# .PCD v0.7 - Point Cloud Data file format\n"
           "VERSION 0.7\n"
           "FIELDS x y z\n"
           "SIZE 4 4 4\n"
           "TYPE F F F\n"
           "COUNT 1 1 1\n"
           "WIDTH " +
           count +
           "\n"
           "HEIGHT 1\n"
           "VIEWPOINT 0 0 0 1 0 0 0\n"
           "POINTS " +
           count + "\nDATA ascii\n";
}

// Differs from the other family in three places: the version is written ".5", there is a fourth
// unsigned field for colour, and there is no VIEWPOINT line. The fourth field has to match the
// extra number on each point line.
std::string TovrikPcdHeader(int n) {
    const std::string count = std::to_string(n);
    return "# .PCD v.5 - Point Cloud Data file format\n"
           "VERSION .5\n"
           "FIELDS x y z rgb\n"
           "SIZE 4 4 4 4\n"
           "TYPE F F F U\n"
           "COUNT 1 1 1 1\n"
           "WIDTH " +
           count +
           "\n"
           "HEIGHT 1\n"
           "POINTS " +
           count + "\nDATA ascii\n";
}

// Pins the six significant digits of "%g", its switch to exponents below 1e-4 and from 1e6 on, and
// the signs of zero and NaN. Rounding comes before the choice of form: 999999.5 rounds to 1000000
// and is therefore printed as "1e+06".
TEST(PointCloudNumbers, GeneralFormTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {1500.0f, "1500"},
        {-123.457f, "-123.457"},
        {0.0001f, "0.0001"},  // just below 1e-4, rounds up into its decade
        {1e-05f, "1e-05"},
        {1234567.0f, "1.23457e+06"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {0.5f, "0.5"},
        {1.0f, "1"},
        {-1.0f, "-1"},
        {100000.0f, "100000"},
        {999999.0f, "999999"},
        {999999.5f, "1e+06"},   // rounds into the exponent form
        {123456.5f, "123456"},  // an exact tie goes to the even digit
        {123457.5f, "123458"},
        {0.9999996f, "1"},
        {99999.96f, "100000"},
        {3.14159265f, "3.14159"},
        {0.000123456f, "0.000123456"},
        {1e6f, "1e+06"},
        {std::numeric_limits<float>::max(), "3.40282e+38"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        {nan, "nan"},
        {-nan, "-nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) {
        // The bits are added to the message because two neighbouring floats can print the same six
        // digits.
        EXPECT_EQ(General(c.value), c.text) << "bits " << std::hex << [&] {
            uint32_t bits = 0;
            std::memcpy(&bits, &c.value, sizeof bits);
            return bits;
        }();
        // Comparing with the C library as well checks the table itself, so a wrong expected text
        // cannot pass as the rule.
        EXPECT_EQ(General(c.value), PrintfGeneral(c.value));
    }
}

TEST(PointCloudNumbers, SameTextAsPrintfOverTheFloats) {
    // Random bit patterns (every range and sign), values around each decade
    // boundary, and the depth camera's usual range.
    std::mt19937 random(20240710);
    std::vector<float> values;
    for (int i = 0; i < 200000; ++i) {
        // The generator gives 32 bits, the width of a float, so NaNs, infinities and denormals
        // turn up along with ordinary numbers.
        values.push_back(FromBits(static_cast<uint32_t>(random())));
    }
    for (int decade = -6; decade <= 7; ++decade) {
        // Around each power of ten from 1e-6 to 1e7 the loop walks 64 neighbouring floats down and
        // 64 up, with both signs. A wrong exponent estimate would show here, and random values
        // seldom land this close.
        const float edge = static_cast<float>(std::pow(10.0, decade));
        float below = edge;
        float above = edge;
        for (int step = 0; step < 64; ++step) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 1e30f);
            values.insert(values.end(), {below, above, -below, -above});
        }
        // Nearly a decade: the values that round up into the next one.
        const float top = static_cast<float>(std::pow(10.0, decade) * 9.999995);
        // Six digits of 9.999995 are on the edge of rounding to 10. Near there floats are about
        // 9.5e-7 apart, so the walk reaches 10 itself after some five steps and covers the change
        // of decade. The step counter is a float too, which holds 0 to 64 exactly.
        for (float v = top, step = 0; step < 64; ++step) {
            values.push_back(v);
            v = std::nextafter(v, 1e30f);
        }
    }
    // Both signs are drawn, since lateral coordinates are negative as often as positive. The
    // generator continues from the loop above, so changing the number of draws there changes these
    // values.
    std::uniform_real_distribution<float> depth(-5000.0f, 5000.0f);
    for (int i = 0; i < 100000; ++i) {
        values.push_back(depth(random));
    }
    int differences = 0;
    for (float value : values) {
        const std::string ours = General(value);
        const std::string theirs = PrintfGeneral(value);
        // The counter rises for each difference, but only the first ten are printed; the final
        // check still sees the full number.
        if (ours != theirs && ++differences <= 10) {
            ADD_FAILURE() << "ours '" << ours << "', printf '" << theirs << "'";
        }
    }
    EXPECT_EQ(differences, 0);
}

TEST(PointCloudFiles, HeadersAndLinesOfBothFamilies) {
    // Second point has no depth; the third is the float nearest 0.0001
    // (below it), kept by the GigE ".ply"/".pcd" float compare only.
    const float edge = 0.0001f;
    // Four points, chosen so that the formats disagree: the text file keeps two of them, the other
    // two formats three.
    const std::vector<float> points = {1.5f, -2.25f, 1500.0f, 7.0f,      8.0f,   0.0f,
                                       0.5f, 0.5f,   edge,    -123.457f, 1e-05f, 1.0f};
    // The float lies a little below 0.0001 but prints as "0.0001", so the text in the file does
    // not show why the text format drops the point.
    const std::string edge_text = General(edge);

    // The text format widens Z to double before comparing it with 0.0001, so the third point falls
    // just short and is left out.
    EXPECT_EQ(Save("gige.txt", PointCloudFamily::kGige, points), "1.5 -2.25 1500\n-123.457 1e-05 1\n");
    EXPECT_EQ(Save("gige.ply", PointCloudFamily::kGige, points),
              std::string(kPlyHeader0) + "3" + kPlyHeader1 + "1.5 -2.25 1500 255 255 255\n0.5 0.5 " + edge_text +
                  " 255 255 255\n-123.457 1e-05 1 255 255 255\n");
    EXPECT_EQ(Save("gige.pcd", PointCloudFamily::kGige, points),
              GigePcdHeader(3) + "1.5 -2.25 1500\n0.5 0.5 " + edge_text + "\n-123.457 1e-05 1\n");

    // The second family: ".txt" every point; ".ply"/".pcd" only Z >= 1.0, a
    // packed colour on every ".pcd" line.
    const std::vector<float> tovrik = {1.5f, 2.5f, 1.0f, 3.0f, 4.0f, 0.0f, 5.0f, 6.0f, 0.999f, 1234567.0f, 0.0f, 2.0f};
    // The text file of this family has no filter: the point with zero depth and the one at 0.999
    // are both written.
    EXPECT_EQ(Save("second.txt", PointCloudFamily::kTovrik, tovrik), "1.5 2.5 1\n3 4 0\n5 6 0.999\n1.23457e+06 0 2\n");
    // The limit is 1.0 inclusive: the first point at exactly 1.0 stays, 0.999 is dropped although
    // it is close, and the header count becomes 2.
    EXPECT_EQ(Save("second.ply", PointCloudFamily::kTovrik, tovrik),
              std::string(kPlyHeader0) + "2" + kPlyHeader1 + "1.5 2.5 1 255 255 255\n1.23457e+06 0 2 255 255 255\n");
    EXPECT_EQ(Save("second.pcd", PointCloudFamily::kTovrik, tovrik),
              TovrikPcdHeader(2) + "1.5 2.5 1 33554431\n1.23457e+06 0 2 33554431\n");
}

TEST(PointCloudFiles, FiltersAndCountsTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN depth fails every ">=" comparison and is dropped wherever there is a filter. Writing
    // the filter as "not less than" would let it through.
    const struct {
        PointCloudFamily family;
        PointCloudFileType type;
        float z;
        bool kept;
    } cases[] = {
        {PointCloudFamily::kGige, PointCloudFileType::kTxt, 0.0f, false},
        {PointCloudFamily::kGige, PointCloudFileType::kTxt, -1.0f, false},
        {PointCloudFamily::kGige, PointCloudFileType::kTxt, 0.0001f, false},  // widened: below 0.0001
        {PointCloudFamily::kGige, PointCloudFileType::kTxt, 0.00011f, true},
        {PointCloudFamily::kGige, PointCloudFileType::kTxt, nan, false},
        {PointCloudFamily::kGige, PointCloudFileType::kPly, 0.0001f, true},  // float compare
        {PointCloudFamily::kGige, PointCloudFileType::kPcd, 0.0001f, true},
        {PointCloudFamily::kGige, PointCloudFileType::kPly, 0.0f, false},
        {PointCloudFamily::kGige, PointCloudFileType::kPcd, 1500.0f, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kTxt, 0.0f, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kTxt, nan, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kTxt, -3.0f, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kPly, 0.999f, false},
        {PointCloudFamily::kTovrik, PointCloudFileType::kPly, 1.0f, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kPcd, 1.5f, true},
        {PointCloudFamily::kTovrik, PointCloudFileType::kPcd, nan, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FQAPI::PointCloudKeepsPoint(c.family, c.type, c.z), c.kept)
            << "family " << static_cast<int>(c.family) << " type " << static_cast<int>(c.type) << " z " << c.z;
    }

    // N counts what the point lines hold, over a 4 x 3 image (row-major).
    std::vector<float> cloud;
    for (int i = 0; i < 12; ++i) {
        // Depths are 0 for each third point and half the index otherwise: 0, 0.5, 1, 0, 2, 2.5 and
        // so on. The first family keeps 8 of the 12; the second keeps 12 as text and 7 in the
        // other formats, since 0.5 is below its limit.
        cloud.insert(cloud.end(), {static_cast<float>(i), static_cast<float>(-i), i % 3 == 0 ? 0.0f : 0.5f * i});
    }
    for (const auto family : {PointCloudFamily::kGige, PointCloudFamily::kTovrik}) {
        for (const char* name : {"n.txt", "n.ply", "n.pcd"}) {
            PointCloudFileType type{};
            ASSERT_EQ(FQAPI::PointCloudFileTypeOf(name, &type), PointCloudFileStatus::kOk);
            // The width and height are passed as 4 and 3, but the expected lines follow the buffer
            // index, so points must be written in row order.
            const auto result = WritePointCloudFile(name, type, family, cloud.data(), cloud.size(), 4, 3);
            ASSERT_EQ(result.status, PointCloudFileStatus::kOk);
            size_t expected = 0;
            std::string lines;
            for (int i = 0; i < 12; ++i) {
                const float* p = cloud.data() + 3 * i;
                // The expectation uses the same filter function that the table above has pinned,
                // so this part checks that the writer's count, header and lines agree with that
                // filter.
                if (FQAPI::PointCloudKeepsPoint(family, type, p[2])) {
                    ++expected;
                    lines += General(p[0]) + " " + General(p[1]) + " " + General(p[2]);
                    lines += type == PointCloudFileType::kPly ? " 255 255 255\n"
                             : type == PointCloudFileType::kPcd && family == PointCloudFamily::kTovrik ? " 33554431\n"
                                                                                                       : "\n";
                }
            }
            EXPECT_EQ(result.points, expected) << name;
            const std::string text = ReadFile(name);
            // Guards the subtraction in the next line: with a file shorter than the expected
            // lines, the unsigned difference would wrap to a huge offset.
            ASSERT_GE(text.size(), lines.size());
            EXPECT_EQ(text.substr(text.size() - lines.size()), lines) << name;
            if (type == PointCloudFileType::kPly) {
                // The newline is part of the search, so a count of 8 cannot be satisfied by a
                // header that says 80.
                EXPECT_NE(text.find("element vertex " + std::to_string(expected) + "\n"), std::string::npos);
            } else if (type == PointCloudFileType::kPcd) {
                EXPECT_NE(text.find("WIDTH " + std::to_string(expected) + "\n"), std::string::npos);
                EXPECT_NE(text.find("POINTS " + std::to_string(expected) + "\n"), std::string::npos);
            }
        }
    }
}

TEST(PointCloudFiles, CloudWithoutPointsStillWritesItsFile) {
    const std::vector<float> no_depth(3 * 6, 0.0f);
    for (const int width : {0, 3}) {
        const int height = width == 0 ? 0 : 2;  // an empty image, then one with no valid depth
        const auto write = [&](const char* name, PointCloudFamily family) {
            PointCloudFileType type{};
            EXPECT_EQ(FQAPI::PointCloudFileTypeOf(name, &type), PointCloudFileStatus::kOk);
            // A null buffer is allowed with a 0 x 0 image, because no point has to be read from
            // it. The float count of 18 may exceed what the image needs.
            const auto result = WritePointCloudFile(name, type, family, width == 0 ? nullptr : no_depth.data(),
                                                    no_depth.size(), width, height);
            EXPECT_EQ(result.status, PointCloudFileStatus::kOk);
            // The unfiltered format reports 3 x 2 = 6 points at zero depth; every other
            // combination reports none.
            EXPECT_EQ(result.points, family == PointCloudFamily::kTovrik && type == PointCloudFileType::kTxt
                                         ? static_cast<size_t>(width * height)
                                         : 0u);
            return ReadFile(name);
        };
        EXPECT_EQ(write("e.txt", PointCloudFamily::kGige), "");
        // The header is written even for no points, with a count of 0, so the result is still a
        // well-formed file.
        EXPECT_EQ(write("e.ply", PointCloudFamily::kGige), std::string(kPlyHeader0) + "0" + kPlyHeader1);
        EXPECT_EQ(write("e.pcd", PointCloudFamily::kGige), GigePcdHeader(0));
        EXPECT_EQ(write("s.pcd", PointCloudFamily::kTovrik), TovrikPcdHeader(0));
        std::string zeros;
        for (int i = 0; i < width * height; ++i) {
            zeros += "0 0 0\n";  // the second family's ".txt" keeps every point
        }
        EXPECT_EQ(write("s.txt", PointCloudFamily::kTovrik), zeros);
    }
}

TEST(PointCloudFiles, FileTypeFromTheLastDotInAnyCase) {
    // Only the part after the last dot decides, whatever its case. "scan.ply.bak" is therefore
    // unsupported, and a dot in a folder name counts as a dot, which separates kUnsupportedType
    // from kNoDot.
    const struct {
        const char* path;
        PointCloudFileStatus status;
        PointCloudFileType type;
    } cases[] = {
        {"scan.txt", PointCloudFileStatus::kOk, PointCloudFileType::kTxt},
        {"scan.TXT", PointCloudFileStatus::kOk, PointCloudFileType::kTxt},
        {"scan.Ply", PointCloudFileStatus::kOk, PointCloudFileType::kPly},
        {"SCAN.PCD", PointCloudFileStatus::kOk, PointCloudFileType::kPcd},
        {"dir.v2/scan.pcd", PointCloudFileStatus::kOk, PointCloudFileType::kPcd},
        {".ply", PointCloudFileStatus::kOk, PointCloudFileType::kPly},
        {"scan.xyz", PointCloudFileStatus::kUnsupportedType, {}},
        {"scan.ply.bak", PointCloudFileStatus::kUnsupportedType, {}},
        {"scan.", PointCloudFileStatus::kUnsupportedType, {}},
        {"scan.plyx", PointCloudFileStatus::kUnsupportedType, {}},
        {"scan.pl", PointCloudFileStatus::kUnsupportedType, {}},
        {"dir.v2/scan", PointCloudFileStatus::kUnsupportedType, {}},  // the only '.' is in a folder name
        {"scan", PointCloudFileStatus::kNoDot, {}},
        {"", PointCloudFileStatus::kNoDot, {}},
    };
    for (const auto& c : cases) {
        PointCloudFileType type = PointCloudFileType::kTxt;
        EXPECT_EQ(FQAPI::PointCloudFileTypeOf(c.path, &type), c.status) << c.path;
        // The output type is compared only on success; for the other statuses the table has no
        // value to hold it to.
        if (c.status == PointCloudFileStatus::kOk) {
            EXPECT_EQ(type, c.type) << c.path;
        }
    }
    // Deciding the type touches no file: an existing "scan.xyz" keeps its
    // bytes, and no "scan" is made.
    { std::ofstream("scan.xyz") << "keep me"; }
    PointCloudFileType type{};
    EXPECT_EQ(FQAPI::PointCloudFileTypeOf("scan.xyz", &type), PointCloudFileStatus::kUnsupportedType);
    // A path that is refused must leave no empty file behind, which is what the check on "scan"
    // below looks for.
    EXPECT_EQ(FQAPI::PointCloudFileTypeOf("scan", &type), PointCloudFileStatus::kNoDot);
    EXPECT_EQ(ReadFile("scan.xyz"), "keep me");
    EXPECT_FALSE(Exists("scan"));
}

TEST(PointCloudFiles, BadCloudOpensNothing) {
    { std::ofstream("old.ply") << "old cloud"; }
    // Twelve floats are four points, the measure for the cases below: 5 x 1 would need fifteen
    // floats, and 2 x 2 needs all twelve, so it fails with eleven.
    std::vector<float> xyz(3 * 4, 1.0f);
    // For 65536 x 65536 the product is 2 to the 32nd, which wraps to 0 in 32 unsigned bits and
    // would then look like an empty cloud. The size check has to use a wider type.
    const struct {
        const float* data;
        size_t floats;
        int width;
        int height;
    } cases[] = {
        {xyz.data(), xyz.size(), -1, 4},
        {xyz.data(), xyz.size(), 4, -1},
        {xyz.data(), xyz.size(), 5, 1},      // more points than the buffer holds
        {xyz.data(), xyz.size() - 1, 2, 2},  // the last point is cut
        {nullptr, 0, 1, 1},
        {xyz.data(), xyz.size(), 65536, 65536},  // width x height far beyond the buffer
    };
    for (const auto& c : cases) {
        const auto result = WritePointCloudFile("old.ply", PointCloudFileType::kPly, PointCloudFamily::kGige, c.data,
                                                c.floats, c.width, c.height);
        EXPECT_EQ(result.status, PointCloudFileStatus::kBadCloud) << c.width << " x " << c.height;
    }
    // The old bytes prove the order: the cloud is checked before the file is opened, since an
    // opening that truncates would already have lost them.
    EXPECT_EQ(ReadFile("old.ply"), "old cloud");
    // A buffer larger than the image is fine: only width x height points are read.
    const auto result =
        WritePointCloudFile("big.txt", PointCloudFileType::kTxt, PointCloudFamily::kGige, xyz.data(), xyz.size(), 1, 2);
    EXPECT_EQ(result.status, PointCloudFileStatus::kOk);
    // A 1 x 2 image uses six of the twelve floats, so two lines are written and the rest is
    // ignored.
    EXPECT_EQ(ReadFile("big.txt"), "1 1 1\n1 1 1\n");
}

// A cloud large enough to pass through the write buffer several times.
std::vector<float> LargeCloud(int width, int height) {
    // The fixed seed makes the cloud the same in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> lateral(-3000.0f, 3000.0f);
    std::uniform_real_distribution<float> depth(200.0f, 6000.0f);
    std::vector<float> xyz;
    xyz.reserve(static_cast<size_t>(3 * width * height));
    for (int i = 0; i < width * height; ++i) {
        // Each seventh point, starting with the first, is all zeros like a pixel without depth, so
        // skipped points are spread through the whole file.
        const bool valid = i % 7 != 0;
        // Values in a braced list are evaluated from left to right, so x, y and depth take their
        // random numbers in a fixed order.
        xyz.insert(xyz.end(),
                   {valid ? lateral(random) : 0.0f, valid ? lateral(random) : 0.0f, valid ? depth(random) : 0.0f});
    }
    return xyz;
}

TEST(PointCloudFiles, LargeCloudMatchesPrintfLineForLine) {
    const int width = 640, height = 480;
    const std::vector<float> xyz = LargeCloud(width, height);
    const auto result = WritePointCloudFile("large.txt", PointCloudFileType::kTxt, PointCloudFamily::kGige, xyz.data(),
                                            xyz.size(), width, height);
    ASSERT_EQ(result.status, PointCloudFileStatus::kOk);

    const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The locale is switched once around the loop instead of once per number, as PrintfGeneral
    // would do for about 800,000 values. No assertion stands between the switch and its undoing,
    // so no early return can leave it in force.
    const locale_t previous = uselocale(c_locale);
    std::string expected;
    size_t points = 0;
    char line[128];
    for (size_t i = 0; i < xyz.size(); i += 3) {
        // Repeats the text format's rule by hand, with the depth widened to double, and so does
        // not lean on PointCloudKeepsPoint.
        if (static_cast<double>(xyz[i + 2]) >= 0.0001) {
            const int length = std::snprintf(line, sizeof line, "%g %g %g\n", static_cast<double>(xyz[i]),
                                             static_cast<double>(xyz[i + 1]), static_cast<double>(xyz[i + 2]));
            expected.append(line, static_cast<size_t>(length));
            ++points;
        }
    }
    uselocale(previous);
    freelocale(c_locale);
    EXPECT_EQ(result.points, points);
    EXPECT_TRUE(ReadFile("large.txt") == expected);  // not printed: 10 MB
}

TEST(PointCloudFiles, GermanLocaleWritesNoComma) {
    // Debian ships the locale's sources (package "locales"); compile de_DE
    // into this test's own folder instead of the system's locale archive.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The path is made absolute because it is handed to the C library through LOCPATH as the place
    // to look for locales.
    const std::string folder = std::string(cwd) + "/locales";
    ::mkdir(folder.c_str(), 0755);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    const int built = std::system(command.c_str());
    // Success is judged by the compiled file and not by the exit status, because localedef can
    // return a non-zero status for mere warnings. The status is kept for the message.
    if (!Exists(folder + "/de_DE.UTF-8/LC_NUMERIC")) {
        const char* ci = std::getenv("CI");
        // With CI set to "true" a missing locale is a failure, so the test cannot drop out of
        // automated runs unnoticed; elsewhere it is skipped.
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "cannot build the de_DE locale (localedef: " << built << "; scripts/setup-deps installs locales)";
        }
        GTEST_SKIP() << "cannot build the de_DE locale (localedef: " << built << ")";
    }
    // Must be set before setlocale below, which is when the C library searches this folder.
    const zqtest::ScopedEnv locpath("LOCPATH", folder.c_str());
    // Copied into a string at once, because the next setlocale call may overwrite the text behind
    // the returned pointer.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[32];
    // Taken while the German locale is active. Without the comma in this probe, a file without
    // commas would prove nothing.
    std::snprintf(probe, sizeof probe, "%g", 1.5);
    const std::vector<float> xyz = {1.5f, -0.25f, 1500.5f, 1e-05f, 2.75f, 1234567.0f};
    std::string text[3];
    const char* names[] = {"de.txt", "de.ply", "de.pcd"};
    for (int i = 0; i < 3; ++i) {
        text[i] = Save(names[i], PointCloudFamily::kGige, xyz);
    }
    // Put back before the assertions below, since a failed ASSERT leaves the function and would
    // pass the German locale on to later tests.
    std::setlocale(LC_ALL, saved.c_str());

    ASSERT_STREQ(probe, "1,5") << "the German locale is not in effect";
    EXPECT_EQ(text[0], "1.5 -0.25 1500.5\n1e-05 2.75 1.23457e+06\n");
    for (const std::string& t : text) {
        // A decimal comma would also make the columns unreadable to programs that expect a point.
        EXPECT_EQ(t.find(','), std::string::npos) << t;
    }
}

TEST(PointCloudFiles, FailedOpenWriteAndCloseAreReported) {
    const std::vector<float> xyz = LargeCloud(640, 480);
    {
        const auto result = WritePointCloudFile("no/such/folder/a.ply", PointCloudFileType::kPly,
                                                PointCloudFamily::kGige, xyz.data(), xyz.size(), 640, 480);
        EXPECT_EQ(result.status, PointCloudFileStatus::kOpenFailed);
        // The error number has to be the one of the failed open; a later call that changes errno
        // must not replace it.
        EXPECT_EQ(result.error_number, ENOENT);
    }
    // A file-size limit part-way through the file, and at the close.
    for (const int height : {480, 1}) {
        SCOPED_TRACE(height);
        bool limited = false;
        // With 640 x 480 points the limit of 100000 bytes is hit after some buffers have gone out.
        // With one row the limit is 100 bytes, less than the header alone, so even a small file
        // that waits in the buffer until the end cannot fit.
        const auto result = zqtest::WithFileSizeLimit(height == 1 ? 100 : 100000, limited, [&] {
            return WritePointCloudFile("limited.pcd", PointCloudFileType::kPcd, PointCloudFamily::kGige, xyz.data(),
                                       xyz.size(), 640, height);
        });
        // If the limit could not be set, the write would succeed and the checks below would fail
        // for the wrong reason.
        ASSERT_TRUE(limited);
        EXPECT_EQ(result.status, PointCloudFileStatus::kWriteFailed);
        EXPECT_EQ(result.error_number, EFBIG);
        // What was written before the failure stays on disk, so a failed save can leave a partial
        // file; the status is what tells the caller.
        EXPECT_LE(ReadFile("limited.pcd").size(), height == 1 ? 100u : 100000u);
    }
}

// Only a regular file is written: a FIFO without a reader fails the open at
// once (it would hold the save until some reader came), a FIFO with one or
// a device is refused, and each is left as it was.
TEST(PointCloudFiles, OnlyRegularFilesAreWritten) {
    const std::vector<float> xyz = {1.5f, 2.5f, 1000.0f};
    ASSERT_EQ(::mkfifo("cloud.fifo.ply", 0600), 0);
    // The save runs on its own thread so that a blocking open can be noticed after 10 seconds
    // instead of hanging the whole test.
    auto save = std::async(std::launch::async, [&] {
        return WritePointCloudFile("cloud.fifo.ply", PointCloudFileType::kPly, PointCloudFamily::kGige, xyz.data(),
                                   xyz.size(), 1, 1);
    });
    if (save.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Held in the open: a reader lets it go, so the test ends.
        const int reader = ::open("cloud.fifo.ply", O_RDONLY | O_NONBLOCK);
        // Opening a read end releases a writer that waits in open. It stays open until the save
        // has ended, so the writer has a reader for the whole time.
        ADD_FAILURE() << "the open of a FIFO waited for a reader";
        save.wait();
        ::close(reader);
    }
    const FQAPI::PointCloudWriteResult fifo = save.get();
    EXPECT_EQ(fifo.status, PointCloudFileStatus::kOpenFailed);
    // ENXIO is what a non-blocking open for writing gives on a FIFO that has no reader.
    EXPECT_EQ(fifo.error_number, ENXIO);

    // With O_NONBLOCK the read end opens at once without a writer. Now the writer's open can
    // succeed, so the refusal has to come from a check of the file's kind.
    const int reader = ::open("cloud.fifo.ply", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto read_fifo = WritePointCloudFile("cloud.fifo.ply", PointCloudFileType::kPly, PointCloudFamily::kGige,
                                               xyz.data(), xyz.size(), 1, 1);
    EXPECT_EQ(read_fifo.status, PointCloudFileStatus::kOpenFailed);
    EXPECT_EQ(read_fifo.error_number, EINVAL);
    char byte = 0;
    // Zero means end of file: the FIFO is empty and no writer holds it. With the writer's
    // descriptor still open, this read would give -1 instead.
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
    ::close(reader);
    struct stat info {};
    ASSERT_EQ(::stat("cloud.fifo.ply", &info), 0);
    // The FIFO is still a FIFO, so the refused save neither removed it nor put a regular file in
    // its place.
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    if (Exists("/dev/full")) {
        // The link gives the device a name with a supported extension. The refusal must therefore
        // depend on what the link leads to, not on the name or on the link itself.
        ASSERT_EQ(::symlink("/dev/full", "full.txt"), 0);
        const auto device = WritePointCloudFile("full.txt", PointCloudFileType::kTxt, PointCloudFamily::kGige,
                                                xyz.data(), xyz.size(), 1, 1);
        EXPECT_EQ(device.status, PointCloudFileStatus::kOpenFailed);
        // The device is turned away at the open stage with EINVAL. Had it been written to,
        // /dev/full would have answered with ENOSPC and the status would be kWriteFailed.
        EXPECT_EQ(device.error_number, EINVAL);
    }
}

}  // namespace
