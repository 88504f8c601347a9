// SocketTcp's file transfers against the camera emulator's file channel on
// a loopback address: what reaches the camera, its refusals and faults, and
// what is left on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/common/md5.h"
#include "api/network/socket_tcp.h"
#include "emulator/md5.h"
#include "tests/emulator/emu_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_process.h"

namespace {

using namespace std::chrono_literals;
using zqemu::FileFault;
using zqemu::TransferRecord;
using zqtest::LogCapture;
using Stage = zqemu::FileStage;
using Kind = zqemu::FileFaultKind;
using Bytes = std::vector<uint8_t>;

// 2 MiB, the most the host puts into one data message of an upload: kChunk + 1 bytes go as a
// message of 2097152 and one of 1. The download cases use it as a unit for sizes around the host's
// buffers.
constexpr size_t kChunk = 2097152;

// Repeatable pseudo-random bytes: the same seed gives the same sequence, so a shorter pattern is
// the beginning of a longer one. Tests pass different seeds where two files must not be mistaken
// for each other.
Bytes Pattern(size_t size, uint32_t seed = 1) {
    Bytes bytes(size);
    // The generator is built from shifts and exclusive ors, so a state of zero would stay zero for
    // good; the seed must not equal the constant.
    uint32_t x = 2463534242u ^ seed;
    for (uint8_t& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Printable text, so that every locale converts it unchanged.
std::string Text(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) {
        // 7 shares no factor with 26, so a run of 26 characters uses all the letters, and i / 26
        // shifts the next run by one: the first begins with 'a', the second with 'b'. Text moved
        // by a whole run would therefore be noticed.
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return text;
}

// Expected digests come from the emulator's function, so an error in the digest SocketTcp computes
// does not cancel itself out in the comparison.
std::string Md5Of(const Bytes& bytes) { return zqemu::Md5Hex(bytes.data(), bytes.size()); }
// Hashes size() bytes, zero bytes included, which the test of a text with a zero byte relies on.
std::string Md5Of(const std::string& text) {
    return zqemu::Md5Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Replaces what the file held. Names are relative, so the files land in the current folder, where
// StagedLeftovers also looks.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives nullopt and an empty one an empty vector; comparing the result with
// expected bytes therefore fails for a missing file, even when nothing is expected in it.
std::optional<Bytes> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for a folder as well, and for a file that could not be opened for reading.
bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Files a download left under a name of its own in the current folder.
size_t StagedLeftovers() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        // rfind from position 0 can match at the start alone, so this tests for the prefix.
        count += entry.path().filename().string().rfind(".zq-staged-", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Asks the system for the time-out in force on the socket, not for what SocketTcp believes it has
// set. Five hours come out as 18000000, which an int holds.
int ReceiveTimeoutMs(const SocketTcp& socket) {
    timeval value{};
    socklen_t size = sizeof value;
    ::getsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, &value, &size);
    return static_cast<int>(value.tv_sec * 1000 + value.tv_usec / 1000);
}

// Replaces "{id}", "{id+1}" and "{md5}" in an expected log line.
std::string Fill(std::string text, uint32_t id, const std::string& md5) {
    const std::pair<std::string, std::string> fields[] = {
        {"{id+1}", std::to_string(id + 1)}, {"{id}", std::to_string(id)}, {"{md5}", md5}};
    for (const auto& field : fields) {
        // The search starts again at the front after a replacement, so a value must not contain
        // its own placeholder or the loop would not end.
        for (size_t at; (at = text.find(field.first)) != std::string::npos;) {
            text.replace(at, field.first.size(), field.second);
        }
    }
    return text;
}

// Gives a test an emulator of its own with one camera, and helpers that run a transfer and fetch
// the camera's record of it. A test usually sets knobs and files first, then transfers, then
// compares three things: the return code, the record and what is on disk. Records pile up in the
// camera over a test, so loops must count the transfers they have made.
class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        emulator_ = zqemu_test::StartOnLoopback(
            [](zqemu::Emulator& e, uint32_t base) { e.AddCamera(zqemu_test::GvcpIdentity(base, 0x61)); }, &ip_);
        // The head follows the begin's answer at once: the host must keep
        // the two apart by their sizes.
        Camera().EditKnobs([](zqemu::Knobs& k) { k.head_delay = 0ms; });
    }

    zqemu::CameraModel& Camera() { return emulator_->Camera(0); }

    // Reports failure by its result and asserts nothing, so the concurrent test can call it on
    // worker threads and fold it into their own result.
    bool Connect(SocketTcp& socket) {
        int local = 0;
        int remote = 9900;
        return socket.InitWithBindConn("127.0.0.1", zqemu::FormatIpv4(ip_), local, remote, 3000);
    }

    // The camera's record of the transfer after `before` earlier ones.
    TransferRecord Transfer(size_t before = 0) {
        // The record may appear a little after the host's call has returned, so it is waited for.
        // On a time-out an empty record is returned, and the caller's checks fail without reading
        // past the end.
        EXPECT_TRUE(Camera().WaitFor([&] { return Camera().Transfers().size() > before; }, 5000ms));
        auto transfers = Camera().Transfers();
        return transfers.size() > before ? transfers[before] : TransferRecord{};
    }

    // The camera's records of the first `count` transfers, in the order
    // they began (a failed one is recorded when the camera notices, which
    // may be after the next one ended).
    std::vector<TransferRecord> TransfersInOrder(size_t count) {
        EXPECT_TRUE(Camera().WaitFor([&] { return Camera().Transfers().size() >= count; }, 5000ms));
        auto transfers = Camera().Transfers();
        // Request ids grow from one transfer to the next, so sorting by them restores the order of
        // the calls.
        std::sort(transfers.begin(), transfers.end(),
                  [](const TransferRecord& a, const TransferRecord& b) { return a.reqid < b.reqid; });
        // Cuts off surplus records, or adds empty ones when too few came, so callers may index up
        // to count - 1.
        transfers.resize(count);
        return transfers;
    }

    // Each transfer on a connection of its own, closed when it returns.
    int UploadFileAt(const char* path, int type, int msg_index = 0) {
        SocketTcp socket;
        EXPECT_TRUE(Connect(socket));
        return socket.SendFile(path, type, msg_index);
    }

    // Writes over "up.bin" each time; the expected log lines contain that name.
    int UploadFile(const Bytes& bytes, int type, int msg_index = 0) {
        WriteFile("up.bin", bytes);
        return UploadFileAt("up.bin", type, msg_index);
    }

    // SendString has no message index to pass, and the camera sees 0 for it.
    int UploadText(std::string text, int type) {
        SocketTcp socket;
        EXPECT_TRUE(Connect(socket));
        return socket.SendString(text, type);
    }

    int Download(const char* path, int type, int msg_index = 0) {
        SocketTcp socket;
        EXPECT_TRUE(Connect(socket));
        return socket.RecvFile(path, type, msg_index);
    }

    // A log archive (type 7, hours of patience) after whose first data
    // message the camera falls silent; "logs.zip" holds an older file,
    // which is returned.
    Bytes StallAfterTheFirstMessage() {
        Camera().PutFile(7, Pattern(3000, 5));
        Camera().EditKnobs([](zqemu::Knobs& k) {
            // 3000 bytes in messages of 1000, so two thirds of the file are still missing when the
            // silence begins.
            k.data_chunk = 1000;
            // Type 7 sets a receive time-out of 18000000 ms, five hours. A test using this must
            // end the stall itself, by stopping the emulator or killing the downloading process.
            k.file_faults = {{Stage::kData, 1, Kind::kSilence, 0}};
        });
        const Bytes old_file = {'o', 'l', 'd'};
        WriteFile("logs.zip", old_file);
        return old_file;
    }

    // The camera's record once it fell silent, the host having answered
    // data message 0 (a child process may take a while to get there).
    TransferRecord Stalled() {
        // The transfer is recorded when the camera falls silent, so a record here means the host
        // is now waiting for data that does not come. The stall tests make a single transfer,
        // hence the first record.
        EXPECT_TRUE(Camera().WaitFor([&] { return !Camera().Transfers().empty(); }, 30000ms));
        auto transfers = Camera().Transfers();
        return transfers.empty() ? TransferRecord{} : transfers[0];
    }

    std::unique_ptr<zqemu::Emulator> emulator_;
    uint32_t ip_ = 0;
};

// Every message the camera received of an upload: begin, data (with their
// lengths), end.
void ExpectUploadMessages(const TransferRecord& record, const std::vector<uint32_t>& data_lengths) {
    // Must hold before the indexing below. A failed ASSERT leaves this function alone, so the
    // calling test carries on with its next check.
    ASSERT_EQ(record.messages.size(), data_lengths.size() + 2);
    EXPECT_EQ(record.messages.front().type, 0u);
    for (size_t i = 0; i < data_lengths.size(); ++i) {
        const zqemu::FileMessage& data = record.messages[i + 1];
        EXPECT_EQ(data.reqid, record.reqid);
        EXPECT_EQ(data.type, 1u);
        EXPECT_EQ(data.index, i);
        EXPECT_EQ(data.length, data_lengths[i]) << "data message " << i;
    }
    EXPECT_EQ(record.messages.back().reqid, record.reqid);
    EXPECT_EQ(record.messages.back().type, 2u);
    EXPECT_EQ(record.messages.back().index, 0u);
}

TEST_F(FileTransfer, FileUploadsCarryExactlyTheirBytes) {
    const struct {
        size_t size;
        std::vector<uint32_t> data_lengths;
    } cases[] = {
        {0, {}},  // no data message at all
        {1, {1}},
        {kChunk, {kChunk}},
        {kChunk + 1, {kChunk, 1}},
    };
    // Counts the finished cases: all of them use one camera, and the record wanted is the one
    // after those already made. A case must therefore make exactly one transfer.
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes bytes = Pattern(c.size);
        LogCapture log;
        ASSERT_EQ(UploadFile(bytes, 2, 7), 0) << log.Dump();
        const TransferRecord record = Transfer(before++);
        EXPECT_TRUE(record.upload);
        EXPECT_TRUE(record.completed);
        EXPECT_EQ(record.file_type, 2);
        EXPECT_EQ(record.msg_index, 7u);
        // A file upload announces its length in the begin, unlike a text upload, which announces
        // 0.
        EXPECT_EQ(record.announced_length, c.size);
        EXPECT_EQ(record.announced_md5, Md5Of(bytes));
        ExpectUploadMessages(record, c.data_lengths);
        // Looked up by file type, so this is the upload of the current case, which has just
        // replaced the one before.
        const auto stored = Camera().LastUpload(2);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->bytes, bytes);
        // The wording of the log line is part of what is tested, down to its spaces; changing it
        // in the library fails here.
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 "send file, begin send local_file:up.bin send_file_type:2 "
                                 "msg_index:7 md5val:" +
                                     Md5Of(bytes)));
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 " send file success...,file_name:up.bin file_type:2 md5value:" + Md5Of(bytes)));
    }
}

TEST_F(FileTransfer, TextUploadsEndWithAShortOrEmptyDataMessage) {
    const zqtest::ScopedEnv lc_all("LC_ALL", "C.UTF-8");
    const std::string two_mib = Text(kChunk);
    // A text's data ends with a message that is not full. 2 MiB exactly therefore need an empty
    // one after them, {2097152, 0}, and an empty text still sends one of length 0, where an empty
    // file sends none. Lengths count bytes: the accented letter takes two and the currency sign
    // three, so that text makes 9.
    const struct {
        const char* name;
        std::string text;
        int type;
        std::vector<uint32_t> data_lengths;
    } cases[] = {
        {"empty", "", 3, {0}},
        {"short", "{\"filter_mode\":1}", 20, {17}},
        {"2 MiB", two_mib, 21, {kChunk, 0}},
        {"2 MiB + 5", two_mib + "12345", 4, {kChunk, 5}},
        {"UTF-8", "caf\xc3\xa9 \xe2\x82\xac", 20, {9}},
    };
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ASSERT_EQ(UploadText(c.text, c.type), 0) << log.Dump();
        const TransferRecord record = Transfer(before++);
        EXPECT_TRUE(record.completed);
        EXPECT_EQ(record.file_type, c.type);
        EXPECT_EQ(record.msg_index, 0u);
        EXPECT_EQ(record.announced_length, 0u);  // a text announces no length
        EXPECT_EQ(record.announced_md5, Md5Of(c.text));
        ExpectUploadMessages(record, c.data_lengths);
        const auto stored = Camera().LastUpload(c.type);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored->bytes, Bytes(c.text.begin(), c.text.end()));
        EXPECT_TRUE(log.Contains(el::Level::Warning, "send long string, begin send_type:" + std::to_string(c.type) +
                                                         " msg_index:0 md5val:" + Md5Of(c.text)));
        EXPECT_TRUE(log.Contains(el::Level::Warning, " send string success..., file_type:" + std::to_string(c.type) +
                                                         " md5value:" + Md5Of(c.text)));
    }
}

TEST_F(FileTransfer, TextUploadUnderThePlainCLocale) {
    // A service's usual locale: the text's bytes are sent, and its digest
    // must be of those bytes for the camera to take it.
    const zqtest::ScopedEnv lc_all("LC_ALL", "C");
    // Bytes above 0x7F, which the C locale has no characters for; a conversion through the locale
    // would fail or change them.
    const std::string text = "\xe5\x9c\xb0\xe5\x9b\xbe map \xc3\xa9";
    // 0 also means that the camera found its own digest of the received bytes equal to the
    // announced one.
    ASSERT_EQ(UploadText(text, 20), 0);
    EXPECT_EQ(Transfer().announced_md5, Md5Of(text));
    ASSERT_TRUE(Camera().LastUpload(20));
    EXPECT_EQ(*Camera().LastUpload(20)->bytes, Bytes(text.begin(), text.end()));
}

TEST_F(FileTransfer, TextWithAZeroByteIsSentWholeAndHashedUpToIt) {
    // The explicit length keeps the zero byte and "tail"; built from the literal alone, the string
    // would end after "head".
    const std::string text("head\0tail", 9);
    LogCapture log;
    // The camera hashes what it got, so it refuses at the end.
    EXPECT_EQ(UploadText(text, 20), -4);
    const TransferRecord record = Transfer();
    // The digest covers the 4 bytes before the zero, while the data message below carries all 9.
    EXPECT_EQ(record.announced_md5, Md5Of(std::string("head")));
    ExpectUploadMessages(record, {9});
    EXPECT_EQ(record.result, zqemu::kFileErrDigest);
    // The same code as kFileErrDigest, as it appears in the host's log.
    EXPECT_TRUE(log.Contains(el::Level::Error, " recv rsp msg_errcode:3 ")) << log.Dump();
    EXPECT_TRUE(log.Contains(el::Level::Error, "check file_msg_end rsp error"));
}

TEST_F(FileTransfer, AnswersAndDownloadsInOneBytePieces) {
    Camera().EditKnobs([](zqemu::Knobs& k) {
        // Headers and data arrive a byte at a time, so the host has to gather each of them over
        // many reads and must not take a short read for a whole message.
        k.one_byte_pieces = true;
        // Splits the 4000 bytes of the download into messages of 1500, 1500 and 1000.
        k.data_chunk = 1500;
    });
    const Bytes bytes = Pattern(4000);
    EXPECT_EQ(UploadFile(bytes, 3), 0);
    EXPECT_EQ(UploadText("piece by piece", 20), 0);
    Camera().PutFile(9, bytes);
    ASSERT_EQ(Download("down.bin", 9, 4), 0);
    EXPECT_EQ(ReadFile("down.bin"), bytes);
}

TEST_F(FileTransfer, DownloadsWriteTheCameraFile) {
    // `messages` is the size divided by the chunk, rounded up: 8388613 bytes in chunks of 1000000
    // make 9, and 10485760 in chunks of 65539 make 160, the last one a little shorter.
    const struct {
        size_t size;
        uint32_t chunk;
        size_t messages;
    } cases[] = {{1, kChunk, 1},
                 {kChunk, kChunk, 1},
                 {kChunk + 1, kChunk, 2},
                 {3 * kChunk, 3 * kChunk, 1},
                 // Hashed beside the receive: messages that end inside a
                 // buffer, span two, or cross the ring's end again and again.
                 {4 * kChunk + 5, 1000000, 9},
                 {3 * kChunk + 1, 3 * kChunk / 2, 3},
                 {5 * kChunk, 65539, 160},
                 // Long enough for the receive to run ahead of the digest.
                 {12 * kChunk, kChunk, 12}};
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes bytes = Pattern(c.size, 5);
        Camera().PutFile(12, bytes);
        Camera().EditKnobs([&](zqemu::Knobs& k) { k.data_chunk = c.chunk; });
        // In the one-byte case the older file is longer than the new one, so writing over it
        // without cutting it would leave x's behind.
        WriteFile("down.bin", Bytes(10, 'x'));  // an existing file is replaced
        LogCapture log;
        ASSERT_EQ(Download("down.bin", 12, 3), 0) << log.Dump();
        EXPECT_EQ(ReadFile("down.bin"), bytes);
        const TransferRecord record = Transfer(before++);
        EXPECT_FALSE(record.upload);
        EXPECT_TRUE(record.completed);
        EXPECT_EQ(record.msg_index, 3u);
        // Begin, the head's answer, one answer per data message.
        ASSERT_EQ(record.messages.size(), c.messages + 2);
        // The answer to the head repeats the message index of the request.
        EXPECT_EQ(record.messages[1].index, 3u);
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 "receive file, begin file_msg_begin msg_type:6 file_type:12 "
                                 "msg_index:3"));
        EXPECT_TRUE(log.Contains(el::Level::Warning,
                                 " receive all file data success, total_receive_len:" + std::to_string(c.size)));
    }
}

TEST_F(FileTransfer, ArgumentChecksSendNothing) {
    // The file exists and can be read, so the refusals below come from the type or the contents
    // and not from a failed open.
    WriteFile("text.txt", Bytes{'h', 'i', '\n'});
    // Two kinds of refusal: a null path or a type not allowed in that direction gives -1, and a
    // file that is no zip under a type that requires one gives -7. The zip check belongs to
    // SendFile; the text test sends plain text as type 4 and succeeds.
    const struct {
        const char* name;
        std::function<int(SocketTcp&)> call;
        int rc;
        std::string line;
    } cases[] = {
        {"null path", [](SocketTcp& s) { return s.SendFile(nullptr, 2, 0); }, -1, "local_file is NULL"},
        {"null download path", [](SocketTcp& s) { return s.RecvFile(nullptr, 2, 0); }, -1, "local_file_name is NULL"},
        {"type 7", [](SocketTcp& s) { return s.SendFile("text.txt", 7, 0); }, -1,
         "send_file_type is illegal, send_file_type:7"},
        {"type 8", [](SocketTcp& s) { return s.SendFile("text.txt", 8, 0); }, -1,
         "send_file_type is illegal, send_file_type:8"},
        {"type 9", [](SocketTcp& s) { return s.SendFile("text.txt", 9, 0); }, -1,
         "send_file_type is illegal, send_file_type:9"},
        {"type 12", [](SocketTcp& s) { return s.SendFile("text.txt", 12, 0); }, -1,
         "send_file_type is illegal, send_file_type:12"},
        {"type 13", [](SocketTcp& s) { return s.SendFile("text.txt", 13, 0); }, -1,
         "send_file_type is illegal, send_file_type:13"},
        {"type 15", [](SocketTcp& s) { return s.SendFile("text.txt", 15, 0); }, -1,
         "send_file_type is illegal, send_file_type:15"},
        {"type -1", [](SocketTcp& s) { return s.SendFile("text.txt", -1, 0); }, -1,
         "send_file_type is illegal, send_file_type:-1"},
        {"download type 26", [](SocketTcp& s) { return s.RecvFile("x.bin", 26, 0); }, -1,
         "recv_file_type is illegal, recv_file_type:26"},
        {"download type -1", [](SocketTcp& s) { return s.RecvFile("x.bin", -1, 0); }, -1,
         "recv_file_type is illegal, recv_file_type:-1"},
        {"zip type 0", [](SocketTcp& s) { return s.SendFile("text.txt", 0, 0); }, -7,
         "file not zip, local file:text.txt send_file_type:0"},
        {"zip type 1", [](SocketTcp& s) { return s.SendFile("text.txt", 1, 0); }, -7,
         "file not zip, local file:text.txt send_file_type:1"},
        {"zip type 4", [](SocketTcp& s) { return s.SendFile("text.txt", 4, 0); }, -7,
         "file not zip, local file:text.txt send_file_type:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connected first, so that the -6 for a missing connection cannot stand in for the code
        // under test.
        SocketTcp socket;
        ASSERT_TRUE(Connect(socket));
        LogCapture log;
        EXPECT_EQ(c.call(socket), c.rc);
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << log.Dump();
    }
    // The refused downloads must not have created the file they named.
    EXPECT_FALSE(Exists("x.bin"));
    // The camera saw the connections, and not one message.
    Camera().WaitFor([&] { return Camera().GetCounters().file_connections >= std::size(cases); }, 2000ms);
    // Looked at after the wait for the connections, since an empty list before the camera had
    // accepted them would prove nothing.
    EXPECT_TRUE(Camera().Transfers().empty());

    // The same text file goes as type 2, and a real archive as type 0.
    EXPECT_EQ(UploadFile(Bytes{'h', 'i', '\n'}, 2), 0);
    // The signature that opens a zip's first entry is enough for the check; the bytes after it are
    // a pattern and no valid archive.
    Bytes zip = {0x50, 0x4B, 0x03, 0x04};
    const Bytes rest = Pattern(100);
    zip.insert(zip.end(), rest.begin(), rest.end());
    EXPECT_EQ(UploadFile(zip, 0), 0);
}

TEST_F(FileTransfer, NotConnected) {
    const struct {
        std::function<int(SocketTcp&)> call;
        std::string line;
    } cases[] = {
        {[](SocketTcp& s) { return s.SendFile("a", 2, 0); }, "socket have not create or connect before sendfile"},
        {[](SocketTcp& s) {
             std::string text = "a";
             return s.SendString(text, 2);
         },
         "socket have not create or connect before sendfile"},
        {[](SocketTcp& s) { return s.RecvFile("a", 2, 0); }, "socket have not create or connect before recvfile"},
    };
    for (const auto& c : cases) {
        // Never given a connection at all; the second object below has tried and failed. Both must
        // give -6 with all three calls.
        SocketTcp never;
        LogCapture log;
        EXPECT_EQ(c.call(never), -6);
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << log.Dump();
        // A connect that failed leaves the object without a socket.
        SocketTcp refused;
        int local = 0;
        // Not the port of the file channel, so the connect is expected to fail.
        int remote = 9;
        ASSERT_FALSE(refused.InitWithBindConn("127.0.0.1", zqemu::FormatIpv4(ip_), local, remote, 500));
        EXPECT_EQ(c.call(refused), -6);
    }
    EXPECT_FALSE(Exists("a"));
}

TEST_F(FileTransfer, UnreadableFileIsAnnouncedEmptyThenFails) {
    LogCapture log;
    // The file is opened for sending after the begin has gone out, so the camera has seen a
    // request by the time the host gives up with -7.
    EXPECT_EQ(UploadFileAt("no/such.bin", 2), -7);
    EXPECT_TRUE(log.Contains(el::Level::Error, "can't open local file:no/such.bin"));
    const TransferRecord record = Transfer();  // written down once the connection is gone
    EXPECT_EQ(record.announced_length, 0u);
    // The MD5 of no bytes at all, which matches the announced length of 0.
    EXPECT_EQ(record.announced_md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(record.messages.size(), 1u);  // the begin alone, no end
}

// A file that opens but cannot be read (a folder) is no empty file: the
// upload fails before anything is sent.
TEST_F(FileTransfer, AFileThatCannotBeReadSendsNothing) {
    // On Linux a folder can be opened for reading but a read from it fails, which sets this case
    // apart from the missing file above.
    ASSERT_EQ(mkdir("folder.bin", 0755), 0);
    LogCapture log;
    EXPECT_EQ(UploadFileAt("folder.bin", 2), -7);
    EXPECT_TRUE(log.Contains(el::Level::Error, "can't read local file:folder.bin")) << log.Dump();
    // The result is not checked; the wait gives the camera time to notice the connection before
    // its transfers are looked at.
    Camera().WaitFor([&] { return Camera().GetCounters().file_connections >= 1; }, 2000ms);
    EXPECT_TRUE(Camera().Transfers().empty());
}

TEST_F(FileTransfer, TimeOutFollowsTheFileType) {
    // Every begin is refused, so each call ends after its first answer.
    Camera().EditKnobs([](zqemu::Knobs& k) { k.file_faults = {{Stage::kBegin, 0, Kind::kRefuse, 1}}; });
    WriteFile("any.bin", Pattern(10));
    // Three lengths of patience appear: 3 s, 30 s and five hours. The type decides: files of type
    // 5 and texts of type 21 get 30 s, types 7, 11 and 13 get five hours, and the neighbours 14,
    // 22 and 25 get 3 s.
    const struct {
        std::function<int(SocketTcp&)> call;
        int timeout_ms;
    } cases[] = {
        {[](SocketTcp& s) { return s.SendFile("any.bin", 5, 0); }, 30000},
        {[](SocketTcp& s) { return s.SendFile("any.bin", 11, 0); }, 18000000},
        {[](SocketTcp& s) { return s.SendFile("any.bin", 14, 0); }, 3000},
        {[](SocketTcp& s) {
             std::string text = "t";
             return s.SendString(text, 21);
         },
         30000},
        {[](SocketTcp& s) {
             std::string text = "t";
             return s.SendString(text, 22);
         },
         3000},
        {[](SocketTcp& s) { return s.RecvFile("r.bin", 7, 0); }, 18000000},
        {[](SocketTcp& s) { return s.RecvFile("r.bin", 13, 0); }, 18000000},
        {[](SocketTcp& s) { return s.RecvFile("r.bin", 25, 0); }, 3000},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        SocketTcp socket;
        ASSERT_TRUE(Connect(socket));
        // -4 shows that the refusal arrived, so the call had got as far as waiting for an answer
        // under the time-out read below.
        EXPECT_EQ(cases[i].call(socket), -4);
        EXPECT_EQ(ReceiveTimeoutMs(socket), cases[i].timeout_ms);
    }
    EXPECT_FALSE(Exists("r.bin"));
}

// One fault of the camera and what the host makes of it.
struct FaultCase {
    const char* name;
    enum Op { kFile, kText, kDownload } op;
    std::vector<FileFault> faults;
    int rc;
    std::vector<std::string> lines;  // Error lines, with {id}, {id+1} and {md5} filled in
    // nullopt lets the camera send the file's true digest; a given text is sent in its place.
    std::optional<std::string> head_md5 = std::nullopt;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Combines the emulator fixture with the table below, so that a fault case runs on a fresh camera
// with no earlier transfers.
class FileFaults : public FileTransfer, public ::testing::WithParamInterface<FaultCase> {};

// Uploads: 2 MiB + 1 bytes (two data messages).  Downloads: 3000 bytes in
// three data messages of 1000, into a path where a file already lies.
TEST_P(FileFaults, EndWithTheirCodeAndLeaveTheOlderFile) {
    const FaultCase& c = GetParam();
    const Bytes upload = Pattern(kChunk + 1, 3);
    const Bytes download = Pattern(3000, 4);
    Camera().PutFile(9, download);
    Camera().EditKnobs([&](zqemu::Knobs& k) {
        k.file_faults = c.faults;
        // Splits downloads alone; uploads are cut by the host at 2 MiB.
        k.data_chunk = 1000;
        k.head_md5 = c.head_md5;
    });
    const Bytes old_file = {'o', 'l', 'd'};
    WriteFile("down.bin", old_file);

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    // Stays empty for text uploads, whose expected lines contain no {md5}.
    std::string md5;
    switch (c.op) {
        case FaultCase::kFile:
            rc = UploadFile(upload, 2);
            md5 = Md5Of(upload);
            break;
        case FaultCase::kText:
            rc = UploadText(Text(kChunk + 1), 20);
            break;
        case FaultCase::kDownload:
            rc = Download("down.bin", 9);
            md5 = Md5Of(download);
            break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.rc) << log.Dump();
    // Needed before the log lines are compared, because its request id fills their placeholders.
    const TransferRecord record = Transfer();
    for (const std::string& line : c.lines) {
        EXPECT_TRUE(log.Contains(el::Level::Error, Fill(line, record.reqid, md5)))
            << Fill(line, record.reqid, md5) << "\n"
            << log.Dump();
    }
    EXPECT_FALSE(record.completed);
    // Room for the cases that wait out a 3 s time-out, but not for one of 30 s.
    EXPECT_LT(took, 10s);
    if (c.op == FaultCase::kDownload) {
        // Whenever the download fails, the older file stays as it was and
        // nothing of the new one is left.
        EXPECT_EQ(ReadFile("down.bin"), old_file);
        EXPECT_EQ(StagedLeftovers(), 0u);
    } else {
        // A failed upload must not be stored. The types are those used above, 2 for the file and
        // 20 for the text.
        EXPECT_FALSE(Camera().LastUpload(c.op == FaultCase::kFile ? 2 : 20));
    }
}

// -4 means that a message came and was wrong: a refusal, a foreign id or type, a missing digest,
// or a length beyond what is left. -3 means that nothing more came, because the camera closed or
// kept silent. "left" counts the file's bytes still to come before the message: 3000, then 2000,
// then 1000. So a length of 2001 in data message 1 is refused at once with -4, while 2000 is
// accepted and then runs into the time-out, since just 1000 bytes follow.
const FaultCase kFaultCases[] = {
    // Uploads: refusals, wrong ids and types give -4 and show the camera's code.
    {"FileBeginRefused",
     FaultCase::kFile,
     {{Stage::kBegin, 0, Kind::kRefuse, 3}},
     -4,
     {" recv rsp msg_errcode:3 msg_reqid:{id} msg_type:0, not match req msg_id:{id} req msg_type:0 except "
      "msg_errcode:0",
      "check file_msg_begin rsp error"}},
    {"FileData1Refused",
     FaultCase::kFile,
     {{Stage::kData, 1, Kind::kRefuse, 3}},
     -4,
     {" recv rsp msg_errcode:3 msg_reqid:{id} msg_type:1", "check file_msg_data rsp error, index:1 nread:1"}},
    {"FileEndRefused",
     FaultCase::kFile,
     {{Stage::kEnd, 0, Kind::kRefuse, 3}},
     -4,
     {" recv rsp msg_errcode:3 msg_reqid:{id} msg_type:2", "check file_msg_end rsp error"}},
    {"FileBeginWrongId",
     FaultCase::kFile,
     {{Stage::kBegin, 0, Kind::kWrongId, 0}},
     -4,
     {" recv rsp msg_errcode:0 msg_reqid:{id+1} msg_type:0, not match req msg_id:{id}",
      "check file_msg_begin rsp error"}},
    {"FileData0WrongType",
     FaultCase::kFile,
     {{Stage::kData, 0, Kind::kWrongType, 0}},
     -4,
     {" msg_type:2, not match req msg_id:{id} req msg_type:1", "check file_msg_data rsp error, index:0 nread:2097152"}},
    {"FileData0Closed",
     FaultCase::kFile,
     {{Stage::kData, 0, Kind::kClose, 0}},
     -3,
     {"tcp socket server closed", "send file_msg_data error, index:0 nread:2097152"}},
    {"FileEndSilent",
     FaultCase::kFile,
     {{Stage::kEnd, 0, Kind::kSilence, 0}},
     -3,
     {"recv timeout when RecvBuff", "send file_msg_end error"}},
    {"TextData1Refused",
     FaultCase::kText,
     {{Stage::kData, 1, Kind::kRefuse, 3}},
     -4,
     {" recv rsp msg_errcode:3 msg_reqid:{id} msg_type:1", "check file_msg_data rsp error, index:1 size:1"}},
    {"TextBeginClosed",
     FaultCase::kText,
     {{Stage::kBegin, 0, Kind::kClose, 0}},
     -3,
     {"tcp socket server closed", "send file_msg_begin error"}},
    {"TextData0WrongId",
     FaultCase::kText,
     {{Stage::kData, 0, Kind::kWrongId, 0}},
     -4,
     {" msg_reqid:{id+1} msg_type:1, not match req msg_id:{id}",
      "check file_msg_data rsp error, index:0 size:2097152"}},

    // Downloads before the local file is opened.
    {"DownloadBeginRefused",
     FaultCase::kDownload,
     {{Stage::kBegin, 0, Kind::kRefuse, 5}},
     -4,
     {" receive rsp_file_msg_head error, msg_reqid:{id}, msg_type:6, msg_errcode:5"}},
    {"DownloadBeginWrongType",
     FaultCase::kDownload,
     {{Stage::kBegin, 0, Kind::kWrongType, 0}},
     -4,
     {" receive rsp_file_msg_head error, msg_reqid:{id}, msg_type:7, msg_errcode:0"}},
    {"DownloadBeginClosed",
     FaultCase::kDownload,
     {{Stage::kBegin, 0, Kind::kClose, 0}},
     -3,
     {"tcp socket server closed", "send file_msg_begin error, sendrc:-3"}},
    {"DownloadHeadWrongType",
     FaultCase::kDownload,
     {{Stage::kHead, 0, Kind::kWrongType, 0}},
     -4,
     {" receive file_msg_head error, msg_type:1, file_type:9, file_md5:{md5}"}},
    {"DownloadHeadClosed",
     FaultCase::kDownload,
     {{Stage::kHead, 0, Kind::kClose, 0}},
     -3,
     {" receive file_msg_head error, errcode:-3"}},
    {"DownloadHeadWithoutDigest",
     FaultCase::kDownload,
     {},
     -4,
     {" receive file_msg_head error, msg_type:0, file_type:9, file_md5:"},
     std::string()},

    // Downloads after it.
    {"DownloadHeadWrongId",  // answered with the head's id, which the camera does not take
     FaultCase::kDownload,
     {{Stage::kHead, 0, Kind::kWrongId, 0}},
     -3,
     {" receive file_msg_data_head error, errcode:-3"}},
    {"DownloadData0WrongId",
     FaultCase::kDownload,
     {{Stage::kData, 0, Kind::kWrongId, 0}},
     -4,
     {" receive file_msg_data_head error, errcode:-4 msg_reqid:{id+1} tmp_msg_type:1 tmp_msg_len:1000 left:3000"}},
    {"DownloadData1WrongType",
     FaultCase::kDownload,
     {{Stage::kData, 1, Kind::kWrongType, 0}},
     -4,
     {" receive file_msg_data_head error, errcode:-4 msg_reqid:{id} tmp_msg_type:2 tmp_msg_len:1000 left:2000"}},
    {"DownloadData2HugeLength",
     FaultCase::kDownload,
     {{Stage::kData, 2, Kind::kHugeLength, 0}},
     -4,
     {" receive file_msg_data_head error, errcode:-4 msg_reqid:{id} tmp_msg_type:1 tmp_msg_len:4294967295 "
      "left:1000"}},
    {"DownloadData1OneByteBeyondTheFile",
     FaultCase::kDownload,
     {{Stage::kData, 1, Kind::kHugeLength, 2001}},
     -4,
     {" tmp_msg_len:2001 left:2000"}},
    {"DownloadData1AnnouncesMoreThanItSends",  // all that is left, but 1000 bytes come
     FaultCase::kDownload,
     {{Stage::kData, 1, Kind::kHugeLength, 2000}},
     -3,
     {"recv timeout when RecvBuff", " receive file_msg_data error, errcode:-3"}},
    {"DownloadData0Closed",
     FaultCase::kDownload,
     {{Stage::kData, 0, Kind::kClose, 0}},
     -3,
     {"tcp socket server closed", " receive file_msg_data_head error, errcode:-3"}},
    {"DownloadData2Silent",
     FaultCase::kDownload,
     {{Stage::kData, 2, Kind::kSilence, 0}},
     -3,
     {"recv timeout when RecvBuff", " receive file_msg_data_head error, errcode:-3"}},
};

// The names of the table become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Camera, FileFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(FileTransfer, DigestMismatchLeavesTheLastDataMessageUnanswered) {
    const struct {
        size_t size;
        uint32_t chunk;
        size_t messages;
    } cases[] = {{3000, 1000, 3}, {5 * kChunk + 3, kChunk, 6}};  // hashed on the receiving thread, beside it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes bytes = Pattern(c.size);
        Camera().PutFile(9, bytes);
        // The right digest in upper-case letters is not the digest.
        std::string upper = Md5Of(bytes);
        // toupper is defined for unsigned char values, hence the inner cast. The result differs
        // from the right digest in the case of its letters alone, so the comparison must be exact.
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        Camera().EditKnobs([&](zqemu::Knobs& k) {
            k.data_chunk = c.chunk;
            k.head_md5 = upper;
        });
        // An older file of the name outlives the failed download.
        const Bytes old_file = Pattern(10, 99);
        WriteFile("down.bin", old_file);
        LogCapture log;
        // -5 is kept for a file that arrived whole with the wrong digest; damaged or missing
        // messages give -4 or -3.
        EXPECT_EQ(Download("down.bin", 9), -5);
        EXPECT_TRUE(log.Contains(el::Level::Error,
                                 "md5sum error, local sum md5 val:" + Md5Of(bytes) + "  recv md5 val:" + upper));
        EXPECT_EQ(ReadFile("down.bin"), old_file);
        EXPECT_EQ(StagedLeftovers(), 0u);
        // Removing it must succeed, which also shows that the older file still lay under its name.
        ASSERT_EQ(std::remove("down.bin"), 0);
    }
    // Sorted by request id, so that records[i] belongs to cases[i] even if the camera wrote them
    // down in another order.
    const std::vector<TransferRecord> records = TransfersInOrder(std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        // Begin, the head's answer, the answers to all data messages but
        // the last.
        ASSERT_EQ(records[i].messages.size(), cases[i].messages + 1) << cases[i].size;
        // Indices count from 0, so of 3 data messages the last answered is 1, and of 6 it is 4.
        // Withholding the final answer is how the camera learns that the file was not accepted.
        EXPECT_EQ(records[i].messages.back().index, cases[i].messages - 2) << cases[i].size;
    }
}

// A camera that stalls part-way holds the download (for the log archives
// and the maps, for hours): all that time the name keeps the older file,
// not the part that came.  Stopping the camera ends the stall.
TEST_F(FileTransfer, AStalledDownloadLeavesTheOlderFileUnderItsName) {
    const Bytes old_file = StallAfterTheFirstMessage();
    // Runs on a thread of its own, because the call does not return while the camera is silent and
    // this thread has to look at the disk meanwhile.
    std::future<int> download = std::async(std::launch::async, [this] { return Download("logs.zip", 7); });
    const TransferRecord record = Stalled();
    ASSERT_FALSE(record.messages.empty());
    // The last thing the host sent is its answer to data message 0, so part of the new file has
    // arrived when the name is checked.
    EXPECT_EQ(record.messages.back().index, 0u);
    EXPECT_EQ(ReadFile("logs.zip"), old_file);
    // Closes the connection and so ends the host's wait, which could otherwise last five hours.
    emulator_->Stop();
    // Bounded, since get() alone would wait for as long as the download takes.
    ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(download.get(), -3);
    // Checked again after the failure: neither the stall nor the clean-up that follows may touch
    // the name.
    EXPECT_EQ(ReadFile("logs.zip"), old_file);
    EXPECT_EQ(StagedLeftovers(), 0u);
}

// The same download in an application killed while the camera stalls: no
// part of the new file takes the name.
TEST_F(FileTransfer, ADownloadKilledPartWayLeavesTheOlderFileUnderItsName) {
    const Bytes old_file = StallAfterTheFirstMessage();
    // The download runs in a program of its own so that it can be killed without ending the test;
    // its output goes to "child.txt", which is shown if the checks fail.
    const int child = zqtest::SpawnChild({ZQ_TEST_DOWNLOAD_CHILD, "127.0.0.1", zqemu::FormatIpv4(ip_), "7", "logs.zip"},
                                         {}, "child.txt");
    // Must stop the test on failure: kill with -1 would signal all processes this user may signal.
    ASSERT_GT(child, 0);
    // Waits until the camera has fallen silent, so that the kill lands in the middle of the
    // download. SIGKILL cannot be caught, hence no clean-up code runs in the child.
    const TransferRecord record = Stalled();
    ::kill(child, SIGKILL);
    const zqtest::ChildResult ended = zqtest::WaitChild(child);
    EXPECT_FALSE(record.messages.empty());
    // Ended by the signal, and not by finishing or failing on its own before it.
    EXPECT_TRUE(ended.signaled) << zqtest::ReadFile("child.txt");
    EXPECT_EQ(ReadFile("logs.zip"), old_file);
}

// Failures while the digest thread holds bytes of the download: it is
// stopped and joined, and nothing is left.
TEST_F(FileTransfer, FailuresBesideTheDigestThreadLeaveNoFile) {
    const Bytes bytes = Pattern(4 * kChunk + 5, 6);
    Camera().PutFile(9, bytes);
    // 8388613 bytes in messages of 2097152: before message 3, 6291456 have come and 2097157 are
    // left. A length of 4194310 goes beyond that and gives -4. A length of 2097157 is just
    // allowed, but the message brings 5 bytes less, so the host times out with -3.
    const struct {
        const char* name;
        FileFault fault;
        int rc;
        std::string line;
    } cases[] = {
        {"closed", {Stage::kData, 2, Kind::kClose, 0}, -3, " receive file_msg_data_head error, errcode:-3"},
        {"wrong type", {Stage::kData, 3, Kind::kWrongType, 0}, -4, " tmp_msg_type:2 tmp_msg_len:2097152 left:2097157"},
        {"beyond the file", {Stage::kData, 3, Kind::kHugeLength, 2 * kChunk + 6}, -4, " left:2097157"},
        {"short", {Stage::kData, 3, Kind::kHugeLength, kChunk + 5}, -3, " receive file_msg_data error, errcode:-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Camera().EditKnobs([&](zqemu::Knobs& k) { k.file_faults = {c.fault}; });
        LogCapture log;
        EXPECT_EQ(Download("down.bin", 9), c.rc);
        EXPECT_TRUE(log.Contains(el::Level::Error, c.line)) << log.Dump();
        // No older file was written here, so the name must not exist at all after a failure.
        EXPECT_FALSE(Exists("down.bin"));
    }
    for (const TransferRecord& record : TransfersInOrder(std::size(cases))) {
        EXPECT_FALSE(record.completed);
    }
}

TEST_F(FileTransfer, EmptyOrMissingCameraFile) {
    Camera().PutFile(8, {});
    LogCapture log;
    // A length of 0 in the head is refused with -4, so an empty file never replaces a local one.
    EXPECT_EQ(Download("down.bin", 8), -4);
    EXPECT_TRUE(log.Contains(el::Level::Error, " receive file_msg_head error, file_length:0"));
    // Refused one step earlier than the empty file: here the answer to the request already carries
    // an error code, and no head follows.
    EXPECT_EQ(Download("down.bin", 10), -4);  // the camera holds no such file
    EXPECT_TRUE(log.Contains(el::Level::Error, ", msg_errcode:2"));
    EXPECT_FALSE(Exists("down.bin"));
}

// A download may be bounded: a file announced longer is refused at its
// head, before any byte is written, and one of the bound's length comes.
TEST_F(FileTransfer, AFileLongerThanTheBoundIsRefusedAtItsHead) {
    const Bytes bytes = Pattern(kChunk + 1, 3);
    Camera().PutFile(12, bytes);
    const Bytes old_file = {'o', 'l', 'd'};
    WriteFile("down.bin", old_file);
    // A new connection per call, because the first one is given up in the middle of the exchange.
    auto download = [&](uint64_t bound) {
        SocketTcp socket;
        EXPECT_TRUE(Connect(socket));
        return socket.RecvFile("down.bin", 12, 0, bound);
    };
    {
        LogCapture log;
        // One byte over: 2097153 announced against a bound of 2097152.
        EXPECT_EQ(download(kChunk), -4);
        EXPECT_TRUE(log.Contains(el::Level::Error, " receive file_msg_head error, file_length:" +
                                                       std::to_string(kChunk + 1) + " over " + std::to_string(kChunk)));
    }
    EXPECT_EQ(ReadFile("down.bin"), old_file);
    const TransferRecord refused = Transfer(0);
    EXPECT_FALSE(refused.completed);
    // Only the request: the head was not answered, so no data was sent.
    EXPECT_EQ(refused.messages.size(), 1u);
    // The bound is inclusive: a file of exactly that length is taken and replaces the older one.
    ASSERT_EQ(download(kChunk + 1), 0);
    EXPECT_EQ(ReadFile("down.bin"), bytes);
}

TEST_F(FileTransfer, LocalFileProblemsLeaveNoFile) {
    const Bytes bytes = Pattern(kChunk + 1);
    Camera().PutFile(9, bytes);
    {
        LogCapture log;
        // The local file is opened after the head has been received, so the camera has a record of
        // this transfer too; it is counted at the end of the test.
        EXPECT_EQ(Download("no/such/folder/down.bin", 9), -7);
        EXPECT_TRUE(log.Contains(el::Level::Error, "can't open local file:no/such/folder/down.bin"));
    }
    // A write that fails part-way (here: past the process's file size
    // limit): in the first message, and in a later one while the digest
    // thread holds bytes.
    const struct {
        size_t size;
        uint32_t chunk;
        rlim_t limit;
        size_t written;
    } cases[] = {{kChunk + 1, kChunk, 1 << 20, 1048576}, {4 * kChunk + 5, 3 * kChunk / 2, (5 << 20) + 12345, 1060921}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Camera().PutFile(9, Pattern(c.size));
        Camera().EditKnobs([&](zqemu::Knobs& k) { k.data_chunk = c.chunk; });
        LogCapture log;
        bool limited = false;
        const int rc = zqtest::WithFileSizeLimit(c.limit, limited, [&] { return Download("down.bin", 9); });
        // If the limit could not be set, the download would succeed and the checks below would say
        // nothing about failed writes.
        ASSERT_TRUE(limited);
        EXPECT_EQ(rc, -7);
        EXPECT_TRUE(log.Contains(el::Level::Error, " fwrite error, errcode:" + std::to_string(c.written)))
            << log.Dump();
        // What was written before the failure must be gone as well.
        EXPECT_FALSE(Exists("down.bin"));
    }
    // The missing folder and the two limited downloads make three transfers, none of which the
    // camera may count as completed.
    for (const TransferRecord& record : TransfersInOrder(1 + std::size(cases))) {
        EXPECT_FALSE(record.completed);
    }
}

TEST_F(FileTransfer, RequestIdsOfTheProcessStartAtOne) {
    // The counter belongs to the process and other tests advance it, so the numbers 1 and 2 can be
    // expected just in a process that has made no transfer yet.
    ZQ_TEST_IN_FRESH_PROCESS();
    EXPECT_EQ(UploadText("one", 20), 0);
    Camera().PutFile(9, Pattern(10));
    EXPECT_EQ(Download("down.bin", 9), 0);
    EXPECT_EQ(Transfer(0).reqid, 1u);
    // Uploads and downloads draw from the same counter.
    EXPECT_EQ(Transfer(1).reqid, 2u);
}

TEST_F(FileTransfer, ConcurrentTransfersOnTheirOwnSockets) {
    const Bytes bytes = Pattern(300000);
    Camera().PutFile(9, bytes);
    WriteFile("up.bin", bytes);
    constexpr int kThreads = 4;
    // Declared after `bytes`, so it is destroyed first if an ASSERT leaves early. The futures of
    // std::async wait for their threads on destruction, and `bytes` is still alive then.
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        workers.push_back(std::async(std::launch::async, [this, t, &bytes] {
            // A path per thread, since they share the current folder; "up.bin" is shared too, but
            // it is just read.
            const std::string path = "down" + std::to_string(t) + ".bin";
            SocketTcp up;
            SocketTcp down;
            // The steps run from left to right and stop at the first failure, so a thread that
            // cannot connect does not attempt the transfer.
            return Connect(up) && up.SendFile("up.bin", 2, t) == 0 && Connect(down) &&
                   down.RecvFile(path.c_str(), 9, t) == 0 && ReadFile(path) == bytes;
        }));
    }
    for (auto& worker : workers) {
        ASSERT_EQ(worker.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(worker.get());
    }
    // Four threads with an upload and a download each make eight records.
    ASSERT_TRUE(Camera().WaitFor([&] { return Camera().Transfers().size() == 2 * kThreads; }, 5000ms));
    std::set<uint32_t> ids;
    for (const TransferRecord& record : Camera().Transfers()) {
        EXPECT_TRUE(record.completed);
        ids.insert(record.reqid);
    }
    // A set drops duplicates, so eight different ids remain only if no two threads were given the
    // same one.
    EXPECT_EQ(ids.size(), 2u * kThreads);
}

}  // namespace
