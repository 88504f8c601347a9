// The file channel's messages as bytes, the answer check and the request
// ids, without sockets.
#include "api/network/file_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using zqtest::LogCapture;

// Compares what the message builders write, turned into lowercase hex with two digits a byte, with
// byte strings spelled out by hand, so a change in field order, width or byte order shows as a
// text difference. Most parser input comes from those same builders, so a layout failure can bring
// parser failures with it. The answer check runs through a table and is judged by both its return
// code and the log line it leaves. Request ids are drawn from counters the tests own, which puts
// wrap-around within reach; only the last test draws on the process-wide counter.
std::string Hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

TEST(FileMsg, BeginIsTheHeaderTypeLittleEndianLengthAndPaddedDigest) {
    uint8_t begin[kFileMsgBeginSize];
    // The 0xEE fill exposes any byte the builder leaves unwritten, so the zero padding checked
    // below must come from the builder itself.
    std::memset(begin, 0xEE, sizeof begin);
    BuildFileMsgBegin(begin, 0x01020304, kFileMsgBegin, 7, 14, 0x1122334455667788ull,
                      "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Hex(begin, 24),
              "04030201"  // msg_reqid
              "00000000"  // msg_type
              "07000000"  // msg_index
              "0e000000"  // file_type
              "8877665544332211");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(begin + 24), 32), "d41d8cd98f00b204e9800998ecf8427e");
    // The digest's 32 characters start at byte 24 of the message and its field is 64 bytes long,
    // so bytes 56 to 87 are padding: 32 bytes, 64 hex digits.
    EXPECT_EQ(Hex(begin + 56, 32), std::string(64, '0'));

    // A download's begin: type 6, no length, 64 zero bytes of digest.
    BuildFileMsgBegin(begin, 9, kFileMsgDownload, 0, 25, 0, "");
    EXPECT_EQ(Hex(begin, 16), "09000000060000000000000019000000");
    // The buffer still held the first call's length and digest. The 144 zero digits, 8 length
    // bytes plus 64 digest bytes, show that an empty digest clears the field.
    EXPECT_EQ(Hex(begin + 16, 72), std::string(144, '0'));

    // A digest field is never overrun.
    BuildFileMsgBegin(begin, 1, 0, 0, 2, 0, std::string(100, 'a'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(begin + 24), 64), std::string(64, 'a'));
}

TEST(FileMsg, DataEndAndAnswerLayouts) {
    uint8_t data[kFileMsgDataHeaderSize];
    BuildFileMsgDataHeader(data, 0xA1B2C3D4, 2, 2097152);
    // Four little-endian words: id, type 1, index 2 and length. 2097152 is 0x00200000, hence
    // 00002000 at the end.
    EXPECT_EQ(Hex(data, sizeof data), "d4c3b2a1010000000200000000002000");
    uint8_t end[kFileMsgEndSize];
    BuildFileMsgEnd(end, 5);
    EXPECT_EQ(Hex(end, sizeof end), "050000000200000000000000");
    uint8_t rsp[kFileMsgRspSize];
    BuildFileMsgRsp(rsp, 5, 1, 3, 0);
    EXPECT_EQ(Hex(rsp, sizeof rsp), "05000000010000000300000000000000");
    const FileMsgRsp parsed = ParseFileMsgRsp(rsp);
    EXPECT_EQ(parsed.header.reqid, 5u);
    EXPECT_EQ(parsed.header.type, 1u);
    EXPECT_EQ(parsed.header.index, 3u);
    EXPECT_EQ(parsed.errcode, 0u);
}

TEST(FileMsg, HeadLengthComesHighWordFirst) {
    const struct {
        // Each half is little-endian but the high half comes first, unlike BuildFileMsgBegin,
        // which writes one little-endian 64-bit value. Its output therefore can't serve as input
        // here: a length of 1 written that way would parse as high 1, low 0, which is 4294967296.
        uint32_t high, low;
        uint64_t length;
    } cases[] = {{1, 0, 4294967296ull}, {0, 0, 0}, {0, 3000, 3000}, {0x01020304, 0x05060708, 0x0102030405060708ull}};
    for (const auto& c : cases) {
        uint8_t head[kFileMsgBeginSize] = {};
        // An answer's fourth word is errcode, but a head keeps file_type at that place, so the 9
        // must come back as the file type.
        BuildFileMsgRsp(head, 77, kFileMsgBegin, 4, 9);  // the first 16 bytes: id, type, index, file_type
        head[16] = static_cast<uint8_t>(c.high);
        head[17] = static_cast<uint8_t>(c.high >> 8);
        head[18] = static_cast<uint8_t>(c.high >> 16);
        head[19] = static_cast<uint8_t>(c.high >> 24);
        head[20] = static_cast<uint8_t>(c.low);
        head[21] = static_cast<uint8_t>(c.low >> 8);
        head[22] = static_cast<uint8_t>(c.low >> 16);
        head[23] = static_cast<uint8_t>(c.low >> 24);
        // Copied without a terminator; the zeroed array supplies the zero byte that ends the
        // digest.
        std::memcpy(head + 24, "abc", 3);
        const FileMsgHead parsed = ParseFileMsgHead(head);
        EXPECT_EQ(parsed.file_length, c.length);
        EXPECT_EQ(parsed.header.reqid, 77u);
        EXPECT_EQ(parsed.header.type, 0u);
        EXPECT_EQ(parsed.header.index, 4u);
        EXPECT_EQ(parsed.file_type, 9u);
        EXPECT_EQ(parsed.md5, "abc");
    }
    // A digest without its zero byte is cut at the field's end.
    uint8_t head[kFileMsgBeginSize];
    std::memset(head, 'F', sizeof head);
    EXPECT_EQ(ParseFileMsgHead(head).md5, std::string(64, 'F'));
}

TEST(FileMsg, AnswerCheck) {
    auto answer = [](uint32_t reqid, uint32_t type, uint32_t errcode) {
        uint8_t rsp[kFileMsgRspSize];
        // Index 99 is in every built answer, so the accepted rows prove that the check ignores the
        // index.
        BuildFileMsgRsp(rsp, reqid, type, 99, errcode);
        return std::string(reinterpret_cast<const char*>(rsp), sizeof rsp);
    };
    // The check below expects id 12, type 1 and errcode 0. Each refused row breaks one of these,
    // and the logged line still prints all three; an empty line means that nothing may be logged.
    const struct {
        const char* name;
        std::string reply;
        int rc;
        std::string line;
    } cases[] = {
        {"accepted, any index", answer(12, 1, 0), 0, ""},
        {"accepted with bytes behind", answer(12, 1, 0) + "xyz", 0, ""},
        {"refused", answer(12, 1, 3), -4,
         " recv rsp msg_errcode:3 msg_reqid:12 msg_type:1, not match req msg_id:12 req msg_type:1 except "
         "msg_errcode:0"},
        {"other id", answer(13, 1, 0), -4,
         " recv rsp msg_errcode:0 msg_reqid:13 msg_type:1, not match req msg_id:12 req msg_type:1 except "
         "msg_errcode:0"},
        {"other type", answer(12, 2, 0), -4,
         " recv rsp msg_errcode:0 msg_reqid:12 msg_type:2, not match req msg_id:12 req msg_type:1 except "
         "msg_errcode:0"},
        {"short", "short", -4, " convert rsp to file_msg_rsp error, strrsp:short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(CheckFileMsgRsp(12, 1, c.reply), c.rc);
        const auto lines = log.Lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << log.Dump();
        } else {
            // Fatal, because lines[0] is read next and would not exist if nothing was logged.
            ASSERT_EQ(lines.size(), 1u) << log.Dump();
            EXPECT_EQ(lines[0].level, el::Level::Error);
            EXPECT_EQ(lines[0].text, c.line);
        }
    }
}

// The counter's value is itself the next id unless it is reserved. From 0xFFFFFFFD the calls give
// 0xFFFFFFFD and 0xFFFFFFFE, then pass over all ones and zero and go on with 1.
TEST(FileMsgReqId, RunsFromOneAndSkipsZeroAndAllOnes) {
    const struct {
        uint32_t start;
        std::vector<uint32_t> ids;
    } cases[] = {
        {0, {1, 2, 3}},
        {0xFFFFFFFDu, {0xFFFFFFFDu, 0xFFFFFFFEu, 1, 2}},
        {0xFFFFFFFFu, {1, 2}},
    };
    for (const auto& c : cases) {
        std::atomic<uint32_t> counter{c.start};
        for (uint32_t expected : c.ids) {
            EXPECT_EQ(NextFileMsgReqId(counter), expected) << "from " << c.start;
        }
    }
}

TEST(FileMsgReqId, ConcurrentCallsNeverShareAnId) {
    // Starting 2000 below all ones makes the 4000 calls wrap half-way: 2000 ids up to 0xFFFFFFFE,
    // then 1 to 2000. The threads thus compete across the skipped values too.
    std::atomic<uint32_t> counter{0xFFFFFFFFu - 2000};
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    // Declared after the counter, so destroyed first. A future from std::async waits for its
    // thread in its destructor, so even an early return from the ASSERT below leaves no thread
    // using a dead counter.
    std::vector<std::future<std::vector<uint32_t>>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&counter] {
            std::vector<uint32_t> ids;
            for (int i = 0; i < kEach; ++i) {
                ids.push_back(NextFileMsgReqId(counter));
            }
            return ids;
        }));
    }
    std::set<uint32_t> seen;
    for (auto& worker : workers) {
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (uint32_t id : worker.get()) {
            EXPECT_NE(id, 0u);
            EXPECT_NE(id, 0xFFFFFFFFu);
            EXPECT_TRUE(seen.insert(id).second) << id;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(FileMsgReqId, TheProcessCounterStartsAtOne) {
    // The call without an argument draws on a counter shared by the whole process, so the exact
    // values 1 and 2 hold only where nothing has drawn from it before.
    ZQ_TEST_IN_FRESH_PROCESS();
    EXPECT_EQ(NextFileMsgReqId(), 1u);
    EXPECT_EQ(NextFileMsgReqId(), 2u);
}

}  // namespace
