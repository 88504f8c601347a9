// Cameras described in text, for the program's command line and its JSON
// file: "family:ip[,key=value...]", for example
//   gvcp:10.0.0.5,mac=02:5a:51:00:00:05,type=4,sn=SN0005
//   gvcp:10.0.0.10,count=51          51 GVCP cameras from 10.0.0.10 on
//   ff:10.0.0.20,ffid=00003501000a3501
//   second:10.0.0.30,id=TR123456789,trget=nohash
//   gvcp:10.0.0.40,profile=4002     a complete W9
//   gvcp:10.0.0.41                  a complete K7 (the default profile)
//   gvcp:10.0.0.42,profile=none     a camera that answers discovery only
// Every key is listed by DescriptionKeysHelp().
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emulator/camera_files.h"
#include "emulator/camera_model.h"
#include "emulator/camera_profiles.h"

namespace zqemu {

class Emulator;

struct CameraDescription {
    Identity identity;
    Knobs knobs;
    size_t count = 1;  // cameras from identity.ip on, one address and one MAC further each
    bool mac_given = false;
    bool id_given = false;
    bool serial_given = false;
    bool gateway_given = false;
    bool firmware_given = false;
    bool type_given = false;
    std::optional<Profile> profile;                           // a complete camera of this kind
    bool profile_given = false;                               // profile= came, "none" included
    std::vector<std::pair<int, std::vector<uint8_t>>> files;  // served for downloads, by file type
    std::optional<LocationMapForm> camera_files;              // the download files of camera_files.h
    std::vector<std::pair<uint32_t, uint32_t>> registers;     // address, value
    std::vector<std::pair<uint32_t, uint32_t>> memory_areas;  // base, size
    std::map<int, int32_t> second_values;                     // the second family's int features, by id
};

// The profile of a GVCP camera described without one.
constexpr Profile kDefaultProfile = Profile::kLocalLoop;

// Puts the profile, then the registers and memory areas of a description
// into a camera (so the description's own registers and areas win), and the
// second family's feature values.
void ApplyControlContents(const CameraDescription& description, CameraModel& camera);

// Throws std::invalid_argument with a message naming the bad part.
CameraDescription ParseCameraDescription(const std::string& text);
void ApplyDescriptionKey(CameraDescription& description, const std::string& key, const std::string& value);
// A JSON document {"cameras": [{"family": "gvcp", "ip": "10.0.0.5", ...}]}
// with the same keys; arrays repeat a key.  Throws std::invalid_argument.
std::vector<CameraDescription> ParseDescriptionJson(const std::string& json_text);

// The cameras a description stands for.  Missing MACs, ids, serial numbers and
// gateways are derived from each camera's address, so N cameras differ.
std::vector<std::pair<Identity, Knobs>> ExpandDescription(const CameraDescription& description);

// Adds the cameras of a description to an emulator, filled (profile, files,
// registers, memory areas) as the program plays them.
void AddDescribedCameras(Emulator& emulator, const CameraDescription& description);

// Every key the descriptions take, and their help.
std::vector<std::string> DescriptionKeys();
std::string DescriptionKeysHelp();

}  // namespace zqemu
