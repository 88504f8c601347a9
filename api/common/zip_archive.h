// The two ZIP operations of the uploads and downloads, over libzip: a deflate
// archive of a list of files, and every entry of an archive into a folder.
// Both return 0 or one of the negative codes below.  No shared state: calls
// on different paths may run at once; two calls on one archive path must not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FQAPI {

constexpr int kZipBadArgument = -1;   // a null or empty path or list
constexpr int kZipOpenFailed = -2;    // the archive cannot be created or opened, or is not a ZIP archive
constexpr int kZipInputFailed = -3;   // an input file is missing, unreadable, not a regular file or the archive
constexpr int kZipWriteFailed = -4;   // writing the archive or an extracted file failed
constexpr int kZipEntryRefused = -5;  // an entry name would leave the folder (absolute, "..") or is a staged file's
constexpr int kZipTooLarge = -6;      // the entries hold more than the extraction limit
constexpr int kZipReadFailed = -7;    // an entry cannot be read (damaged, encrypted, bad checksum)
constexpr int kZipStopped = -8;       // the entry callback asked to stop

// What one extraction writes at most, all entries together.
constexpr uint64_t kZipExtractLimit = 1ull << 30;

// Writes a deflate archive at `zipname` holding each of the `count` files
// under its base name.  Every input is opened first; the archive is then
// created or replaced, never through a symbolic link (a link at `zipname`
// fails, and nothing is written), and never when an input is the archive's
// own file (kZipInputFailed, the file left as it was).  Any other failed
// call leaves no archive.
int zip_create(const char* zipname, const char* filenames[], size_t count);

// Extracts every entry of `zipname` into `dir` (made when missing), with the
// names' '\' read as '/', all or nothing: every file is written beside its
// place first and takes its name only when all entries are written, so a
// failure of any kind leaves `dir` as it was (older files unchanged, the
// folders the extraction made removed again).  The whole archive is
// refused, before anything is written, when a name is absolute or holds a
// ".." component or a component named like a staged file's hidden name
// (staged_file.h), or when the entries announce more than `limit` bytes;
// links, devices and other special entries are skipped.  Files are created
// below `dir` without following any symbolic link (one met on the way fails
// the extraction), with mode 0644 whatever the archive says; the bytes
// actually inflated are counted against `limit` too.  `on_entry` (may be
// null) is called, once each file's bytes are written, with the path it
// will have; a negative answer stops with kZipStopped.
int zip_extract(const char* zipname, const char* dir, int (*on_entry)(const char* filename, void* arg), void* arg,
                uint64_t limit = kZipExtractLimit);

}  // namespace FQAPI
