/*
 * Runs Config's JSON and file helpers over sets of inputs and checks three things: the return
 * value, the strings passed in as they stand afterwards, and the log lines written meanwhile. In
 * the table loops a fresh LogCapture is made for each row before the call, so a line belongs to
 * one row and silence can be asserted too. The JSON tests stay in memory. The file tests use
 * relative paths such as tof1.json, pipe, large.json and params, so they need a writable working
 * directory where those names are not taken yet.
 */
#include "api/common/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "api/common/log_text.h"
#include "tests/common/log_expect.h"
#include "tests/common/pipe_reader.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"

namespace {

using FQAPI::Config;
using zqtest::LogCapture;
using zqtest::NoLine;
using zqtest::OneLine;

TEST(Config, OneInstanceForEveryThread) {
    std::vector<std::future<Config*>> callers;
    for (int caller = 0; caller < 4; ++caller) {
        // std::launch::async gives each caller its own thread. The default policy may defer the
        // call until get, and the four would then run one after another on this thread.
        callers.push_back(std::async(std::launch::async, [] { return Config::GetInstance(); }));
    }
    for (auto& caller : callers) {
        // A deferred or still blocked call is not ready, so get is reached only for a finished
        // one.
        ASSERT_EQ(caller.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(caller.get(), Config::GetInstance());
    }
}

// 0 means that the key held an array, -2 that the text parsed but gave no array under the key, -1
// that it did not parse. Only the numbers of the array are taken, in order and at most nine.
// Strings, booleans, nulls and nested values are skipped without leaving a gap, so the eight
// entries of the RDtoRGB row give three floats: 1.5, -4 and 2 to the power of 64, the nearest
// float to 18446744073709551615.
TEST(Config, GetIntrJsonValueTable) {
    const struct {
        const char* name;
        std::string text;
        int result;
        std::vector<float> values;  // what the array holds afterwards (first entries)
    } cases[] = {
        {"ten numbers: the first nine", R"({"Intr_TOF":[1,2,3,4,5,6,7,8,9,10]})", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"numbers among other things",
         R"({"RDtoRGB":[1.5,"2",true,null,{"a":1},[3],-4,18446744073709551615]})",
         0,
         {1.5f, -4.0f, 18446744073709551615.0f}},
        {"an empty array", R"({"Intr_TOF":[]})", 0, {}},
        {"the first value counts, the rest is ignored", R"({"Intr_TOF":[0.25]} [)", 0, {0.25f}},
        {"a number is no array", R"({"Intr_TOF":3})", -2, {}},
        {"an object is no array", R"({"Intr_TOF":{"a":[1]}})", -2, {}},
        {"missing key", R"({"Intr_RGB":[1]})", -2, {}},
        {"not an object", R"([{"Intr_TOF":[1]}])", -2, {}},
        {"empty text", "", -1, {}},
        {"not JSON", "Intr_TOF", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string text = c.text;
        // The key follows from the text: only the row holding RDtoRGB asks for that name. The
        // others ask for Intr_TOF, which is what makes the Intr_RGB row a missing key.
        std::string key = c.text.find("RDtoRGB") != std::string::npos ? "RDtoRGB" : "Intr_TOF";
        // One slot more than the nine that may be filled, so that the ten-number row can show that
        // the tenth number is not stored.
        float values[10];
        std::fill(std::begin(values), std::end(values), -99.0f);
        // No array can have -5 entries, so a count left alone can be told from a count of 0.
        int count = -5;
        EXPECT_EQ(Config::GetInstance()->GetIntrJsonValue(text, key, values, count), c.result);
        EXPECT_EQ(text, c.text);
        if (c.result == 0) {
            ASSERT_EQ(count, static_cast<int>(c.values.size()));
            for (size_t i = 0; i < c.values.size(); ++i) {
                EXPECT_EQ(values[i], c.values[i]) << i;
            }
        } else {
            EXPECT_EQ(count, -5);
        }
        // The first slot past the expected values must still hold the filler: index 9 for the ten
        // numbers, index 3 for the mixed array, index 0 for an empty array or a failure.
        EXPECT_EQ(values[c.values.size()], -99.0f);
        // Only a parse failure is logged; a missing key or a value of another type returns -2
        // silently.
        if (c.result == -1) {
            EXPECT_TRUE(OneLine(capture, el::Level::Error, "occured std::exception ,",
                                " : parse input_json failed, input_json:" + c.text));
        } else {
            EXPECT_TRUE(NoLine(capture));
        }
    }
}

// The new name is accepted when it occurs anywhere in all_map_name as plain text, not only as a
// whole list entry, and map_name must already be a member of the document. On success the document
// is written anew, compact and with sorted keys, which is why x moves from first to last. The two
// failing rows keep their text and log nothing.
TEST(Config, ModifyLocationJsonFileTable) {
    const std::string kDoc = R"({"x":1,"map_name":"old","a":[]})";
    const struct {
        const char* name;
        std::string doc;
        std::string set_map_name;
        std::string all_map_name;
        bool result;
        std::string after;
    } cases[] = {
        {"selects a listed map", kDoc, "hall", "lab,hall,yard", true, R"({"a":[],"map_name":"hall","x":1})"},
        {"part of a longer name goes on", kDoc, "hall", "hallway", true, R"({"a":[],"map_name":"hall","x":1})"},
        {"an empty name always occurs", kDoc, "", "", true, R"({"a":[],"map_name":"","x":1})"},
        {"UTF-8 kept", kDoc, "h\xc3\xa4ll", "h\xc3\xa4ll", true, "{\"a\":[],\"map_name\":\"h\xc3\xa4ll\",\"x\":1}"},
        {"no map_name", R"({"name":"old"})", "hall", "hall", false, R"({"name":"old"})"},
        {"not an object", R"(["map_name"])", "hall", "hall", false, R"(["map_name"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string doc = c.doc;
        EXPECT_EQ(Config::GetInstance()->ModifyLocationJsonFile(doc, c.set_map_name, c.all_map_name), c.result);
        EXPECT_EQ(doc, c.after);
        EXPECT_TRUE(NoLine(capture));
    }
}

TEST(Config, ModifyLocationJsonFileFailuresAreLogged) {
    {
        LogCapture capture;
        std::string doc = R"({"map_name":"old"})";
        // The document is fine here. The name is refused because yard does not occur in the list,
        // and the message quotes those two strings, not the document.
        EXPECT_FALSE(Config::GetInstance()->ModifyLocationJsonFile(doc, "yard", "lab,hall"));
        EXPECT_EQ(doc, R"({"map_name":"old"})");
        EXPECT_TRUE(OneLine(capture, el::Level::Error, " not find set_map_name:yard in all_map_name:lab,hall"));
    }
    {
        LogCapture capture;
        // The text ends where a value is due, so parsing fails before any name is compared.
        std::string doc = R"({"map_name":)";
        EXPECT_FALSE(Config::GetInstance()->ModifyLocationJsonFile(doc, "hall", "hall"));
        EXPECT_EQ(doc, R"({"map_name":)");
        EXPECT_TRUE(OneLine(capture, el::Level::Error, "ocured std::exception ,",
                            " : parse input_json failed, input_json:" + doc));
    }
    {
        // A name that is not UTF-8 cannot be serialised.
        LogCapture capture;
        std::string doc = R"({"map_name":"old"})";
        // The same bytes stand in both arguments, so the list check passes and the failure comes
        // only when the changed document is turned back into text. The caller's string must still
        // be untouched by then. The log line is the one used for parse errors.
        EXPECT_FALSE(Config::GetInstance()->ModifyLocationJsonFile(doc, "h\xff", "h\xff"));
        EXPECT_EQ(doc, R"({"map_name":"old"})");
        EXPECT_TRUE(OneLine(capture, el::Level::Error, "ocured std::exception ,",
                            " : parse input_json failed, input_json:" + doc));
    }
}

// The index is looked up as decimal text among the member names of Zones, so -1 finds "-1", and
// the value behind the name may be an object, an array or a number. ZoneIndex must be there
// already: it is replaced, not added. Names are sorted as text in the result, so 12 comes before
// 2. A refused index gives back the exact input, still unsorted.
TEST(Config, ModifyObstacleJsonFileTable) {
    const std::string kDoc = R"({"Zones":{"0":{},"2":{"w":1},"12":[],"-1":0},"ZoneIndex":0,"b":true})";
    const struct {
        const char* name;
        std::string doc;
        int index;
        bool result;
        std::string after;
    } cases[] = {
        {"a zone that exists", kDoc, 2, true,
         R"({"ZoneIndex":2,"Zones":{"-1":0,"0":{},"12":[],"2":{"w":1}},"b":true})"},
        {"two digits", kDoc, 12, true, R"({"ZoneIndex":12,"Zones":{"-1":0,"0":{},"12":[],"2":{"w":1}},"b":true})"},
        {"negative index", kDoc, -1, true, R"({"ZoneIndex":-1,"Zones":{"-1":0,"0":{},"12":[],"2":{"w":1}},"b":true})"},
        {"a zone that does not", kDoc, 5, false, kDoc},
        {"no ZoneIndex", R"({"Zones":{"1":{}}})", 1, false, R"({"Zones":{"1":{}}})"},
        {"no Zones", R"({"ZoneIndex":1})", 1, false, R"({"ZoneIndex":1})"},
        {"Zones is no object", R"({"Zones":["1"],"ZoneIndex":0})", 1, false, R"({"Zones":["1"],"ZoneIndex":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        std::string doc = c.doc;
        EXPECT_EQ(Config::GetInstance()->ModifyObstacleJsonFile(doc, c.index), c.result);
        EXPECT_EQ(doc, c.after);
        EXPECT_TRUE(NoLine(capture));
    }
    // Broken text is checked apart from the table because it logs an error, while the rows above
    // must all stay silent.
    LogCapture capture;
    std::string broken = "{";
    EXPECT_FALSE(Config::GetInstance()->ModifyObstacleJsonFile(broken, 0));
    EXPECT_EQ(broken, "{");
    EXPECT_TRUE(
        OneLine(capture, el::Level::Error, "ocured std::exception ,", " : parse input_json failed, input_json:{"));
}

// The whole text must be one JSON value, which may be a bare number or string, with nothing but
// white space behind it. That is stricter than GetIntrJsonValue, which reads the first value and
// ignores what follows. Blank text, a comment and an unclosed array are refused.
TEST(Config, OnlyCheckJsonFileTable) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{\"a\":1} \r\n\t", true},
        {"3", true},
        {"\"text\"", true},
        {"{\"a\":1}x", false},
        {"{} {}", false},
        {"", false},
        {"   ", false},
        {"{\"a\":1 // no\n}", false},
        {"[1,2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture capture;
        EXPECT_EQ(Config::GetInstance()->OnlyCheckJsonFile(c.text), c.valid);
        if (c.valid) {
            EXPECT_TRUE(NoLine(capture));
        } else {
            // The text as the log shows it: its line break escaped.
            EXPECT_TRUE(OneLine(capture, el::Level::Error, "ocured std::exception ,",
                                " : parse jsonfile failed, jsonfile:" + FQAPI::EscapeForLog(c.text)));
        }
    }
}

// istreambuf_iterator hands over the raw characters, where istream_iterator would skip white
// space. A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last argument picks the direction: true writes content to path, false replaces content with
// what the file holds. The steps share the one file tof1.json and build on each other, so their
// order matters.
TEST(Config, OperateFileStringReadsAndWritesWholeFiles) {
    Config* config = Config::GetInstance();
    LogCapture capture;
    std::string path = "tof1.json";

    std::string content = "old content";
    // No step has written tof1.json yet. Reading a file that is not there counts as success and
    // empties content.
    EXPECT_EQ(config->OperateFileString(content, path, false), 0);
    EXPECT_EQ(content, "");

    // The length is given because a zero byte stands at index 26, where construction from the
    // plain literal would stop. Together with CR LF, a lone LF and 0x1a it shows that no byte is
    // translated or taken for the end.
    const std::string bytes("line one\r\nline two\n\x1a after\0zero", 30);
    content = bytes;
    EXPECT_EQ(config->OperateFileString(content, path, true), 0);
    EXPECT_EQ(ReadBytes(path), bytes);

    content = "short";
    // Five bytes replace thirty, so the file must shrink; otherwise the tail of the longer text
    // would remain.
    EXPECT_EQ(config->OperateFileString(content, path, true), 0);
    EXPECT_EQ(ReadBytes(path), "short");

    content.clear();
    EXPECT_EQ(config->OperateFileString(content, path, false), 0);
    EXPECT_EQ(content, "short");

    content = bytes;
    ASSERT_EQ(config->OperateFileString(content, path, true), 0);
    content.clear();
    EXPECT_EQ(config->OperateFileString(content, path, false), 0);
    EXPECT_EQ(content, bytes);

    std::string empty;
    // Writing an empty string must leave an empty file, which the next read shows by replacing x
    // with nothing.
    ASSERT_EQ(config->OperateFileString(empty, path, true), 0);
    content = "x";
    EXPECT_EQ(config->OperateFileString(content, path, false), 0);
    EXPECT_EQ(content, "");
    EXPECT_TRUE(NoLine(capture));
}

TEST(Config, OperateFileStringReportsAFailedWrite) {
    Config* config = Config::GetInstance();
    // The first path lacks its parent folders, and the write does not create them. The second
    // exists but is a device, which is refused before any data is written.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"no/such/folder/tof2.json", "cannot open the file for writing: No such file or directory"},
        {"/dev/full", "cannot open the file for writing: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture capture;
        std::string content = "abc";
        std::string path = c.path;
        EXPECT_EQ(config->OperateFileString(content, path, true), -1);
        EXPECT_EQ(content, "abc");
        // The line joins the reason with the content and the path, so a row supplies only the
        // reason.
        EXPECT_TRUE(OneLine(capture, el::Level::Error,
                            "occured std::exception ," + c.error + " input_string:abc, input_path:" + c.path));
    }
}

// A read takes only a regular file of at most kConfigFileMaxBytes: a pipe
// nobody writes would hold the open for ever, a device may never end.  Each
// fails with the content as it was.
TEST(Config, OperateFileStringReadsOnlyRegularFilesOfBoundedSize) {
    Config* config = Config::GetInstance();
    // Nothing opens the writing end of this pipe, so a plain blocking open for reading would not
    // return.
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    {
        const int fd = ::open("large.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // One byte over the limit is the smallest size that must be refused.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FQAPI::kConfigFileMaxBytes) + 1), 0);  // sparse: no disk used
        ::close(fd);
    }
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"pipe", "cannot read the file: not a regular file"},
        {"/dev/null", "cannot read the file: not a regular file"},
        {"large.json", "cannot read the file: larger than " + std::to_string(FQAPI::kConfigFileMaxBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture capture;
        std::string content = "abc";
        std::string path = c.path;
        // Starts at the success value, so the check for -1 also fails if the lambda did not run.
        int result = 0;
        EXPECT_TRUE(
            zqtest::EndsWithoutAWriter(path, [&] { result = config->OperateFileString(content, path, false); }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(content, "abc");
        EXPECT_TRUE(OneLine(capture, el::Level::Error,
                            "occured std::exception ," + c.error + " input_string:abc, input_path:" + c.path));
    }
    // At the limit the file is read whole.
    ASSERT_EQ(::truncate("large.json", static_cast<off_t>(FQAPI::kConfigFileMaxBytes)), 0);
    std::string content;
    std::string path = "large.json";
    EXPECT_EQ(config->OperateFileString(content, path, false), 0);
    // The limit is inclusive: this size passes, while one byte more was refused above.
    EXPECT_EQ(content.size(), FQAPI::kConfigFileMaxBytes);
}

// The names in a folder.
std::vector<std::string> FolderNames(const char* name) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(name);
    // readdir must not be given a null folder, so one that cannot be opened yields an empty list.
    for (const dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr; entry != nullptr;
         entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    if (folder != nullptr) {
        ::closedir(folder);
    }
    // readdir promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// A write that fails part-way (here a file-size limit, as a full disk would)
// leaves the older file whole and nothing beside it; a write through a link
// replaces the file it names, with that file's permissions.
TEST(Config, OperateFileStringReplacesTheFileOnlyWhenWhole) {
    Config* config = Config::GetInstance();
    // The file gets a folder of its own, so that a temporary file left behind would show as a
    // second name.
    ASSERT_EQ(::mkdir("params", 0755), 0);
    std::string path = "params/tof1.json";
    std::string old_content = "{\"old\":1}";
    ASSERT_EQ(config->OperateFileString(old_content, path, true), 0);
    // chmod is not subject to the umask, so the mode is exactly 0640 and can be compared at the
    // end.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    // The nine bytes of the old content fit under the 1000-byte limit set below, these 1500 do
    // not.
    std::string big(1500, 'x');
    LogCapture capture;
    bool limited = false;
    const int result =
        zqtest::WithFileSizeLimit(1000, limited, [&] { return config->OperateFileString(big, path, true); });
    // Without the limit in force the write could succeed and the checks below would prove nothing.
    ASSERT_TRUE(limited);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(capture.Contains(el::Level::Error, "occured std::exception ,cannot write the file: File too large"));
    EXPECT_EQ(ReadBytes(path), old_content);
    EXPECT_EQ(FolderNames("params"), std::vector<std::string>{"tof1.json"});

    // A relative target is resolved from the folder that holds the link, here the working
    // directory.
    ASSERT_EQ(::symlink("params/tof1.json", "link.json"), 0);
    std::string link = "link.json";
    std::string new_content = "{\"new\":2}";
    ASSERT_EQ(config->OperateFileString(new_content, link, true), 0);
    EXPECT_EQ(ReadBytes(path), new_content);
    struct stat st {};
    // lstat looks at the link itself. Had a new file been renamed over link.json, a regular file
    // would stand there now.
    ASSERT_EQ(::lstat("link.json", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The 0640 set before must have outlived both the failed
    // write and the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
