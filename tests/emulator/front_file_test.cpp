// The TCP file channel on loopback, driven by a host written here with
// plain sockets: uploads, downloads and every knob of the camera's side.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cstring>

#include "emulator/md5.h"
#include "tests/emulator/emu_test_util.h"

namespace {

using namespace std::chrono_literals;
using zqemu_test::Bytes;
using zqemu_test::GvcpIdentity;
using zqemu_test::Le32;
using zqemu_test::StartOnLoopback;

// The most bytes one data message carries, 2 MiB. Upload cuts its data at this size and Download
// refuses a larger piece.
constexpr uint32_t kChunk = 2097152;

// Writes the low byte first, so 2097152 (0x00200000) becomes 00 00 20 00. The caller must have
// sized the buffer to hold at + 4 bytes.
void PutLe32(Bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The three words that start every message built here. The rest stays zero, so a header of 16
// bytes is also a complete answer with error code 0. The size must be at least 12.
Bytes Header(uint32_t reqid, uint32_t type, uint32_t index, size_t size) {
    Bytes message(size, 0);
    PutLe32(message, 0, reqid);
    PutLe32(message, 4, type);
    PutLe32(message, 8, index);
    return message;
}

// Opens an upload (type 0) or a download (type 6). The length goes low half first here, unlike in
// the head the camera sends, which Download reads high half first. The digest has the 64 bytes
// from offset 24 to the end and must not be longer; an empty one leaves them zero.
Bytes Begin(uint32_t reqid, uint32_t type, uint32_t file_type, uint64_t length, const std::string& md5) {
    Bytes message = Header(reqid, type, 0, 88);
    PutLe32(message, 12, file_type);
    PutLe32(message, 16, static_cast<uint32_t>(length));
    PutLe32(message, 20, static_cast<uint32_t>(length >> 32));
    std::memcpy(message.data() + 24, md5.data(), md5.size());
    return message;
}

// With length 0 the message is its 16-byte header alone, and the data pointer may then be null.
Bytes Data(uint32_t reqid, uint32_t index, const uint8_t* data, uint32_t length) {
    Bytes message = Header(reqid, 1, index, 16 + static_cast<size_t>(length));
    PutLe32(message, 12, length);
    if (length > 0) {
        std::memcpy(message.data() + 16, data, length);
    }
    return message;
}

// The fields stand in the order of the words on the wire; ReadRsp fills them by position, so the
// order must not change.
struct Rsp {
    uint32_t reqid, type, index, errcode;
};

// The host's end of one connection, every read bounded by a receive time-out.
class Host {
public:
    // A failed connect does not throw: it leaves the descriptor invalid, which Connected reports.
    explicit Host(uint32_t camera_ip, std::chrono::milliseconds timeout = 3000ms)
        : fd_(zqemu_test::ConnectTcp(camera_ip, 9900, timeout)) {}
    bool Connected() const { return fd_.Valid(); }

    bool Send(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // A stream socket may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the camera into a failed send instead of a SIGPIPE that would
            // end the test process.
            ssize_t sent = send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // Exactly `size` bytes; nothing when the camera closed or stayed silent.
    // `eof` tells which.
    std::optional<Bytes> Read(size_t size, bool* eof = nullptr) {
        Bytes bytes(size);
        size_t done = 0;
        while (done < size) {
            ssize_t got = recv(fd_.Get(), bytes.data() + done, size - done, 0);
            // recv gives 0 when the camera closed and -1 on a time-out or another error. The flag
            // is written only on failure, so callers set it to false first, and bytes already read
            // are dropped.
            if (got <= 0) {
                if (eof != nullptr) {
                    *eof = got == 0;
                }
                return std::nullopt;
            }
            done += static_cast<size_t>(got);
        }
        return bytes;
    }

    std::optional<Rsp> ReadRsp(bool* eof = nullptr) {
        auto bytes = Read(16, eof);
        if (!bytes) {
            return std::nullopt;
        }
        return Rsp{Le32(*bytes, 0), Le32(*bytes, 4), Le32(*bytes, 8), Le32(*bytes, 12)};
    }

private:
    zqemu::UniqueFd fd_;
};

// Repeatable test data. The product alone would repeat every 256 bytes; mixing in the number of
// the 512-byte block makes neighbouring blocks differ, so lost or shifted bytes show. Byte 0 is 0,
// byte 1 is 131 and byte 512 is 1. The whole pattern repeats after 131072 bytes.
Bytes Pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    }
    return bytes;
}

// Gives each test a fresh emulator with one camera on a loopback address of its own, and sets the
// head delay to zero before any connection is made.
class FileChannel : public ::testing::Test {
protected:
    void SetUp() override {
        emulator_ = StartOnLoopback([](zqemu::Emulator& e, uint32_t b) { e.AddCamera(GvcpIdentity(b, 0x51)); }, &ip_);
        emulator_->Camera(0).EditKnobs([](zqemu::Knobs& k) { k.head_delay = 0ms; });
    }
    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }

    // The host's side of an upload; returns the camera's answers in order.
    std::vector<Rsp> Upload(Host& host, uint32_t reqid, int file_type, const Bytes& data, uint64_t announced,
                            const std::string& md5, bool empty_data_message = false) {
        // The announced length and digest are passed apart from the data so that a test can make
        // them disagree. The exchange stops at the first refusal or lost connection, so fewer
        // answers than messages means that it broke off early.
        std::vector<Rsp> answers;
        auto exchange = [&](const Bytes& message) {
            if (!host.Send(message)) {
                return false;
            }
            auto rsp = host.ReadRsp();
            if (!rsp) {
                return false;
            }
            // The answer is kept before its code is looked at, so a refusal is the last element
            // the caller gets.
            answers.push_back(*rsp);
            return rsp->errcode == 0;
        };
        if (!exchange(Begin(reqid, 0, static_cast<uint32_t>(file_type), announced, md5))) {
            return answers;
        }
        uint32_t index = 0;
        // 2097153 bytes go as message 0 with 2097152 bytes and message 1 with a single byte. Empty
        // data skips the loop altogether.
        for (size_t at = 0; at < data.size(); at += kChunk, ++index) {
            uint32_t length = static_cast<uint32_t>(std::min<size_t>(kChunk, data.size() - at));
            if (!exchange(Data(reqid, index, data.data() + at, length))) {
                return answers;
            }
        }
        // The index has already moved past the last data message, so the empty one continues the
        // numbering, or is number 0 when there was no data.
        if (empty_data_message && !exchange(Data(reqid, index, nullptr, 0))) {
            return answers;
        }
        exchange(Header(reqid, 2, 0, 12));
        return answers;
    }

    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t ip_ = 0;
};

TEST_F(FileChannel, UploadsAreAnsweredStoredAndRecorded) {
    // No data message, exactly one full one, and one byte more than that.
    const size_t sizes[] = {0, 2097152, 2097153};
    uint32_t reqid = 40;
    for (size_t size : sizes) {
        Bytes data = Pattern(size);
        std::string md5 = zqemu::Md5Hex(data.data(), data.size());
        Host host(ip_);
        ASSERT_TRUE(host.Connected());
        auto answers = Upload(host, ++reqid, 2, data, size, md5);
        // Rounds up: 0, 1 and 2 data messages for the three sizes. The begin and end messages add
        // two, which makes 2, 3 and 4 answers.
        size_t chunks = (size + kChunk - 1) / kChunk;
        ASSERT_EQ(answers.size(), chunks + 2) << size << " bytes";
        for (size_t i = 0; i < answers.size(); ++i) {
            // The first answer is for the begin message (0), the last for the end message (2) and
            // those between for data (1). Only data answers count their index up, starting from 0
            // at the second answer.
            uint32_t type = i == 0 ? 0 : (i == answers.size() - 1 ? 2 : 1);
            uint32_t index = (type == 1) ? static_cast<uint32_t>(i - 1) : 0;
            EXPECT_EQ(answers[i].reqid, reqid);
            EXPECT_EQ(answers[i].type, type);
            EXPECT_EQ(answers[i].index, index);
            EXPECT_EQ(answers[i].errcode, 0u);
        }
        // Read straight after the answer to the end message, with no wait: the camera has to store
        // the upload before it sends that answer.
        auto stored = Camera().LastUpload(2);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->bytes, data);
        EXPECT_EQ(stored->md5, md5);
        auto transfers = Camera().Transfers();
        ASSERT_FALSE(transfers.empty());
        const zqemu::TransferRecord& record = transfers.back();
        EXPECT_TRUE(record.completed);
        EXPECT_EQ(record.announced_length, size);
        ASSERT_EQ(record.messages.size(), chunks + 2);
        if (size == 2097153) {
            EXPECT_EQ(record.messages[1].length, 2097152u);
            EXPECT_EQ(record.messages[2].length, 1u);
            EXPECT_EQ(record.messages[2].index, 1u);
        }
    }
}

TEST_F(FileChannel, TextUploadWithItsEmptyLastDataMessage) {
    // A text goes with file_length 0 and ends with a data message of 0 bytes
    // when its length is a multiple of 2 MiB (0 included).
    Host host(ip_);
    auto answers = Upload(host, 7, 20, {}, 0, zqemu::Md5Hex("", 0), true);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].errcode, 0u);
    auto stored = Camera().LastUpload(20);
    ASSERT_TRUE(stored);
    // An empty upload is a stored file without bytes, which is not the same as no file.
    EXPECT_TRUE(stored->bytes->empty());
}

TEST_F(FileChannel, UploadRefusedOnAWrongDigestOrLength) {
    Bytes data = Pattern(1000);
    std::string md5 = zqemu::Md5Hex(data.data(), data.size());
    struct Case {
        std::string md5;
        uint64_t announced;
    } cases[] = {{std::string(32, '0'), 1000}, {md5, 999}};
    // First a well-formed digest that does not match, then the right digest with a length one byte
    // short. Three answers mean that the begin and data messages were accepted and the refusal
    // came at the end, with the same code for both.
    for (const Case& c : cases) {
        Host host(ip_);
        auto answers = Upload(host, 3, 2, data, c.announced, c.md5);
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[2].errcode, zqemu::kFileErrDigest);
    }
    EXPECT_FALSE(Camera().LastUpload(2));
}

TEST_F(FileChannel, OversizedDataMessageRefusedUnread) {
    Host host(ip_);
    ASSERT_TRUE(host.Send(Begin(4, 0, 2, 10, std::string(32, '0'))));
    ASSERT_TRUE(host.ReadRsp());
    Bytes header = Header(4, 1, 0, 16);
    // Added to the 16-byte header this length gives exactly 2 to the 32nd, which is 0 in 32 bits,
    // so a size check done after such a sum would let it pass.
    PutLe32(header, 12, 0xFFFFFFF0u);  // no bytes follow: the camera must not wait for them
    ASSERT_TRUE(host.Send(header));
    auto rsp = host.ReadRsp();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->errcode, zqemu::kFileErrBadMessage);
}

// The host's side of a download up to the end; returns the bytes.
std::optional<Bytes> Download(Host& host, uint32_t reqid, int file_type, std::string* md5 = nullptr) {
    // The host asks, the camera answers and then sends a head of its own, which the host must
    // answer before data flows. Each data message is answered in turn. Any unexpected id, type or
    // length ends the download with no result.
    if (!host.Send(Begin(reqid, 6, static_cast<uint32_t>(file_type), 0, ""))) {
        return std::nullopt;
    }
    auto rsp = host.ReadRsp();
    if (!rsp || rsp->reqid != reqid || rsp->type != 6 || rsp->errcode != 0) {
        return std::nullopt;
    }
    auto head = host.Read(88);
    if (!head || Le32(*head, 4) != 0 || Le32(*head, 12) != static_cast<uint32_t>(file_type)) {
        return std::nullopt;
    }
    uint64_t length = (static_cast<uint64_t>(Le32(*head, 16)) << 32) | Le32(*head, 20);
    if (md5 != nullptr) {
        *md5 = zqemu_test::FieldText(*head, 24, 64);
    }
    Bytes head_rsp = Header(Le32(*head, 0), 0, Le32(*head, 8), 16);
    if (!host.Send(head_rsp)) {
        return std::nullopt;
    }
    Bytes data;
    // The length from the head decides when the transfer is over; no end message is read or sent.
    // A file of length 0 returns empty bytes at once.
    while (data.size() < length) {
        auto data_header = host.Read(16);
        if (!data_header || Le32(*data_header, 0) != reqid || Le32(*data_header, 4) != 1) {
            return std::nullopt;
        }
        uint32_t chunk = Le32(*data_header, 12);
        // The remaining room is found by subtraction, which cannot wrap because the loop runs only
        // while less than the full length has arrived.
        if (chunk > kChunk || chunk > length - data.size()) {
            return std::nullopt;
        }
        auto bytes = host.Read(chunk);
        if (!bytes) {
            return std::nullopt;
        }
        data.insert(data.end(), bytes->begin(), bytes->end());
        // The answer repeats the index of the data message it confirms.
        if (!host.Send(Header(reqid, 1, Le32(*data_header, 8), 16))) {
            return std::nullopt;
        }
    }
    return data;
}

TEST_F(FileChannel, DownloadServesTheFileWithItsHead) {
    Bytes data = Pattern(2097153);
    Camera().PutFile(7, data);
    Host host(ip_);
    std::string md5;
    auto got = Download(host, 77, 7, &md5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    EXPECT_EQ(md5, zqemu::Md5Hex(data.data(), data.size()));
    auto transfers = Camera().Transfers();
    ASSERT_FALSE(transfers.empty());
    EXPECT_TRUE(transfers.back().completed);
    EXPECT_FALSE(transfers.back().upload);
    // The record lists what the host sent. 2097153 bytes take two data messages, so the last
    // answer has index 1.
    ASSERT_EQ(transfers.back().messages.size(), 4u);  // begin, head answer, two data answers
    EXPECT_EQ(transfers.back().messages[3].index, 1u);
}

TEST_F(FileChannel, DownloadOfAMissingFileIsRefused) {
    Host host(ip_);
    ASSERT_TRUE(host.Send(Begin(5, 6, 12, 0, "")));
    auto rsp = host.ReadRsp();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->errcode, zqemu::kFileErrNoSuchFile);
}

TEST_F(FileChannel, DownloadHeadMd5AndOneBytePieces) {
    Bytes data = Pattern(5000);
    Camera().PutFile(9, data);
    // The 5000 bytes come as 3000 and 2000. The knob replaces the digest in the head, and Download
    // hands it on without comparing it with the data.
    Camera().EditKnobs([](zqemu::Knobs& k) {
        k.head_md5 = "ABCDEF";
        k.one_byte_pieces = true;
        k.data_chunk = 3000;
    });
    Host host(ip_);
    std::string md5;
    auto got = Download(host, 8, 9, &md5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);  // in two data messages, every byte sent alone
    EXPECT_EQ(md5, "ABCDEF");
}

// Each fault: where it strikes and what the host then sees.
struct FaultCase {
    const char* name;
    bool upload;
    zqemu::FileFault fault;
    enum { kCode, kWrongId, kWrongType, kClosed, kSilent, kHugeLength } seen;
    uint32_t code = 0;  // kCode: the answer's code; kWrongType: the type the message should have
};

// Found by GoogleTest through the argument's type. Without it a failing case would be printed as
// raw bytes rather than by its name.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FileFaults : public FileChannel, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FileFaults, HostSeesTheFault) {
    const FaultCase& c = GetParam();
    Camera().EditKnobs([&](zqemu::Knobs& k) { k.file_faults = {c.fault}; });
    Bytes data = Pattern(3000);
    Camera().PutFile(7, data);
    // Cuts the 3000 bytes into three data messages, so faults at index 0, 1 and 2 can all be
    // reached.
    Camera().EditKnobs([](zqemu::Knobs& k) { k.data_chunk = 1000; });
    // The silent cases have to sit out this whole time-out, so it is shorter than the default of 3
    // seconds.
    Host host(ip_, 400ms);
    const uint32_t reqid = 90;

    // Walk the transfer to the message whose answer is faulted.
    std::optional<Rsp> rsp;
    std::optional<Bytes> camera_message;  // a download's head or data header
    bool eof = false;
    if (c.upload) {
        std::string md5 = zqemu::Md5Hex(data.data(), data.size());
        ASSERT_TRUE(host.Send(Begin(reqid, 0, 2, data.size(), md5)));
        if (c.fault.stage != zqemu::FileStage::kBegin) {
            ASSERT_TRUE(host.ReadRsp());
            for (uint32_t i = 0; i < 3; ++i) {
                ASSERT_TRUE(host.Send(Data(reqid, i, data.data() + i * 1000, 1000)));
                // Stops before the faulted answer is read; the shared read after this block picks
                // it up, whatever the stage.
                if (c.fault.stage == zqemu::FileStage::kData && c.fault.index == i) {
                    break;
                }
                ASSERT_TRUE(host.ReadRsp());
            }
            if (c.fault.stage == zqemu::FileStage::kEnd) {
                ASSERT_TRUE(host.Send(Header(reqid, 2, 0, 12)));
            }
        }
        rsp = host.ReadRsp(&eof);
    } else {
        ASSERT_TRUE(host.Send(Begin(reqid, 6, 7, 0, "")));
        if (c.fault.stage == zqemu::FileStage::kBegin) {
            rsp = host.ReadRsp(&eof);
        } else {
            ASSERT_TRUE(host.ReadRsp());
            auto head = host.Read(88, &eof);
            // For a fault in the head, this message is already the one to look at. For a data
            // fault the loop below replaces it.
            camera_message = head;
            if (head && c.fault.stage == zqemu::FileStage::kData) {
                ASSERT_TRUE(host.Send(Header(reqid, 0, 0, 16)));
                // Ends at the faulted index or at a failed read. A failed read leaves the message
                // empty, which is what the closed and silent cases check for.
                for (uint32_t i = 0;; ++i) {
                    camera_message = host.Read(16, &eof);
                    if (!camera_message || i == c.fault.index) {
                        break;
                    }
                    ASSERT_TRUE(host.Read(Le32(*camera_message, 12)));
                    ASSERT_TRUE(host.Send(Header(reqid, 1, i, 16)));
                }
            }
        }
    }

    // An answer and a message from the camera both have the id in word 0 and the type in word 1,
    // so either can be checked in the same way.
    auto type_seen = [&]() -> std::optional<uint32_t> {
        if (rsp) {
            return rsp->type;
        }
        if (camera_message) {
            return Le32(*camera_message, 4);
        }
        return std::nullopt;
    };
    switch (c.seen) {
        case FaultCase::kCode:
            ASSERT_TRUE(rsp);
            EXPECT_EQ(rsp->errcode, c.code);
            break;
        case FaultCase::kWrongId: {
            uint32_t id = rsp ? rsp->reqid : (camera_message ? Le32(*camera_message, 0) : 0);
            EXPECT_EQ(id, reqid + 1);
            break;
        }
        case FaultCase::kWrongType: {
            auto type = type_seen();
            ASSERT_TRUE(type);
            // A wrong type is the right one plus one: an end answer (2) arrives as 3, a head (0)
            // as 1.
            EXPECT_EQ(*type, c.code + 1);  // `code` holds the type the message should have had
            break;
        }
        // Closed and silent both yield no message; only the end-of-stream flag tells them apart.
        case FaultCase::kClosed:
            EXPECT_FALSE(rsp || camera_message);
            EXPECT_TRUE(eof);
            break;
        case FaultCase::kSilent:
            EXPECT_FALSE(rsp || camera_message);
            EXPECT_FALSE(eof);
            break;
        case FaultCase::kHugeLength:
            ASSERT_TRUE(camera_message);
            EXPECT_EQ(Le32(*camera_message, 12), 0xFFFFFFFFu);
            break;
    }
    // In these three outcomes the transfer broke off, so its record must exist but not be marked
    // complete. The other outcomes make no claim about the record.
    if (c.seen == FaultCase::kCode || c.seen == FaultCase::kClosed || c.seen == FaultCase::kSilent) {
        auto transfers = Camera().Transfers();
        ASSERT_FALSE(transfers.empty());
        EXPECT_FALSE(transfers.back().completed);
    }
}

using Stage = zqemu::FileStage;
using Kind = zqemu::FileFaultKind;
// The braces hold the stage, the index, the kind and the refusal code. A refusal given code 0 is
// answered with 1, as UploadEndRefused expects. The names become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Knobs, FileFaults,
    ::testing::Values(
        FaultCase{"UploadBeginRefused", true, {Stage::kBegin, 0, Kind::kRefuse, 3}, FaultCase::kCode, 3},
        FaultCase{"UploadData1Refused", true, {Stage::kData, 1, Kind::kRefuse, 9}, FaultCase::kCode, 9},
        FaultCase{"UploadEndRefused", true, {Stage::kEnd, 0, Kind::kRefuse, 0}, FaultCase::kCode, 1},
        FaultCase{"UploadBeginWrongId", true, {Stage::kBegin, 0, Kind::kWrongId, 0}, FaultCase::kWrongId},
        FaultCase{"UploadEndWrongType", true, {Stage::kEnd, 0, Kind::kWrongType, 0}, FaultCase::kWrongType, 2},
        FaultCase{"UploadData0Closed", true, {Stage::kData, 0, Kind::kClose, 0}, FaultCase::kClosed},
        FaultCase{"UploadEndSilent", true, {Stage::kEnd, 0, Kind::kSilence, 0}, FaultCase::kSilent},
        FaultCase{"DownloadBeginRefused", false, {Stage::kBegin, 0, Kind::kRefuse, 5}, FaultCase::kCode, 5},
        FaultCase{"DownloadHeadWrongType", false, {Stage::kHead, 0, Kind::kWrongType, 0}, FaultCase::kWrongType, 0},
        FaultCase{"DownloadData0WrongType", false, {Stage::kData, 0, Kind::kWrongType, 0}, FaultCase::kWrongType, 1},
        FaultCase{"DownloadHeadClosed", false, {Stage::kHead, 0, Kind::kClose, 0}, FaultCase::kClosed},
        FaultCase{"DownloadData1WrongId", false, {Stage::kData, 1, Kind::kWrongId, 0}, FaultCase::kWrongId},
        FaultCase{"DownloadData2HugeLength", false, {Stage::kData, 2, Kind::kHugeLength, 0}, FaultCase::kHugeLength},
        FaultCase{"DownloadData0Silent", false, {Stage::kData, 0, Kind::kSilence, 0}, FaultCase::kSilent}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(FileChannel, StopEndsSessionsThatWait) {
    Camera().EditKnobs([](zqemu::Knobs& k) { k.file_faults = {{Stage::kBegin, 0, Kind::kSilence, 0}}; });
    Host host(ip_, 5000ms);
    ASSERT_TRUE(host.Send(Begin(1, 0, 2, 0, "")));
    // Waits until the camera has recorded the transfer. Otherwise Stop could run before the
    // session has read the message, and the waiting state would go untested.
    ASSERT_TRUE(Camera().WaitFor([&] { return !Camera().Transfers().empty(); }, 2000ms));
    emulator_->Stop();  // joins the silent session's thread
    bool eof = false;
    EXPECT_FALSE(host.ReadRsp(&eof));
    // End of stream rather than a time-out: the connection was closed by Stop, well within the
    // host's 5 seconds.
    EXPECT_TRUE(eof);
}

}  // namespace
