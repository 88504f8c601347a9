/*
 * Makes small fixed sample files in memory, zips those that are served as archives, and hands each
 * to CameraModel::PutFile under its file type, replacing what was served there.
 */
#include "emulator/camera_files.h"

#include <cstdint>

namespace zqemu {

namespace {

std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

std::vector<ArchiveEntry> LocationMapEntries(LocationMapForm form) {
    std::vector<ArchiveEntry> entries = {
        {"map.yaml", Text("image: map.pgm\nresolution: 0.05\norigin: [0.0, 0.0, 0.0]\n")},
        {"map.pgm", Text("P5\n4 2\n255\n")},
    };
    // Appended as bytes because a text literal would end at the first pixel, 0. The header says 4
    // by 2, hence eight pixels. This must run while map.pgm is still the last entry.
    entries.back().bytes.insert(entries.back().bytes.end(), {0, 64, 128, 255, 255, 128, 64, 0});
    if (form == LocationMapForm::kEscaping) {
        entries.push_back({"../escaped.txt", Text("written outside the map folder\n")});
    }
    return entries;
}

void ApplyCameraFiles(CameraModel& camera, LocationMapForm form) {
    camera.PutFile(6, Text("index,voltage,temperature\n0,31.50,25.0\n1,31.75,30.0\n2,32.00,35.0\n"));
    camera.PutFile(7, WriteZip({{"device.log", Text("2024-01-05 10:00:00 camera started\n")}}));
    camera.PutFile(8, WriteZip({{"algorithm.log", Text("2024-01-05 10:00:01 algorithm ready\n")}}));
    std::vector<uint8_t> raw(64 * 1024);
    for (size_t i = 0; i < raw.size(); ++i) {
        // The cast keeps the low byte: index 36 gives 255 and index 37 gives 262, stored as 6.
        raw[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    camera.PutFile(9, std::move(raw));
    camera.PutFile(12, WriteZip(LocationMapEntries(form)));
    camera.PutFile(13, WriteZip({{"build_map.pgm", Text("P5\n1 1\n255\n\x7f")}}));
}

}  // namespace zqemu
