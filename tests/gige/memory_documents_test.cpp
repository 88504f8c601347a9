// The pure pieces of the memory-window documents: which windows have a file
// type, how a calibration document fills a sensor's arrays, and what each
// result of the file channel reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "api/gige/file_transfer_results.h"
#include "api/gige/memory_documents.h"

namespace {

using FQAPI::ApplyCalibrationDocument;
using FQAPI::DocumentFileType;

// Type 0 means the window has no file type in that direction. Reading and writing are looked up
// separately, so a window can have a type for one and none for the other. The address must match
// exactly: 0x10008129, one past the filter's window address, gives 0.
TEST(MemoryDocuments, FileTypesOfTheWindows) {
    struct Row {
        uint32_t addr;
        int read_type;
        int write_type;
    };
    const Row rows[] = {
        {0x10008128, 20, 20},                      // filter
        {0x10009928, 21, 21},                      // algorithm parameters
        {0x10008D28, 22, 0},                       // parameter capabilities: read only
        {0x1002B1B8, 23, 0},                       // function capabilities: read only
        {0x1002E1F0, 0, 0},                        // calibration documents: memory only
        {0x1002EDF0, 0, 0},   {0x1000A528, 0, 0},  // version texts
        {0x1002B178, 0, 0},   {0x1002BDF0, 0, 0},  // map names
        {0x10008129, 0, 0},
    };
    for (const Row& row : rows) {
        // The flag selects the direction: true asks for the read type, false for the write type.
        EXPECT_EQ(DocumentFileType(row.addr, true), row.read_type) << std::hex << row.addr;
        EXPECT_EQ(DocumentFileType(row.addr, false), row.write_type) << std::hex << row.addr;
    }
}

// One sensor's arrays, every place first marked with a value no document has.
struct Arrays {
    float tof[9];
    float rgb[9];
    // Both extrinsic arrays hold the rotation in places 0 to 8 and the translation in places 9 to
    // 11.
    float rgb_extr[12];
    float virtual_extr[12];
    // One array shared by both sensors: the ToF coefficients start at place 0, and the colour
    // coefficients follow at a place that depends on their count.
    float dist[10];

    // The marks make three outcomes distinguishable afterwards: a place that was written, one that
    // was set to zero and one that was left alone.
    Arrays() {
        for (float* array : {tof, rgb}) {
            std::fill(array, array + 9, -7.0f);
        }
        std::fill(rgb_extr, rgb_extr + 12, -7.0f);
        std::fill(virtual_extr, virtual_extr + 12, -7.0f);
        std::fill(dist, dist + 10, -7.0f);
    }
    // Taken by value, so the call works on a string of its own even when a test passes a literal.
    // The arrays are handed over in the order of their declaration.
    void Apply(std::string document) { ApplyCalibrationDocument(document, {tof, rgb, rgb_extr, virtual_extr, dist}); }
    // A copy in a std::array lets EXPECT_EQ compare and print all ten places at once, which a
    // plain array member does not allow.
    std::array<float, 10> Dist() const {
        std::array<float, 10> out{};
        std::copy(dist, dist + 10, out.begin());
        return out;
    }
};

// Must equal the mark the Arrays constructor writes, or each expectation of an untouched place
// fails.
constexpr float K = -7.0f;  // kept

// The ToF values fill from place 0, nine at most. The colour values then start at the place equal
// to their own count, not after the ToF values: five start at place 5, two at place 2. What
// follows them up to place 9 becomes zero, and a gap before them keeps its old content. Without a
// colour key the zeros start at the ToF count, whereas an empty colour array has count 0 and so
// clears everything, the ToF values included.
TEST(MemoryDocuments, DistortionCoefficientsFollowTheColourCount) {
    struct Row {
        const char* name;
        const char* document;
        // In the row with non-numbers the counts are taken after skipping: [true,6] counts as one
        // value, so 6 lands at place 1 and replaces the ToF value 2 there.
        std::array<float, 10> dist;
    };
    const Row rows[] = {
        {"five and five",
         R"({"distCoeffs_TOF": [1,2,3,4,5], "distCoeffs_RGB": [6,7,8,9,10]})",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"three and five: places 3 and 4 kept",
         R"({"distCoeffs_TOF": [1,2,3], "distCoeffs_RGB": [6,7,8,9,10]})",
         {1, 2, 3, K, K, 6, 7, 8, 9, 10}},
        {"no colour: zeros from the ToF count", R"({"distCoeffs_TOF": [1,2,3,4]})", {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
        {"no ToF: kept, then the colour values from their count",
         R"({"distCoeffs_RGB": [6,7,8,9,10]})",
         {K, K, K, K, K, 6, 7, 8, 9, 10}},
        {"two colour values overwrite from place 2, zeros after them",
         R"({"distCoeffs_TOF": [1,2,3,4,5], "distCoeffs_RGB": [6,7]})",
         {1, 2, 6, 7, 0, 0, 0, 0, 0, 0}},
        {"nine colour values: only the first fits place 9",
         R"({"distCoeffs_TOF": [1,2], "distCoeffs_RGB": [6,7,8,9,10,11,12,13,14]})",
         {1, 2, K, K, K, K, K, K, K, 6}},
        {"an empty colour array: from place 0",
         R"({"distCoeffs_TOF": [1,2,3], "distCoeffs_RGB": []})",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"ten ToF values: nine taken", R"({"distCoeffs_TOF": [1,2,3,4,5,6,7,8,9,10]})", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
        {"neither: all zero", R"({})", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"not JSON: as without any key", "distCoeffs_TOF", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"values that are not numbers are skipped",
         R"({"distCoeffs_TOF": [1,"x",2], "distCoeffs_RGB": [true,6]})",
         {1, 6, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        // New arrays for each row put the marks back; otherwise a kept place would show the
        // previous row's values.
        Arrays arrays;
        arrays.Apply(row.document);
        EXPECT_EQ(arrays.Dist(), row.dist) << row.name;
    }
}

// Short and long lists are treated differently by kind. An intrinsic matrix or a rotation that is
// too short leaves its remaining places alone, a short translation is filled up with zeros, and a
// fourth translation value, 33 here, is dropped. Unknown keys have no effect.
TEST(MemoryDocuments, IntrinsicsAndExtrinsics) {
    Arrays arrays;
    arrays.Apply(R"({"Intr_TOF": [1,2,3,4,5,6,7,8,9], "Intr_RGB": [11,12,13],
                     "RDtoRGB": [21,22,23,24,25,26,27,28,29], "TDtoRGB": [30,31,32,33],
                     "RDtoVirtualTOF": [41,42], "TDtoVirtualTOF": [50, 1e39], "unknown": [1]})");
    const float tof[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float rgb[9] = {11, 12, 13, K, K, K, K, K, K};  // places without a value keep theirs
    // Nine rotation values, then the first three of the four translation values.
    const float rgb_extr[12] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // A translation of one value: zeros after it; a number beyond the float
    // range reads as infinity.
    const float virtual_extr[12] = {41, 42, K, K, K, K, K, K, K, 50, std::numeric_limits<float>::infinity(), 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(arrays.tof[i], tof[i]) << i;
        EXPECT_EQ(arrays.rgb[i], rgb[i]) << i;
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(arrays.rgb_extr[i], rgb_extr[i]) << i;
        EXPECT_EQ(arrays.virtual_extr[i], virtual_extr[i]) << i;
    }
}

// Leaving a key out acts like an empty list: the rotation and the ToF matrix stay untouched, but
// places 9 to 11 are cleared all the same. Applying a document without translations therefore
// wipes the ones already in the arrays.
TEST(MemoryDocuments, MissingTranslationGivesZerosMissingRotationKeeps) {
    Arrays arrays;
    arrays.Apply(R"({"Intr_RGB": [1]})");
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(arrays.tof[i], K) << i;
        EXPECT_EQ(arrays.rgb_extr[i], K) << i;
        EXPECT_EQ(arrays.virtual_extr[i], K) << i;
    }
    for (int i = 9; i < 12; ++i) {
        EXPECT_EQ(arrays.rgb_extr[i], 0.0f) << i;
        EXPECT_EQ(arrays.virtual_extr[i], 0.0f) << i;
    }
}

// Results 0 to -7 each have their own outcome. Other values, whether below that range (-8) or
// positive (5), give ZQ_ERROR without a text. The direction changes the wording for -2: "send
// failed" for an upload, "recv failed" for a download, with the same state.
TEST(FileTransferResults, EveryResultOfTheFileChannel) {
    struct Row {
        int result;
        bool download;
        // Null where no text is expected. The other texts end in "file_type:" without the type
        // itself.
        const char* text;
        ZQ_STATE state;
    };
    const Row rows[] = {
        {0, false, nullptr, ZQ_SUCCESS},
        {-1, false, " tcp file transmission input param illegal, file_type:", ZQ_E_FILE_INVALID},
        {-2, false, " tcp file transmission send failed, file_type:", ZQ_E_NETWORK_ERROR},
        {-2, true, " tcp file transmission recv failed, file_type:", ZQ_E_NETWORK_ERROR},
        {-3, true, " tcp file transmission receive rsp network error, file_type:", ZQ_E_NETWORK_ERROR},
        {-4, false, " tcp file transmission receive rsp msg not match, file_type:", ZQ_E_DEVICE_ERROR},
        {-5, true, " tcp file transmission md5sum error, file_type:", ZQ_E_CRC_CHECK_FAILED},
        {-6, false, " tcp file transmission socket has not connected, file_type:", ZQ_ERROR},
        {-7, true, " tcp file format error or can't open, file_type:", ZQ_E_FILE_INVALID},
        {-8, false, nullptr, ZQ_ERROR},
        {5, true, nullptr, ZQ_ERROR},
    };
    for (const Row& row : rows) {
        const FQAPI::FileTransferReport report = FQAPI::FileTransferResult(row.result, row.download);
        EXPECT_EQ(report.state, row.state) << row.result;
        // Success and unlisted results both come without a text, so only the state tells them
        // apart.
        if (row.text == nullptr) {
            EXPECT_EQ(report.text, nullptr) << row.result;
        } else {
            ASSERT_NE(report.text, nullptr) << row.result;
            EXPECT_STREQ(report.text, row.text);
        }
    }
}

}  // namespace
