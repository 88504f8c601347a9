#include "api/common/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "api/common/file_fd.h"
#include "api/common/json_util.h"
#include "api/common/log_text.h"
#include "api/common/staged_file.h"

namespace FQAPI {

namespace {

using Json = nlohmann::json;

constexpr JsonErrorTexts kReadArrayErrorTexts{"occured std::exception ,", " : parse input_json failed, input_json:",
                                              "occured exception parse jsonfile failed, jsonfile:"};
constexpr JsonErrorTexts kCheckErrorTexts{"ocured std::exception ,", " : parse jsonfile failed, jsonfile:",
                                          "ocured exception parse jsonfile failed, jsonfile:"};
constexpr int kMaxArrayValues = 9;

[[noreturn]] void ThrowFailure(const char* what) {
    const int error = errno;
    throw std::runtime_error(std::string(what) + ": " + (error != 0 ? std::strerror(error) : "write failed"));
}

// The file at `path` becomes `content` whole or stays as it was (a full disk
// must not leave it cut short or empty): the bytes go to a staged file beside
// it, which replaces it only once every byte is down.  A link is followed,
// as a write through it would be; what stands there must be a regular file.
void ReplaceFile(const std::string& path, const std::string& content) {
    std::string target = path;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    std::string folder_name;
    std::string leaf;
    SplitPath(target, folder_name, leaf);
    const Fd folder(::open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        ThrowFailure("cannot open the file for writing");
    }
    struct stat existing {};
    const bool exists = ::fstatat(folder.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        throw std::runtime_error("cannot open the file for writing: not a regular file");
    }
    StagedFile file;
    if (!file.Open(folder.get(), leaf)) {
        ThrowFailure("cannot open the file for writing");
    }
    if (exists) {
        (void)::fchmod(file.fd(), existing.st_mode & 07777);  // the file keeps its permissions
    }
    if (!WriteAllTo(file.fd(), content.data(), content.size()) || !file.Commit()) {
        ThrowFailure("cannot write the file");
    }
}

// The whole regular file at `path` (the empty text when it cannot be
// opened).  Opening a pipe must not wait for a writer, and a pipe or a
// device may never end: only a regular file of at most kConfigFileMaxBytes
// is read.
std::string ReadWholeFile(const std::string& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        return std::string();
    }
    const int fd = file.get();
    if (!IsRegularFile(fd)) {
        throw std::runtime_error("cannot read the file: not a regular file");
    }
    std::string text;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ThrowFailure("cannot read the file");
        }
        if (got == 0) {
            return text;
        }
        if (static_cast<size_t>(got) > kConfigFileMaxBytes - text.size()) {
            throw std::runtime_error("cannot read the file: larger than " + std::to_string(kConfigFileMaxBytes) +
                                     " bytes");
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

Config* Config::GetInstance() {
    static Config instance;
    return &instance;
}

int Config::GetIntrJsonValue(std::string& json_text, std::string key, float* values, int& count) {
    return CatchJsonErrors(kReadArrayErrorTexts, json_text, -1, [&]() {
        const Json doc = ReadFirstJsonValue(json_text);
        if (!doc.is_object()) {
            return -2;
        }
        const auto array = doc.find(key);
        if (array == doc.end() || !array->is_array()) {
            return -2;
        }
        count = 0;
        for (const Json& element : *array) {
            if (element.is_number() && count < kMaxArrayValues) {
                values[count++] = NarrowToFloat(element.get<double>());
            }
        }
        return 0;
    });
}

bool Config::ModifyLocationJsonFile(std::string& json_text, std::string set_map_name, std::string all_map_name) {
    if (all_map_name.find(set_map_name) == std::string::npos) {
        LOG(ERROR) << " not find set_map_name:" << EscapeForLog(set_map_name)
                   << " in all_map_name:" << EscapeForLog(all_map_name);
        return false;
    }
    return CatchJsonErrors(kParseInputErrorTexts, json_text, false, [&]() {
        Json doc = ReadFirstJsonValue(json_text);
        if (!doc.is_object() || !doc.contains("map_name")) {
            return false;
        }
        doc["map_name"] = set_map_name;
        json_text = doc.dump();
        return true;
    });
}

bool Config::ModifyObstacleJsonFile(std::string& json_text, int zone_index) {
    return CatchJsonErrors(kParseInputErrorTexts, json_text, false, [&]() {
        Json doc = ReadFirstJsonValue(json_text);
        if (!doc.is_object() || !doc.contains("Zones") || !doc.contains("ZoneIndex")) {
            return false;
        }
        const Json& zones = doc.at("Zones");
        if (!zones.is_object() || !zones.contains(std::to_string(zone_index))) {
            return false;
        }
        doc["ZoneIndex"] = zone_index;
        json_text = doc.dump();
        return true;
    });
}

bool Config::OnlyCheckJsonFile(const std::string& json_text) {
    return CatchJsonErrors(kCheckErrorTexts, json_text, false, [&]() {
        const Json value = ReadWholeJsonValue(json_text);
        return !value.is_discarded();
    });
}

int Config::OperateFileString(std::string& content, std::string& path, bool write) {
    try {
        if (write) {
            // A parameter file that did not reach the disk is a failure the
            // caller must see.
            ReplaceFile(path, content);
            return 0;
        }
        content = ReadWholeFile(path);
        return 0;
    } catch (const std::exception& error) {
        LOG(ERROR) << "occured std::exception ," << EscapeForLog(error.what())
                   << " input_string:" << EscapeForLog(content) << ", input_path:" << path;
    } catch (...) {
        LOG(ERROR) << "occured exception ,"
                   << " input_string:" << EscapeForLog(content) << ", input_path:" << path;
    }
    return -1;
}

}  // namespace FQAPI
