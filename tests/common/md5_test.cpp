/*
 * Checks the MD5 class and the text conversion in front of it against published digests and
 * against each other. Bytes reach a digest by three ways: Update takes them raw, the std::string
 * constructor first converts text through LocalToUtf8, and the const char* constructor reads the
 * file of that name. DigestOf uses the raw way alone and so serves as the reference for the other
 * two. Text conversion depends on LC_ALL and leaves the process locale changed, so tests that hash
 * text set LC_ALL through ScopedEnv first. File tests write into the current folder and reuse
 * names between cases.
 */
#include "api/common/md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/pipe_reader.h"
#include "tests/support/scoped_env.h"

namespace {

constexpr const char* kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// The stream is closed when the function returns, so all bytes are in the file before a test opens
// it. Truncation lets a shorter case follow a longer one under the same name.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes the size from the string, so zero bytes count and no locale conversion touches the data.
std::string DigestOf(const std::string& bytes) {
    MD5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.ToString();
}

// Bytes that are not a repetition of one short pattern.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    // The xorshift state must not start at zero, because shifts and exclusive-ors of zero would
    // yield zero for ever. The fixed seed gives the same bytes on each run.
    uint32_t x = 2463534242u;
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

struct Vector {
    const char* input;
    const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcVectorsThroughEveryEntry) {
    // The std::string constructor converts by the environment's locale; fixing it keeps the
    // machine's own setting out of the result.
    const zqtest::ScopedEnv lc_all("LC_ALL", "C.UTF-8");
    for (const Vector& vector : kRfcVectors) {
        SCOPED_TRACE(vector.input);
        const std::string input = vector.input;
        EXPECT_EQ(DigestOf(input), vector.digest);

        // One byte per call leaves the 64-byte MD5 block partly filled between calls, so this
        // covers the carrying over of an unfinished block.
        MD5 bytewise;
        for (char byte : input) {
            bytewise.Update(reinterpret_cast<const unsigned char*>(&byte), 1);
        }
        EXPECT_EQ(bytewise.ToString(), vector.digest);

        EXPECT_EQ(MD5(input).ToString(), vector.digest);

        WriteFile("vector.bin", input);
        // A string literal selects the file constructor, while the std::string above selects the
        // text constructor. Passing a path as std::string would hash the path itself.
        MD5 file("vector.bin");
        EXPECT_EQ(file.ToString(), vector.digest);
        EXPECT_EQ(file.file_size, input.size());
        EXPECT_FALSE(file.is_zip);
    }
}

TEST(Md5, MillionAInUnevenPiecesAndAsFile) {
    constexpr const char* kDigest = "7707d6ae4e027c70eea2a935c2296f21";
    const std::string million(1000000, 'a');
    MD5 pieces;
    // The sizes lie around the 64-byte block and its multiples, so pieces start at many offsets
    // within a block. One round adds up to 5696 bytes, which is 89 whole blocks.
    const size_t sizes[] = {1, 63, 64, 65, 55, 56, 57, 1000, 4096, 119, 120};
    size_t offset = 0;
    for (size_t turn = 0; offset < million.size(); ++turn) {
        // The last piece is cut to what is left: after 175 rounds and eight more pieces, 1839
        // bytes remain where the table says 4096.
        const size_t size = std::min(sizes[turn % (sizeof(sizes) / sizeof(sizes[0]))], million.size() - offset);
        pieces.Update(million.data() + offset, size);
        offset += size;
    }
    EXPECT_EQ(pieces.ToString(), kDigest);

    WriteFile("million.bin", million);
    MD5 file("million.bin");
    EXPECT_EQ(file.ToString(), kDigest);
    EXPECT_EQ(file.file_size, 1000000u);
}

TEST(Md5, FileSizeAcrossPieceBoundaries) {
    // Covers an empty file, one byte either side of 1024, and a file of many reads. A short last
    // read must add only the bytes it got, both to the size and to the digest.
    for (size_t size : {size_t{0}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3000000}}) {
        SCOPED_TRACE(size);
        const std::string bytes = PatternBytes(size);
        WriteFile("sized.bin", bytes);
        MD5 file("sized.bin");
        EXPECT_EQ(file.file_size, size);
        EXPECT_EQ(file.ToString(), DigestOf(bytes));
    }
}

TEST(Md5, ZipSignatureOnlyAtTheStart) {
    // The zip flag needs all four bytes at offset 0. A three-byte file must not match on its
    // prefix, and a signature at offset 1024 must not match as the start of a later piece.
    const std::string signature("PK\x03\x04", 4);
    const struct {
        const char* name;
        std::string bytes;
        bool zip;
    } cases[] = {
        {"exactly the signature", signature, true},
        {"archive", signature + PatternBytes(5000), true},
        {"three bytes of it", signature.substr(0, 3), false},
        {"signature at 1024", std::string(1024, 'x') + signature, false},
        {"signature at 1", "x" + signature, false},
        {"text", "hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("zip.bin", c.bytes);
        MD5 file("zip.bin");
        EXPECT_EQ(file.is_zip, c.zip);
        EXPECT_EQ(file.file_size, c.bytes.size());
        EXPECT_EQ(file.ToString(), DigestOf(c.bytes));
    }
}

TEST(Md5, UnreadableFileGivesTheDigestOfNoData) {
    MD5 missing("no/such/file.bin");
    EXPECT_EQ(missing.ToString(), kEmptyDigest);
    EXPECT_EQ(missing.file_size, 0u);
    EXPECT_FALSE(missing.is_zip);
    EXPECT_FALSE(missing.read_failed);  // nothing to read: its sender's own open fails

    // The cast picks the const char* constructor; a null path counts as no data.
    MD5 null_path(static_cast<const char*>(nullptr));
    EXPECT_EQ(null_path.ToString(), kEmptyDigest);

    // A folder opens, and its first read fails: that is no end of a file.
    MD5 folder(".");
    EXPECT_EQ(folder.ToString(), kEmptyDigest);
    EXPECT_EQ(folder.file_size, 0u);
    EXPECT_TRUE(folder.read_failed);

    MD5 kept;
    kept.Update("abc", 3);
    // A missing file returns true and adds nothing, so the digest is still that of "abc". The
    // folder below returns false and sets read_failed, yet the earlier bytes survive there too.
    EXPECT_TRUE(kept.UpdateFile("no/such/file.bin"));
    EXPECT_EQ(kept.ToString(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_FALSE(kept.UpdateFile("."));
    EXPECT_TRUE(kept.read_failed);
    EXPECT_EQ(kept.ToString(), "900150983cd24fb0d6963f7d28e17f72");
}

// Only a regular file is read: a pipe nobody writes would hold the open for
// ever, a device may never end.  Neither is fed, and neither passes for a file.
TEST(Md5, OnlyRegularFilesAreRead) {
    // mkfifo fails when the name exists, so the test needs a working folder without a "pipe" in
    // it.
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    MD5 pipe;
    // The lambda borrows the local object; the helper waits for its thread to end before
    // returning, so the checks below do not race with it.
    EXPECT_TRUE(zqtest::EndsWithoutAWriter("pipe", [&pipe] { pipe.UpdateFile("pipe"); }));
    const char* device = "/dev/null";
    MD5 null_device(device);
    for (MD5* md5 : {&pipe, &null_device}) {
        EXPECT_TRUE(md5->read_failed);
        EXPECT_EQ(md5->file_size, 0u);
        EXPECT_EQ(md5->ToString(), kEmptyDigest);
    }
}

// Reading the digest must not put MD5's closing padding into the running state. Otherwise the
// second ToString would differ, and "bc" after "a" would not give the digest of "abc".
TEST(Md5, DigestIsStableAndDataMayFollowIt) {
    MD5 md5;
    md5.Update("a", 1);
    const std::string first = md5.ToString();
    EXPECT_EQ(first, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5.ToString(), first);
    md5.Update("bc", 2);
    EXPECT_EQ(md5.ToString(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, HexTextIsLowerCaseHighNibbleFirst) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    // 0x0f must become "0f": dropping a leading zero would shorten the text and make digests
    // ambiguous.
    EXPECT_EQ(MD5::ToHexString(bytes, sizeof(bytes)), "000fa0ff5c");
    EXPECT_EQ(MD5::ToHexString(bytes, 0), "");
}

TEST(Md5, TextIsHashedAsUtf8UpToItsFirstZeroByte) {
    const zqtest::ScopedEnv lc_all("LC_ALL", "C.UTF-8");
    // Puts the process in the C locale first, so the check after the call can tell that hashing
    // switched to the one LC_ALL names.
    std::setlocale(LC_CTYPE, "C");
    // The explicit length 7 carries the zero byte into the string; the text ends there, and the
    // result is the digest of "abc".
    EXPECT_EQ(MD5(std::string("abc\0def", 7)).ToString(), "900150983cd24fb0d6963f7d28e17f72");
    // The user's default locale stays in force after the call.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");

    // Holds characters of one, two, three and four UTF-8 bytes, so each encoded length makes the
    // round trip through the locale.
    const std::string utf8 = "map \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    EXPECT_EQ(MD5(utf8).ToString(), DigestOf(utf8));
    EXPECT_EQ(FQAPI::LocalToUtf8(utf8), utf8);
}

TEST(Md5, TextTheLocaleCannotConvertIsKeptWhenItIsUtf8) {
    const struct {
        const char* locale;
        std::string text;
        std::string hashed;  // what LocalToUtf8 gives, and so what is hashed
    } cases[] = {
        // The locale converts: its UTF-8 form.
        {"C.UTF-8", "map \xc3\xa9t\xc3\xa9", "map \xc3\xa9t\xc3\xa9"},
        {"C", "plain", "plain"},
        // The C locale knows only ASCII: well-formed UTF-8 is kept as it is.
        {"C", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"POSIX", "\xc3\xa9", "\xc3\xa9"},
        {"C", std::string("\xc3\xa9\0tail", 7), "\xc3\xa9"},
        // Neither the locale nor UTF-8: the empty text.
        {"C.UTF-8", "ab\xff\xfe", ""},
        {"C.UTF-8", "\xc3", ""},
        {"C", "ab\xff", ""},
        {"C", "\xc3", ""},              // cut short
        {"C", "\xc0\xaf", ""},          // overlong
        {"C", "\xe0\x80\xaf", ""},      // overlong
        {"C", "\xed\xa0\x80", ""},      // surrogate
        {"C", "\xf4\x90\x80\x80", ""},  // beyond U+10FFFF
        {"C", "\xe2\x82", ""},          // cut short
        {"C", "\xe2\x28\xa1", ""},      // not a continuation
    };
    zqtest::ScopedEnv lc_all("LC_ALL", "C");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.text);
        // The variable is changed inside the loop, and the conversion below must follow it on each
        // call rather than keep the first locale it saw.
        ASSERT_TRUE(lc_all.Set(c.locale));
        EXPECT_EQ(FQAPI::LocalToUtf8(c.text), c.hashed);
        EXPECT_EQ(MD5(c.text).ToString(), DigestOf(c.hashed));
        // The C library reports the POSIX locale under the name "C", hence the one exception.
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), std::string(c.locale) == "POSIX" ? "C" : c.locale);
    }
}

TEST(Md5, WideToUtf8EncodesEveryLengthAndRefusesNonCharacters) {
    // Pairs sit on both sides of each length change: 0x7f takes one byte and 0x80 two, 0x7ff two
    // and 0x800 three, 0xffff three and 0x10000 four. Surrogates and values above 0x10ffff are
    // refused.
    const struct {
        std::wstring wide;
        bool ok;
        std::string utf8;
    } cases[] = {
        {L"", true, ""},
        {std::wstring(1, L'\0') + L"A", true, std::string("\0A", 2)},
        {L"\x7f", true, "\x7f"},
        {L"\x80", true, "\xc2\x80"},
        {L"\x7ff", true, "\xdf\xbf"},
        {L"\x800", true, "\xe0\xa0\x80"},
        {L"\xffff", true, "\xef\xbf\xbf"},
        {L"\x10000", true, "\xf0\x90\x80\x80"},
        {L"\x10ffff", true, "\xf4\x8f\xbf\xbf"},
        {std::wstring(1, static_cast<wchar_t>(0xd800)), false, ""},
        {std::wstring(1, static_cast<wchar_t>(0xdfff)), false, ""},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), false, ""},
        {std::wstring(1, static_cast<wchar_t>(-1)), false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(FQAPI::WideToUtf8(c.wide, &out), c.ok);
        // On refusal the output keeps its old content, so a caller has to look at the return value
        // and not at an empty string.
        EXPECT_EQ(out, c.ok ? c.utf8 : "untouched");
    }
}

TEST(Md5, TextsHashConcurrently) {
    const zqtest::ScopedEnv lc_all("LC_ALL", "C.UTF-8");
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac";
    const std::string expected = DigestOf(text);
    std::vector<std::future<bool>> workers;
    for (int worker = 0; worker < 4; ++worker) {
        // The four threads share the text and expected digest by reference and only read them.
        // What they contend for is the process-wide locale that each text hash sets: a conversion
        // under a half-changed locale would give another digest.
        workers.push_back(std::async(std::launch::async, [&]() {
            for (int turn = 0; turn < 200; ++turn) {
                if (MD5(text).ToString() != expected) {
                    return false;
                }
            }
            return true;
        }));
    }
    for (auto& worker : workers) {
        // Waiting with a limit turns a deadlock between the workers into a reported failure at
        // this line.
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(worker.get());
    }
}

}  // namespace
