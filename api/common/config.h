// The configuration store: reads numeric arrays of a camera's calibration
// document, edits the camera's location and obstacle documents, checks JSON
// texts and reads or writes whole text files.  It keeps no data, so its
// operations may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>

namespace FQAPI {

// The largest file OperateFileString reads: the documents it reads are small.
constexpr std::size_t kConfigFileMaxBytes = 16u << 20;

class Config {
public:
    static Config* GetInstance();

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Stores up to 9 numbers of the array under `key` into `values` (room
    // for 9) and their number into `count`: 0.  -2 when the text is not an
    // object with an array under `key`, -1 when it does not parse (logged).
    int GetIntrJsonValue(std::string& json_text, std::string key, float* values, int& count);

    // Sets "map_name" to `set_map_name`, which must occur in `all_map_name`.
    bool ModifyLocationJsonFile(std::string& json_text, std::string set_map_name, std::string all_map_name);

    // Sets "ZoneIndex" to `zone_index` when "Zones" has a member of that name.
    bool ModifyObstacleJsonFile(std::string& json_text, int zone_index);

    // True when the whole text is one JSON value (white space may follow).
    bool OnlyCheckJsonFile(const std::string& json_text);

    // `write`: the file at `path` becomes `content`, replaced only once the
    // whole content is written (a failed write leaves the older file as it
    // was); a file that cannot be written, or a path that names something
    // other than a regular file, gives -1 (logged).  Otherwise `content`
    // becomes the whole file, the empty text when it cannot be opened; a
    // path that names something other than a regular file, or a file larger
    // than kConfigFileMaxBytes, gives -1 (logged) and leaves `content` as it
    // was.  0 on success.
    int OperateFileString(std::string& content, std::string& path, bool write);

private:
    Config() = default;
};

}  // namespace FQAPI
