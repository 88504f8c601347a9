// The laser channel's pure pieces: the value count from the application's
// record, the message with its pointer field cleared, the answer check and
// the pieces of a scan whose one-datagram send is not answered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/gige/laser_packets.h"

namespace {

using FQAPI::LaserCountCheck;

// One row of the table: the four floats fill LaserScanFields in this order, and the rest is what
// LaserValueCount must return and write for them.
struct CountCase {
    const char* name;
    float angle_min, angle_max, increment, count;
    LaserCountCheck check;
    // Holds for rejected records too: they must set the output to 0, not leave the caller's old
    // value in it.
    int32_t values;
    // True once the count was worked out from the angles, even if the result is then rejected: 1
    // down to -1 at 0.5 gives -2 / 0.5 + 1 = -3, so that row expects kBadCount with computed true.
    // Rows with a NaN or infinite input expect false, as they are turned down before that step.
    bool computed;
};

// A given count of 1 or more is used with its fraction cut off, 3.9 giving 3. Below 1 the count is
// (max - min) / increment + 1, both end angles included: 2 / 0.5 + 1 = 5. The increment is judged
// even when a usable count is given, and the cap of 65536, itself allowed, binds given and
// computed counts alike.
TEST(LaserPackets, ValueCountFromTheRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const CountCase cases[] = {
        {"given count", 0, 0, 0.5f, 368.0f, LaserCountCheck::kOk, 368, false},
        {"given count truncated", 0, 0, 0.5f, 3.9f, LaserCountCheck::kOk, 3, false},
        {"computed from the angles", -1.0f, 1.0f, 0.5f, 0.0f, LaserCountCheck::kOk, 5, true},
        {"a count below 1 is computed", -1.0f, 1.0f, 0.5f, 0.5f, LaserCountCheck::kOk, 5, true},
        {"negative count computed", 0.0f, 1.0f, 0.25f, -7.0f, LaserCountCheck::kOk, 5, true},
        {"increment 0", -1.0f, 1.0f, 0.0f, 5.0f, LaserCountCheck::kBadIncrement, 0, false},
        {"increment negative", -1.0f, 1.0f, -0.5f, 5.0f, LaserCountCheck::kBadIncrement, 0, false},
        {"increment NaN", -1.0f, 1.0f, nan, 5.0f, LaserCountCheck::kBadIncrement, 0, false},
        {"computed count still 0", 1.0f, -1.0f, 0.5f, 0.0f, LaserCountCheck::kBadCount, 0, true},
        {"angle NaN", nan, 1.0f, 0.5f, 0.0f, LaserCountCheck::kBadCount, 0, false},
        {"angle infinite", -inf, 1.0f, 0.5f, 5.0f, LaserCountCheck::kBadCount, 0, false},
        {"increment infinite", -1.0f, 1.0f, inf, 5.0f, LaserCountCheck::kBadCount, 0, false},
        {"count NaN", -1.0f, 1.0f, 0.5f, nan, LaserCountCheck::kBadCount, 0, false},
        {"count infinite", -1.0f, 1.0f, 0.5f, inf, LaserCountCheck::kBadCount, 0, false},
        {"count at the cap", 0, 0, 1.0f, 65536.0f, LaserCountCheck::kOk, 65536, false},
        {"count above the cap", 0, 0, 1.0f, 65537.0f, LaserCountCheck::kBadCount, 0, false},
        {"absurd count", 0, 0, 1.0f, 3e9f, LaserCountCheck::kBadCount, 0, false},
        {"computed above the cap", 0.0f, 1e6f, 1e-3f, 0.0f, LaserCountCheck::kBadCount, 0, true},
    };
    for (const CountCase& c : cases) {
        FQAPI::LaserScanFields fields{c.angle_min, c.angle_max, c.increment, c.count};
        // No row expects -1, so a call that returns without writing the value count fails its row.
        int32_t values = -1;
        bool computed = false;
        float computed_count = -1.0f;
        EXPECT_EQ(FQAPI::LaserValueCount(fields, values, computed, computed_count), c.check) << c.name;
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_EQ(computed, c.computed) << c.name;
    }
    // The rows do not carry the computed count as a float, so one record is run again for it.
    FQAPI::LaserScanFields fields{-1.0f, 1.0f, 0.5f, 0.0f};
    int32_t values = 0;
    bool computed = false;
    float computed_count = 0.0f;
    FQAPI::LaserValueCount(fields, values, computed, computed_count);
    EXPECT_EQ(computed_count, 5.0f);
}

// Builds the application's 48-byte record: filler at 0 to 11 and 24 to 35, the angles and
// increment from 12, the count at 36 and the pointer at 40. The filler bytes all differ, so a
// shifted or dropped byte shows up in a comparison.
std::vector<uint8_t> Record(float angle_min, float angle_max, float increment, float count, const void* values) {
    std::vector<uint8_t> record(48);
    for (size_t i = 0; i < 12; ++i) {
        record[i] = static_cast<uint8_t>(0xA0 + i);
        record[24 + i] = static_cast<uint8_t>(0xB0 + i);
    }
    std::memcpy(&record[12], &angle_min, 4);
    std::memcpy(&record[16], &angle_max, 4);
    std::memcpy(&record[20], &increment, 4);
    std::memcpy(&record[36], &count, 4);
    // Copies the pointer itself, not the floats it points to; the 8 bytes need a 64-bit host.
    std::memcpy(&record[40], &values, 8);
    return record;
}

TEST(LaserPackets, MessageIsTheRecordWithoutItsPointerThenTheValues) {
    const float values[3] = {1.5f, 2.5f, 3.5f};
    const auto record = Record(-1.0f, 1.0f, 0.5f, 3.0f, values);
    const auto fields = FQAPI::ReadLaserScanFields(record.data());
    EXPECT_EQ(fields.angle_min, -1.0f);
    EXPECT_EQ(fields.angle_max, 1.0f);
    EXPECT_EQ(fields.angle_increment, 0.5f);
    EXPECT_EQ(fields.count, 3.0f);

    std::vector<uint8_t> message;
    FQAPI::BuildLaserMessage(record.data(), values, 3, message);
    ASSERT_EQ(message.size(), 48u + 12u);
    // The first 40 bytes must match the record exactly, fields the count does not use included.
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 40),
              std::vector<uint8_t>(record.begin(), record.begin() + 40));
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 40, message.begin() + 48), std::vector<uint8_t>(8, 0))
        << "a host address never leaves the host";
    EXPECT_EQ(std::memcmp(message.data() + 48, values, sizeof values), 0);
}

TEST(LaserPackets, AnswerNeedsSixteenBytesWithZerosFromEightToFifteen) {
    // Bytes 0 to 7 stay 0xFF and the answer still passes, so their content does not matter.
    std::vector<uint8_t> reply(16, 0xFF);
    std::memset(reply.data() + 8, 0, 8);
    EXPECT_TRUE(FQAPI::LaserReplyOk(reply.data(), 16));
    EXPECT_FALSE(FQAPI::LaserReplyOk(reply.data(), 15)) << "bytes 8 to 15 must be there";
    EXPECT_FALSE(FQAPI::LaserReplyOk(nullptr, 16));
    reply.resize(40, 0xEE);
    EXPECT_TRUE(FQAPI::LaserReplyOk(reply.data(), reply.size())) << "bytes after 15 are not read";
    for (size_t at = 8; at < 16; ++at) {
        // A fresh copy for each position leaves one nonzero byte at a time, so a check that
        // skipped any of the eight would be caught.
        auto bad = reply;
        bad[at] = 1;
        EXPECT_FALSE(FQAPI::LaserReplyOk(bad.data(), bad.size())) << at;
    }
}

// 388 values make 48 + 1552 = 1600 bytes, which split into 1472 and 128. An exact multiple gets no
// empty last piece, and size 0 gives no piece at all.
TEST(LaserPackets, PiecesAreWholeDatagramsThenTheRest) {
    using Sizes = std::vector<size_t>;
    EXPECT_EQ(FQAPI::LaserPieceSizes(1472), Sizes({1472}));
    EXPECT_EQ(FQAPI::LaserPieceSizes(1600), Sizes({1472, 128}));
    EXPECT_EQ(FQAPI::LaserPieceSizes(2944), Sizes({1472, 1472}));
    EXPECT_EQ(FQAPI::LaserPieceSizes(20), Sizes({20}));
    EXPECT_EQ(FQAPI::LaserPieceSizes(0), Sizes());
}

}  // namespace
