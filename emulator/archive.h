// ZIP archives as the camera handles them on its file channel: the uploads of
// the three archive types are unpacked to their files, and some downloads
// (log archives, map files, the location map) are archives the camera makes.
// In memory, over libzip; names are kept exactly as the archive has them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zqemu {

struct ArchiveEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every file entry of the archive (folders skipped), in archive order;
// nullopt when the bytes are not a readable ZIP archive, its entries hold
// more than `limit` bytes together or there are more than kMaxZipEntries.
constexpr uint64_t kMaxZipEntries = 65535;
std::optional<std::vector<ArchiveEntry>> ReadZip(const std::vector<uint8_t>& archive, uint64_t limit = 256u << 20);

// A deflate archive of the entries, names as given (a test may give one that
// climbs out of its folder); empty on failure.
std::vector<uint8_t> WriteZip(const std::vector<ArchiveEntry>& entries);

}  // namespace zqemu
