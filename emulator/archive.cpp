/*
 * Unpacks a ZIP archive held in memory into named byte vectors, and packs such vectors into a new
 * archive, both through libzip's buffer sources. Either direction is all or nothing: one entry
 * that fails makes the whole call fail. Most of the care goes into ownership, since an opened
 * archive takes over its source while a failed open leaves it with the caller.
 */
#include "emulator/archive.h"

#include <zip.h>

#include <cstring>
#include <memory>

namespace zqemu {

std::optional<std::vector<ArchiveEntry>> ReadZip(const std::vector<uint8_t>& archive, uint64_t limit) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so `archive` stays the caller's and must outlive
    // `zip`.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return std::nullopt;
    }
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (zip == nullptr) {
        // A failed open has not taken the source, so it is released here. After a successful open
        // it belongs to `zip` and goes with it.
        zip_source_free(source);
        return std::nullopt;
    }
    std::vector<ArchiveEntry> entries;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    bool ok = count >= 0 && static_cast<uint64_t>(count) <= kMaxZipEntries;
    // What the entries announce is what gets allocated: the bound holds for
    // them together, so small archives that unpack to much are refused.
    uint64_t left = limit;
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
            ok = false;
            break;
        }
        const std::string name = stat.name;
        if (!name.empty() && name.back() == '/') {
            continue;
        }
        // With a limit of 100, entries of 60 and 50 bytes fail at the second, as only 40 are left.
        // Testing before the subtraction also keeps the unsigned `left` from wrapping.
        if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > left) {
            ok = false;
            break;
        }
        left -= stat.size;
        ArchiveEntry entry;
        entry.name = name;
        entry.bytes.resize(static_cast<size_t>(stat.size));
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr) {
            ok = false;
            break;
        }
        // An empty entry has nothing to read and counts as 0 bytes. A failed read (-1) or a short
        // one differs from the announced size and refuses the archive.
        const zip_int64_t got = entry.bytes.empty() ? 0 : zip_fread(file, entry.bytes.data(), entry.bytes.size());
        zip_fclose(file);
        if (got != static_cast<zip_int64_t>(entry.bytes.size())) {
            ok = false;
            break;
        }
        entries.push_back(std::move(entry));
    }
    zip_discard(zip);
    if (!ok) {
        return std::nullopt;
    }
    return entries;
}

std::vector<uint8_t> WriteZip(const std::vector<ArchiveEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) {
        zip_error_fini(&error);
        return {};
    }
    // A second reference: zip_close gives up the archive's own, and this one keeps the written
    // bytes readable afterwards.
    zip_source_keep(target);
    zip_t* zip = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    if (zip == nullptr) {
        // The failed open took no reference, so both the first and the kept one are released.
        zip_source_free(target);
        zip_source_free(target);
        return {};
    }
    bool ok = true;
    for (const auto& entry : entries) {
        // libzip copies nothing: the entry's bytes stay alive until zip_close.
        zip_source_t* data = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
        if (data == nullptr || zip_file_add(zip, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
            // Only a successful zip_file_add takes over `data`, so after a failure it is still
            // ours; freeing null does nothing.
            zip_source_free(data);
            ok = false;
            break;
        }
    }
    if (!ok) {
        zip_discard(zip);
        zip_source_free(target);
        return {};
    }
    if (zip_close(zip) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(zip);
        zip_source_free(target);
        return {};
    }
    std::vector<uint8_t> bytes;
    if (zip_source_open(target) == 0) {
        // The size is found by seeking to the end, then the position goes back to the start for
        // the read.
        zip_source_seek(target, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(target);
        zip_source_seek(target, 0, SEEK_SET);
        if (size > 0) {
            bytes.resize(static_cast<size_t>(size));
            if (zip_source_read(target, bytes.data(), bytes.size()) != size) {
                bytes.clear();
            }
        }
        zip_source_close(target);
    }
    zip_source_free(target);
    return bytes;
}

}  // namespace zqemu
