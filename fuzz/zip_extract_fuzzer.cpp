// libFuzzer entry for the extraction of an archive a camera sends (the
// location map).  Each input is the archive's bytes; it is extracted, with a
// small limit so the inflated-size cap is met, into a folder that holds an
// older file beforehand.  An extraction that fails must leave that folder
// exactly as it was, and none may write outside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/common/zip_archive.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLimit = 256 * 1024;
const char kOld[] = "older";

// A private folder of this process, made once: the archive, the
// destination folder and nothing else.
struct Place {
    Place() {
        std::string pattern = (fs::temp_directory_path() / "zq_zip_fuzz_XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            std::abort();
        }
        root = name.data();
        archive = root / "map.bin";
        dest = root / "map";
    }
    ~Place() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path root;
    fs::path archive;
    fs::path dest;
};

std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Stops at the fourth file whose name holds "stop".
int OnEntry(const char* name, void* arg) {
    return std::strstr(name, "stop") != nullptr && ++*static_cast<int*>(arg) > 3 ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Place place;
    {
        std::ofstream out(place.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(place.dest);
    {
        std::ofstream old(place.dest / "old.txt", std::ios::binary | std::ios::trunc);
        old << kOld;
    }
    int stops = 0;
    const int rc = FQAPI::zip_extract(place.archive.c_str(), place.dest.c_str(), OnEntry, &stops, kLimit);
    for (const std::string& path : Tree(place.root)) {
        if (path != "map" && path != "map.bin" && path.rfind("map/", 0) != 0) {
            __builtin_trap();  // written outside the folder
        }
        if (path.find(".zq-staged-") != std::string::npos) {
            __builtin_trap();  // a staged file left behind
        }
    }
    if (rc != 0) {
        std::ifstream old(place.dest / "old.txt", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (Tree(place.dest) != std::vector<std::string>{"old.txt"} || text != kOld) {
            __builtin_trap();  // a failed extraction left something of itself
        }
    }
    std::error_code error;
    fs::remove_all(place.dest, error);
    return 0;
}
