// zip_create and zip_extract in the test's folder: a round trip of deflate
// entries under their base names, outputs that are links, missing inputs,
// and hostile archives (made here with libzip itself) that must write
// nothing outside their folder and nothing at all when they fail.
#include "api/common/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Fills `size` bytes from a xorshift generator, so the same size and seed give the same bytes on
// every run and the tests need no data files. The state must not be zero, since shifts and xors
// would keep it there; the constant mixed into the seed keeps small seeds such as 1 to 9 away from
// that.
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t x = 2463534242u ^ seed;
    for (uint8_t& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Bytes run from 0 to 6, under three bits of information each, so deflate has something to
        // gain while the data still fills many compressed bytes. The damage tests count on that
        // when they flip a byte 200 into an entry's data.
        byte = static_cast<uint8_t>(x % 7);  // compressible, not trivially
    }
    return bytes;
}

// Replaces the whole content of a file that exists and creates one that does not; empty `bytes`
// leave an empty file. The parent folder must be there already. Truncating keeps the same inode,
// so another hard link to the file shows the new content too.
void WriteFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, the same as a file of no bytes; a test that must
// tell the two apart asks `fs::exists` as well.
Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `root`, relative, sorted.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> paths;
    // The iterator below would throw on a missing folder. Here it counts as an empty one, so a
    // test can expect an empty list whether an extraction never made its folder or removed it
    // again.
    if (!fs::exists(root)) {
        return paths;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order, and the tests compare with lists written in sorted
    // order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// One entry for MakeArchive. The name is handed to libzip as it stands, with its "..", backslashes
// or leading slash, and one that ends in a slash stands for a folder. Names within one archive
// must differ, because libzip refuses to add a name twice.
struct Entry {
    std::string name;
    Bytes bytes;
    mode_t unix_mode = 0;  // type and permissions in the external attributes; 0 leaves libzip's
};

// An archive with exactly these entries, as a hostile camera could send it.
void MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE drops whatever the path held, so a loop can build one archive after another
    // under the same name.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failed ASSERT returns from this helper alone: the test is marked as failed, but the
    // calling test runs on.
    ASSERT_NE(archive, nullptr);
    // The sources read the bytes at close: keep them alive until then.
    std::vector<Bytes> kept;
    // With the room taken up front, `kept` does not reallocate while libzip holds pointers to the
    // bytes of its elements.
    kept.reserve(entries.size());
    for (const Entry& entry : entries) {
        kept.push_back(entry.bytes);
        // The last argument, 0, tells libzip not to free the buffer, which belongs to `kept`.
        zip_source_t* source = zip_source_buffer(archive, kept.back().data(), kept.back().size(), 0);
        ASSERT_NE(source, nullptr);
        zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        if (entry.unix_mode != 0) {
            // Zip keeps a Unix mode in the upper 16 bits of the external attributes, and readers
            // take it for a mode when the entry says it was made on Unix. A link with S_IFLNK |
            // 0777 is 0xA1FF, stored as 0xA1FF0000.
            ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                       static_cast<zip_uint32_t>(entry.unix_mode) << 16),
                      0);
        }
    }
    // Compression and writing happen here; before this call libzip has merely noted what to add.
    // It has to come before `kept` goes out of scope.
    ASSERT_EQ(zip_close(archive), 0);
}

// Gives each test a small tree: inputs in "in", created archives in "out", extractions in "dest".
// SetUp creates folders but removes nothing, while tests compare whole trees and create links that
// must not exist yet, so a test needs a working folder without another test's leftovers.
class ZipArchive : public testing::Test {
protected:
    void SetUp() override {
        // The path must be absolute: the hostile names built from it rely on its leading slash.
        root_ = fs::absolute("zipcase");
        fs::create_directories(root_ / "in" / "deeper");
        fs::create_directories(root_ / "out");
        fs::create_directories(root_ / "dest");
    }
    fs::path root_;
};

TEST_F(ZipArchive, CreatesADeflateArchiveOfBaseNamesThatExtractsToTheSameFiles) {
    // A large file, one from a nested folder and an empty one. Their order matters, since the
    // entries and the callback's calls are checked against it.
    const std::vector<std::pair<fs::path, Bytes>> files = {
        {root_ / "in" / "map.bin", Pattern(300000, 1)},
        {root_ / "in" / "deeper" / "obstacle.json", Pattern(1000, 2)},
        {root_ / "in" / "empty.txt", Bytes{}},
    };
    std::vector<std::string> names;
    for (const auto& file : files) {
        WriteFile(file.first, file.second);
        names.push_back(file.first.string());
    }
    // The pointers are taken in a second loop, once `names` has stopped growing; a reallocation
    // would move short strings and leave earlier pointers dangling.
    std::vector<const char*> paths;
    for (const auto& name : names) {
        paths.push_back(name.c_str());
    }
    const std::string archive = (root_ / "out" / "high.zip").string();
    ASSERT_EQ(FQAPI::zip_create(archive.c_str(), paths.data(), paths.size()), 0);

    Bytes bytes = ReadFile(archive);
    ASSERT_GE(bytes.size(), 4u);
    // The signature of a local file header, with which an archive that has entries and nothing in
    // front of them begins.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x50, 0x4B, 0x03, 0x04}));
    // The whole archive must be smaller than map.bin alone, which it could not be with that file
    // merely stored.
    EXPECT_LT(bytes.size(), 300000u);

    int error = 0;
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so an
    // archive with mismatched headers fails to open.
    zip_t* reader = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(zip_get_num_entries(reader, 0), 3);
    const char* expected_names[] = {"map.bin", "obstacle.json", "empty.txt"};
    for (zip_uint64_t i = 0; i < 3; ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(reader, i, 0, &st), 0);
        EXPECT_STREQ(st.name, expected_names[i]);
        EXPECT_EQ(st.size, files[i].second.size());
        // An empty entry has nothing to deflate, so its method is left open.
        if (st.size > 0) {
            EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        }
    }
    zip_discard(reader);

    std::vector<std::string> seen;
    // The lambda captures nothing, so it converts to a plain function pointer; the list it fills
    // comes in through `arg`. Returning 0 lets the extraction go on.
    auto on_entry = [](const char* name, void* arg) {
        static_cast<std::vector<std::string>*>(arg)->push_back(name);
        return 0;
    };
    const std::string dest = (root_ / "dest").string();
    ASSERT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), on_entry, &seen), 0);
    EXPECT_EQ(Tree(root_ / "dest"), (std::vector<std::string>{"empty.txt", "map.bin", "obstacle.json"}));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFile(root_ / "dest" / expected_names[i]), files[i].second) << expected_names[i];
    }
    // The callback receives the full output path, in archive order, unlike the sorted list from
    // Tree.
    EXPECT_EQ(seen, (std::vector<std::string>{dest + "/map.bin", dest + "/obstacle.json", dest + "/empty.txt"}));
    // A second creation replaces the archive.
    ASSERT_EQ(FQAPI::zip_create(archive.c_str(), paths.data(), 1), 0);
    reader = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(reader, nullptr);
    // Three entries before, one now: the old ones must be gone, not added to.
    EXPECT_EQ(zip_get_num_entries(reader, 0), 1);
    zip_discard(reader);
}

TEST_F(ZipArchive, CreationNeverWritesThroughALinkAndLeavesNothingOnFailure) {
    WriteFile(root_ / "in" / "a.bin", Pattern(100, 3));
    const std::string input = (root_ / "in" / "a.bin").string();
    const char* paths[] = {input.c_str()};

    // The output is a link to a file that must stay as it is.
    WriteFile(root_ / "victim.txt", Bytes{'k', 'e', 'e', 'p'});
    fs::create_symlink(root_ / "victim.txt", root_ / "out" / "linked.zip");
    const std::string linked = (root_ / "out" / "linked.zip").string();
    EXPECT_LT(FQAPI::zip_create(linked.c_str(), paths, 1), 0);
    // The return code alone would not show a write through the link, so the target's bytes are
    // compared as well.
    EXPECT_EQ(ReadFile(root_ / "victim.txt"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(root_ / "out" / "linked.zip"));
    // A dangling link is not followed either.
    fs::create_symlink(root_ / "created-through-link.zip", root_ / "out" / "dangling.zip");
    const std::string dangling = (root_ / "out" / "dangling.zip").string();
    EXPECT_LT(FQAPI::zip_create(dangling.c_str(), paths, 1), 0);
    EXPECT_FALSE(fs::exists(root_ / "created-through-link.zip"));

    // A missing input, or a folder, fails before an earlier archive is touched.
    const std::string archive = (root_ / "out" / "low.zip").string();
    ASSERT_EQ(FQAPI::zip_create(archive.c_str(), paths, 1), 0);
    Bytes earlier = ReadFile(archive);
    const std::string missing = (root_ / "in" / "missing.bin").string();
    const std::string folder = (root_ / "in" / "deeper").string();
    for (const std::string& bad : {missing, folder}) {
        // The good input comes first, so the failure is met with a usable file already in the
        // list.
        const char* two[] = {input.c_str(), bad.c_str()};
        EXPECT_EQ(FQAPI::zip_create(archive.c_str(), two, 2), FQAPI::kZipInputFailed) << bad;
        // Comparing every byte shows that the earlier archive was neither emptied nor rewritten.
        EXPECT_EQ(ReadFile(archive), earlier);
    }
    const std::string fresh = (root_ / "out" / "obstracle.zip").string();
    const char* with_missing[] = {missing.c_str()};
    EXPECT_EQ(FQAPI::zip_create(fresh.c_str(), with_missing, 1), FQAPI::kZipInputFailed);
    EXPECT_FALSE(fs::exists(fresh));
    // Two inputs with one base name cannot both be entries.
    WriteFile(root_ / "in" / "deeper" / "a.bin", Pattern(10, 4));
    const std::string twin = (root_ / "in" / "deeper" / "a.bin").string();
    const char* twins[] = {input.c_str(), twin.c_str()};
    // Both paths end in a.bin, and entries carry base names, so the two would collide.
    EXPECT_LT(FQAPI::zip_create(fresh.c_str(), twins, 2), 0);
    EXPECT_FALSE(fs::exists(fresh));
    // No list, no name.
    EXPECT_EQ(FQAPI::zip_create(fresh.c_str(), paths, 0), FQAPI::kZipBadArgument);
    EXPECT_EQ(FQAPI::zip_create(nullptr, paths, 1), FQAPI::kZipBadArgument);
    EXPECT_EQ(FQAPI::zip_create("", paths, 1), FQAPI::kZipBadArgument);
}

// An input that is the archive's own file (by its name or by another link)
// would be emptied before it is read: the archive would hold an empty entry
// and the file's bytes would be gone.  Refused, with the file unchanged.
TEST_F(ZipArchive, AnInputThatIsTheArchiveItselfIsRefusedAndKept) {
    const std::string archive = (root_ / "out" / "high.zip").string();
    const Bytes original = Pattern(2000, 6);
    WriteFile(archive, original);
    // The hard link shares the archive's inode under an unrelated path, so comparing path strings
    // would not recognise it.
    fs::create_hard_link(archive, root_ / "in" / "same.bin");
    WriteFile(root_ / "in" / "a.bin", Pattern(100, 7));
    const std::string other = (root_ / "in" / "a.bin").string();
    const std::string hard_link = (root_ / "in" / "same.bin").string();
    for (const std::string& same : {archive, hard_link}) {
        SCOPED_TRACE(same);
        const char* paths[] = {other.c_str(), same.c_str()};
        EXPECT_EQ(FQAPI::zip_create(archive.c_str(), paths, 2), FQAPI::kZipInputFailed);
        EXPECT_EQ(ReadFile(archive), original);
        EXPECT_EQ(ReadFile(hard_link), original);
    }
}

// One row of the table below: `what` labels a failed check, and `result` is the exact code
// expected from zip_extract.
struct Hostile {
    const char* what;
    std::vector<Entry> entries;
    int result;
};

TEST_F(ZipArchive, HostileArchivesWriteNothingOutsideTheirFolder) {
    const std::string outside = (root_ / "outside.txt").string();
    const Bytes good = Pattern(50, 5);
    // Some rows put a good entry before the bad one, to show that a later bad name stops the
    // earlier entry too. The "absolute with backslash" row swaps the leading slash of `outside`
    // for a backslash, so it names the same place if backslashes count as separators.
    const std::vector<Hostile> cases = {
        {"parent component", {{"ok.txt", good}, {"../outside.txt", good}}, FQAPI::kZipEntryRefused},
        {"parent component deeper", {{"a/b/../../../outside.txt", good}}, FQAPI::kZipEntryRefused},
        {"backslashes", {{"ok.txt", good}, {"..\\outside.txt", good}}, FQAPI::kZipEntryRefused},
        {"mixed separators", {{"sub\\..\\../outside.txt", good}}, FQAPI::kZipEntryRefused},
        {"absolute", {{outside, good}}, FQAPI::kZipEntryRefused},
        {"absolute with backslash", {{"\\" + outside.substr(1), good}}, FQAPI::kZipEntryRefused},
        {"parent folder entry", {{"../", Bytes{}}}, FQAPI::kZipEntryRefused},
        // Files are staged beside their places under such names.
        {"a staged file's name", {{".zq-staged-1-0", good}, {"ok.txt", good}}, FQAPI::kZipEntryRefused},
        {"a staged file's name as a folder", {{"sub/.zq-staged-x/ok.txt", good}}, FQAPI::kZipEntryRefused},
    };
    for (const Hostile& c : cases) {
        const std::string archive = (root_ / "hostile.zip").string();
        MakeArchive(archive, c.entries);
        // This folder does not exist beforehand, so a refused archive must not leave it behind
        // either.
        const std::string dest = (root_ / "dest" / "sub").string();
        EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), c.result) << c.what;
        EXPECT_FALSE(fs::exists(outside)) << c.what;
        // Refused before the first byte: even the good entries are not there.
        EXPECT_EQ(Tree(root_ / "dest" / "sub"), std::vector<std::string>{}) << c.what;
        // Extraction goes to dest/sub, so "../outside.txt" would land in dest/outside.txt, which
        // the check of `outside` does not see. Listing the whole tree catches that, and a leftover
        // dest/sub as well.
        EXPECT_EQ(Tree(root_), (std::vector<std::string>{"dest", "hostile.zip", "in", "in/deeper", "out"})) << c.what;
    }
}

TEST_F(ZipArchive, LinksAndDevicesAreSkippedAndSafeNamesStayInside) {
    const std::string archive = (root_ / "mixed.zip").string();
    const Bytes data = Pattern(70, 6);
    MakeArchive(archive, {{"link", Bytes{'/', 'e', 't', 'c'}, S_IFLNK | 0777},
                          {"device", Bytes{}, S_IFCHR | 0600},
                          {"fifo", Bytes{}, S_IFIFO | 0600},
                          {"sub\\inner.txt", data},
                          {"./dot/./x.txt", data},
                          {"folder/", Bytes{}, S_IFDIR | 0755},
                          {"setuid.bin", data, S_IFREG | 04755}});
    const std::string dest = (root_ / "dest").string();
    ASSERT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), 0);
    // The link, device and fifo are absent without failing the call. A backslash counts as a
    // separator, so sub\inner.txt becomes sub/inner.txt, and "." components drop out, so
    // ./dot/./x.txt becomes dot/x.txt.
    EXPECT_EQ(Tree(root_ / "dest"),
              (std::vector<std::string>{"dot", "dot/x.txt", "folder", "setuid.bin", "sub", "sub/inner.txt"}));
    EXPECT_EQ(ReadFile(root_ / "dest" / "sub" / "inner.txt"), data);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "dest" / "setuid.bin").c_str(), &st), 0);
    // The mask covers setuid, setgid and sticky. The entry asked for 04755, which would leave
    // 04000 here.
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(ZipArchive, ALinkAlreadyInTheFolderIsNotFollowed) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_symlink(root_ / "elsewhere", root_ / "dest" / "hop");
    fs::create_symlink(root_ / "elsewhere" / "file.txt", root_ / "dest" / "leaf.txt");
    const std::string dest = (root_ / "dest").string();
    // The first name passes through a link in the middle of its path, the second ends on one. Both
    // names are harmless in themselves, hence a write failure and not a refused entry.
    for (const char* name : {"hop/file.txt", "leaf.txt"}) {
        const std::string archive = (root_ / "links.zip").string();
        MakeArchive(archive, {{name, Pattern(10, 7)}});
        EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), FQAPI::kZipWriteFailed) << name;
        EXPECT_EQ(Tree(root_ / "elsewhere"), std::vector<std::string>{}) << name;
    }
}

TEST_F(ZipArchive, ArchivesOverTheLimitAreRefusedAndLeaveNoPartialFile) {
    // 1 MiB, 1048576 bytes, given to zip_extract as its last argument.
    constexpr uint64_t kLimit = 1 << 20;
    const std::string dest = (root_ / "dest").string();
    const std::string archive = (root_ / "bomb.zip").string();
    // One entry of zeros that deflates to a few kilobytes.
    MakeArchive(archive, {{"zeros.bin", Bytes(4 << 20, 0)}});
    // The archive itself is far below the limit, so a refusal has to come from the inflated size,
    // 4194304 bytes.
    EXPECT_LT(ReadFile(archive).size(), 32768u);
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr, kLimit), FQAPI::kZipTooLarge);
    EXPECT_EQ(Tree(root_ / "dest"), std::vector<std::string>{});
    // Entries that pass the limit only together.
    MakeArchive(archive, {{"a.bin", Bytes(600 << 10, 1)}, {"b.bin", Bytes(600 << 10, 2)}});
    // Each entry has 614400 bytes and fits alone; together they make 1228800.
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr, kLimit), FQAPI::kZipTooLarge);
    EXPECT_EQ(Tree(root_ / "dest"), std::vector<std::string>{});
    // Up to the limit is fine.
    MakeArchive(archive, {{"a.bin", Bytes(512 << 10, 1)}, {"b.bin", Bytes(512 << 10, 2)}});
    // Twice 524288 is exactly 1048576, so the limit itself is still allowed.
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr, kLimit), 0);
    EXPECT_EQ(Tree(root_ / "dest"), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// An entry whose header understates its size: the inflated bytes are counted too.
TEST_F(ZipArchive, BytesBeyondTheAnnouncedSizeCountAgainstTheLimit) {
    const std::string archive = (root_ / "liar.zip").string();
    MakeArchive(archive, {{"big.bin", Bytes(2 << 20, 0)}});
    Bytes bytes = ReadFile(archive);
    // Rewrite the uncompressed size (offset 22 of the local header, 24 of the
    // central one) to 1000 bytes.
    auto set32 = [&bytes](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            // Zip numbers are little-endian: 1000 is written as E8 03 00 00.
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    // The sole entry's local header starts at byte 0, so the field's offset in the header is also
    // its offset in the file.
    set32(22, 1000);
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        // The signature of a central directory header. Both copies of the size must tell the same
        // lie, or the mismatch between them could be what fails the extraction.
        if (bytes[i] == 0x50 && bytes[i + 1] == 0x4B && bytes[i + 2] == 0x01 && bytes[i + 3] == 0x02) {
            set32(i + 24, 1000);
        }
    }
    WriteFile(archive, bytes);
    const std::string dest = (root_ / "dest").string();
    // The limit lies between the announced 1000 bytes and the real 2097152, so a check of the
    // header alone would let the entry through.
    int result = FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr, 1 << 20);
    EXPECT_LT(result, 0);
    EXPECT_EQ(Tree(root_ / "dest"), std::vector<std::string>{});
}

TEST_F(ZipArchive, DamagedOrMissingArchivesFail) {
    const std::string dest = (root_ / "dest").string();
    // Pattern yields no byte above 6, so no zip signature, which starts with 0x50, can occur in
    // this file.
    WriteFile(root_ / "notzip.zip", Pattern(5000, 8));
    EXPECT_EQ(FQAPI::zip_extract((root_ / "notzip.zip").c_str(), dest.c_str(), nullptr, nullptr),
              FQAPI::kZipOpenFailed);
    EXPECT_EQ(FQAPI::zip_extract((root_ / "missing.zip").c_str(), dest.c_str(), nullptr, nullptr),
              FQAPI::kZipOpenFailed);
    // A flipped byte in the deflate data fails the entry and removes it.
    const std::string archive = (root_ / "flipped.zip").string();
    MakeArchive(archive, {{"data.bin", Pattern(20000, 9)}});
    Bytes bytes = ReadFile(archive);
    // 30 bytes of fixed local header and 8 of the name "data.bin" come before the data, so index
    // 238 is 200 bytes into it.
    bytes[30 + 8 + 200] ^= 0x55;  // well inside the entry's data
    WriteFile(archive, bytes);
    EXPECT_LT(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(Tree(root_ / "dest"), std::vector<std::string>{});
    EXPECT_EQ(FQAPI::zip_extract(nullptr, dest.c_str(), nullptr, nullptr), FQAPI::kZipBadArgument);
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), "", nullptr, nullptr), FQAPI::kZipBadArgument);
}

// An entry that fails after others were written (here the last, damaged):
// the folder is left as it was, an older file of a written entry's name
// included, and the folders the extraction made are gone.
TEST_F(ZipArchive, AFailedExtractionLeavesTheFolderAsItWas) {
    const std::string archive = (root_ / "partly.zip").string();
    // last.bin must stay last: the damage has to be met after the other two entries were dealt
    // with.
    MakeArchive(archive,
                {{"maps/one.txt", Pattern(100, 1)}, {"old.txt", Pattern(100, 2)}, {"last.bin", Pattern(20000, 9)}});
    Bytes bytes = ReadFile(archive);
    size_t last = 0;
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0x50 && bytes[i + 1] == 0x4B && bytes[i + 2] == 0x03 && bytes[i + 3] == 0x04) {
            // Later matches overwrite earlier ones, so the loop ends with the local header of the
            // last entry.
            last = i;
        }
    }
    // The data follows the 30 fixed bytes, the name and the extra field, whose lengths are
    // little-endian pairs at offsets 26 and 28. For last.bin with no extra field that is last + 30
    // + 8 + 0.
    const size_t data =
        last + 30 + (bytes[last + 26] | bytes[last + 27] << 8) + (bytes[last + 28] | bytes[last + 29] << 8);
    bytes[data + 200] ^= 0x55;
    WriteFile(archive, bytes);
    const Bytes old_file = {'o', 'l', 'd'};
    WriteFile(root_ / "dest" / "old.txt", old_file);
    const std::string dest = (root_ / "dest").string();
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), nullptr, nullptr), FQAPI::kZipReadFailed);
    // Neither maps/one.txt nor the maps folder may remain, and no staged file either.
    EXPECT_EQ(Tree(root_ / "dest"), std::vector<std::string>{"old.txt"});
    // The archive also holds an old.txt, of 100 bytes, so the three old bytes show that the
    // earlier file was kept or put back.
    EXPECT_EQ(ReadFile(root_ / "dest" / "old.txt"), old_file);
}

TEST_F(ZipArchive, TheEntryCallbackCanStopTheExtraction) {
    const std::string archive = (root_ / "three.zip").string();
    MakeArchive(archive, {{"1.txt", Pattern(5, 1)}, {"2.txt", Pattern(5, 2)}, {"3.txt", Pattern(5, 3)}});
    int calls = 0;
    // Counts first and compares after: the first call returns 0 and goes on, the second returns -1
    // and stops.
    auto stop_after_two = [](const char*, void* arg) { return ++*static_cast<int*>(arg) == 2 ? -1 : 0; };
    const std::string dest = (root_ / "dest" / "made" / "here").string();
    EXPECT_EQ(FQAPI::zip_extract(archive.c_str(), dest.c_str(), stop_after_two, &calls), FQAPI::kZipStopped);
    // The third entry must not reach the callback once it has asked to stop.
    EXPECT_EQ(calls, 2);
    // A stopped extraction is a failed one: nothing of it is left.
    EXPECT_EQ(Tree(root_ / "dest" / "made" / "here"), std::vector<std::string>{});
}

}  // namespace
