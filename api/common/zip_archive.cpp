/*
 * Packs files into a zip archive and unpacks an archive below a folder, both through libzip.
 * Packing opens and checks its inputs before the archive's bytes change, then libzip writes
 * through SinkCallback into a descriptor opened here. Unpacking runs in two passes: zip_extract
 * turns the archive's directory into a plan, refusing or skipping entries by name, type and
 * announced size, and ExtractPlanned then writes that plan, staging each file and renaming them at
 * the end. An Extraction object carries the second pass's descriptors, byte count and undo list
 * between the helpers. Both public functions return 0 on success and a kZip code otherwise.
 */
#include "api/common/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/common/file_fd.h"
#include "api/common/log_text.h"
#include "api/common/logging.h"
#include "api/common/staged_file.h"

namespace FQAPI {

namespace {

// Reads errno at the moment of the call, so it has to run before another call can overwrite the
// value.
std::string ErrnoText() { return std::strerror(errno); }

// write may take fewer bytes than asked, so the pointer and the rest move on by what was taken: of
// 100 bytes with 60 written, the next call offers the last 40. On false errno is still that of the
// failed write, which the callers put in their message or in the libzip error.
bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// --- creation ---------------------------------------------------------------

// The archive's own source: writes go to a descriptor we opened ourselves
// (libzip's file source would write a temporary file and rename it over the
// path).  It reports "no such file", so libzip starts a new archive.
struct ArchiveSink {
    // Borrowed from zip_create, which closes it after libzip is done; the callback does not close
    // it on ZIP_SOURCE_CLOSE or ZIP_SOURCE_FREE.
    int fd = -1;
    // The last failure of a command. libzip fetches it with ZIP_SOURCE_ERROR after a command has
    // returned -1, so each failing branch has to set it first.
    zip_error_t error;
};

// libzip drives the sink by commands, with `state` the ArchiveSink given at creation. That object
// must outlive the archive and its source, because closing or discarding them still calls in here.
// The reading commands succeed without doing anything, as there is no old archive to read; the
// writing ones act on the descriptor and its file offset.
zip_int64_t SinkCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* sink = static_cast<ArchiveSink*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            // Tells libzip which commands it may send, the writing and seeking ones among them;
            // without those it would treat the source as one it cannot write to. The list ends at
            // -1.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                  ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_STAT:
            // libzip takes exactly this pair, ZIP_ER_READ with ENOENT, as "does not exist yet".
            // Another error here would make the open fail instead of starting an empty archive.
            zip_error_set(&sink->error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink->error, data, length);
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_SEEK:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            // Both steps are needed: ftruncate leaves the file offset where it was, so without the
            // lseek the next write would land past the end and leave a gap of zeros before it.
            // Beginning, rolling back and removing all end in an empty file; taking its name away
            // is left to zip_create.
            if (::ftruncate(sink->fd, 0) != 0 || ::lseek(sink->fd, 0, SEEK_SET) != 0) {
                zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_WRITE:
            if (!WriteAll(sink->fd, data, length)) {
                zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
                return -1;
            }
            return static_cast<zip_int64_t>(length);
        case ZIP_SOURCE_SEEK_WRITE: {
            // The macro checks that `length` covers the argument struct and otherwise sets the
            // error and yields null.
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink->error);
            if (args == nullptr) {
                return -1;
            }
            if (::lseek(sink->fd, args->offset, args->whence) < 0) {
                zip_error_set(&sink->error, ZIP_ER_SEEK, errno);
                return -1;
            }
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            off_t at = ::lseek(sink->fd, 0, SEEK_CUR);
            if (at < 0) {
                zip_error_set(&sink->error, ZIP_ER_TELL, errno);
                return -1;
            }
            return at;
        }
        default:
            zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The name an input gets inside the archive: "a/b/c.txt" becomes "c.txt", and a name without a
// slash stays whole.
std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- extraction -------------------------------------------------------------

struct PlannedEntry {
    // Position in the archive. Reading goes by this and not by name, so two entries of one name
    // are still told apart.
    zip_uint64_t index = 0;
    std::string name;                // as the archive spells it, for the log
    std::vector<std::string> parts;  // below the folder
    // Set by a trailing slash in the name or by the entry's Unix mode. All of `parts` are then
    // folders; otherwise the last one is the file.
    bool directory = false;
};

// kNothing is a name that comes down to the destination itself, such as "./": no error, but
// nothing to write.
enum class NameCheck { kOk, kRefused, kNothing };

// Splits a name, '\' read as '/', into the components below the folder.
NameCheck SplitEntryName(std::string name, std::vector<std::string>& parts, bool& directory) {
    // Done before any check, so that "a\..\b" is split and refused just as "a/../b" is.
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (name.empty() || name[0] == '/') {
        return NameCheck::kRefused;
    }
    directory = name.back() == '/';
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::string part = name.substr(start, end - start);
        // Refused wherever it stands, even where it would lead back inside: "a/../b" is not
        // reduced to "b". Only the exact component counts, so "..." is an ordinary name.
        if (part == "..") {
            return NameCheck::kRefused;
        }
        // Empty and "." components drop out: "a//./b.txt" gives {a, b.txt}, and the empty piece
        // after the slash of "a/" adds nothing.
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts.empty() ? NameCheck::kNothing : NameCheck::kOk;
}

// The destination itself is the caller's: made with its parents when missing.
Fd OpenDestination(const std::string& dir) {
    std::string path;
    size_t start = 0;
    while (start < dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) {
            end = dir.size();
        }
        path = dir.substr(0, end);
        if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return Fd();
        }
        start = end + 1;
    }
    // EEXIST above also covers a file of that name; O_DIRECTORY makes the open fail in that case.
    return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// What one extraction has done so far.  Every file is written to a staged
// file in its folder (staged_file.h) and takes its name only when every
// entry is written, so a failed extraction leaves the folder as it found it;
// the folders it made are removed again, deepest first.
struct Extraction {
    zip_t* archive = nullptr;
    std::string zipname;
    uint64_t limit = 0;
    // Bytes unpacked so far over all entries; stays at or below `limit`, because ExtractFile
    // checks before it adds.
    uint64_t written = 0;
    // Owns the descriptors that `made` and `staged` hold as plain numbers, so an entry must not
    // leave the map while either still refers to it.
    std::map<std::string, Fd> folders;  // below the destination, by their path in it ("" the destination)
    struct MadeFolder {
        int parent;  // in `folders`
        std::string name;
    };
    // In the order made, so a parent stands before its children.
    std::vector<MadeFolder> made;
    struct StagedEntry {
        StagedFile file;
        int folder;  // in `folders`
        std::string leaf;
    };
    std::vector<StagedEntry> staged;

    // The staged files go first, since a folder that still holds one under a hidden name cannot be
    // removed. Walking `made` backwards then takes children before parents. This runs before the
    // members are destroyed, so the parent descriptors in `folders` are still open. After a
    // success both lists are empty and nothing is undone.
    ~Extraction() {
        staged.clear();
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            ::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR);
        }
    }
};

// The folder of an entry (its first `count` parts) below the destination,
// opened once and made when missing, never through a symbolic link.
int EntryFolder(Extraction& x, const std::vector<std::string>& parts, size_t count) {
    std::string path;
    int at = x.folders.at("").get();
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
        const auto found = x.folders.find(path);
        if (found != x.folders.end()) {
            at = found->second.get();
            continue;
        }
        const char* name = parts[i].c_str();
        // O_NOFOLLOW guards only the last component of a path, which is enough because each call
        // opens a single one. A link standing there makes the open fail, and with it the
        // extraction.
        int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(at, name, 0755) == 0) {
                // Only folders made by this call are noted; one that appeared in the meantime
                // (EEXIST) belongs to someone else and must survive a failure. Noted before it is
                // opened, so it is removed even when the open below fails.
                x.made.push_back({at, parts[i]});
            } else if (errno != EEXIST) {
                return -1;
            }
            fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            return -1;
        }
        at = x.folders.emplace(path, Fd(fd)).first->second.get();
    }
    return at;
}

// Only a regular file, or nothing, may stand where a file goes.
bool PlaceIsFree(int folder, const std::string& leaf) {
    struct stat st {};
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(st.st_mode);
}

// Writes one file entry into a staged file of `folder`.
int ExtractFile(Extraction& x, const PlannedEntry& entry, int folder, const std::string& leaf) {
    StagedFile out;
    if (!PlaceIsFree(folder, leaf)) {
        LOG(ERROR) << "zip_extract cannot create entry:" << EscapeForLog(entry.name) << " of " << x.zipname
                   << ", not a regular file";
        return kZipWriteFailed;
    }
    if (!out.Open(folder, leaf, 0644)) {
        LOG(ERROR) << "zip_extract cannot create entry:" << EscapeForLog(entry.name) << " of " << x.zipname << ", "
                   << ErrnoText();
        return kZipWriteFailed;
    }
    zip_file_t* file = zip_fopen_index(x.archive, entry.index, 0);
    if (file == nullptr) {
        LOG(ERROR) << "zip_extract cannot read entry:" << EscapeForLog(entry.name) << " of " << x.zipname << ", "
                   << zip_strerror(x.archive);
        return kZipReadFailed;
    }
    std::vector<uint8_t> chunk(64 * 1024);
    int result = 0;
    for (;;) {
        zip_int64_t got = zip_fread(file, chunk.data(), chunk.size());
        if (got < 0) {
            LOG(ERROR) << "zip_extract cannot read entry:" << EscapeForLog(entry.name) << " of " << x.zipname << ", "
                       << zip_file_strerror(file);
            result = kZipReadFailed;
            break;
        }
        if (got == 0) {
            break;
        }
        // Counts the bytes really unpacked, since the size an entry announces may be absent or
        // untrue. Compared by subtraction so that nothing can overflow: with a limit of 100 and 90
        // written, a chunk of 20 exceeds the 10 left and is refused before it is written.
        if (static_cast<uint64_t>(got) > x.limit - x.written) {
            LOG(ERROR) << "zip_extract refused " << x.zipname << ": its entries hold more than " << x.limit
                       << " bytes (at entry " << EscapeForLog(entry.name) << ")";
            result = kZipTooLarge;
            break;
        }
        x.written += static_cast<uint64_t>(got);
        if (!WriteAll(out.fd(), chunk.data(), static_cast<size_t>(got))) {
            LOG(ERROR) << "zip_extract cannot write entry:" << EscapeForLog(entry.name) << ", " << ErrnoText();
            result = kZipWriteFailed;
            break;
        }
    }
    // Closing checks the entry's checksum once all of it was read.
    if (zip_fclose(file) != 0 && result == 0) {
        LOG(ERROR) << "zip_extract entry:" << EscapeForLog(entry.name) << " of " << x.zipname << " is damaged";
        result = kZipReadFailed;
    }
    // Sealing closes the descriptor, so the number of entries is not bound by the limit on open
    // files.
    if (result == 0 && !out.Seal()) {
        LOG(ERROR) << "zip_extract cannot write entry:" << EscapeForLog(entry.name) << ", " << ErrnoText();
        result = kZipWriteFailed;
    }
    if (result == 0) {
        x.staged.push_back({std::move(out), folder, leaf});
    }
    return result;
}

// Needs a plan whose entries all have at least one part, as zip_extract builds it; the `size() -
// 1` below relies on that. Each return before the end leaves `staged` and `made` filled, and the
// destructor of `x` does the undoing.
int ExtractPlanned(Extraction& x, const std::vector<PlannedEntry>& plan, const std::string& dir,
                   int (*on_entry)(const char*, void*), void* arg) {
    Fd root = OpenDestination(dir);
    if (!root.valid()) {
        LOG(ERROR) << "zip_extract cannot open folder:" << dir << ", " << ErrnoText();
        return kZipWriteFailed;
    }
    x.folders.emplace("", std::move(root));
    for (const PlannedEntry& entry : plan) {
        const size_t folders = entry.directory ? entry.parts.size() : entry.parts.size() - 1;
        const int at = EntryFolder(x, entry.parts, folders);
        if (at < 0) {
            LOG(ERROR) << "zip_extract cannot make the folder of entry:" << EscapeForLog(entry.name) << " of "
                       << x.zipname << ", " << ErrnoText();
            return kZipWriteFailed;
        }
        if (entry.directory) {
            continue;
        }
        const int result = ExtractFile(x, entry, at, entry.parts.back());
        if (result != 0) {
            return result;
        }
        // Called for files only, once the bytes are staged: the path it gets is where the file
        // will stand, but the new content is not there yet. A negative answer stops the whole
        // extraction, while 0 or more goes on.
        if (on_entry != nullptr) {
            std::string path = dir;
            for (const std::string& part : entry.parts) {
                path += "/" + part;
            }
            if (on_entry(path.c_str(), arg) < 0) {
                return kZipStopped;
            }
        }
    }
    // A later entry may have made a folder where an earlier one's file goes.
    for (const Extraction::StagedEntry& entry : x.staged) {
        if (!PlaceIsFree(entry.folder, entry.leaf)) {
            LOG(ERROR) << "zip_extract cannot create entry:" << EscapeForLog(entry.leaf) << " of " << x.zipname
                       << ", not a regular file";
            return kZipWriteFailed;
        }
    }
    for (Extraction::StagedEntry& entry : x.staged) {
        if (!entry.file.Commit()) {
            LOG(ERROR) << "zip_extract cannot write entry:" << EscapeForLog(entry.leaf) << " of " << x.zipname << ", "
                       << ErrnoText();
            return kZipWriteFailed;
        }
    }
    x.staged.clear();
    x.made.clear();  // kept: they hold the files
    return 0;
}

}  // namespace

// Inputs are stored under their last path component, deflated. The steps go from harmless to
// destructive: open the inputs, open the archive without truncating it, compare the two, and only
// then let libzip empty and fill the file.
int zip_create(const char* zipname, const char* filenames[], size_t count) {
    if (zipname == nullptr || *zipname == '\0' || filenames == nullptr || count == 0) {
        LOG(ERROR) << "zip_create: no archive name or no files";
        return kZipBadArgument;
    }
    // Every input first, so a missing one leaves an earlier archive alone.
    std::vector<FILE*> inputs;
    // Skips null slots, which are inputs whose stream has passed to a libzip source; closing those
    // here would close them twice.
    auto close_inputs = [&inputs] {
        for (FILE* input : inputs) {
            if (input != nullptr) {
                std::fclose(input);
            }
        }
    };
    for (size_t i = 0; i < count; ++i) {
        if (filenames[i] == nullptr || *filenames[i] == '\0') {
            close_inputs();
            LOG(ERROR) << "zip_create: file " << i << " has no name";
            return kZipBadArgument;
        }
        // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the check on the next
        // line then turns away what is not a regular file.
        Fd fd(::open(filenames[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        FILE* input = fd.valid() && IsRegularFile(fd.get()) ? ::fdopen(fd.get(), "rb") : nullptr;
        if (input == nullptr) {
            close_inputs();
            LOG(ERROR) << "zip_create: cannot read file:" << filenames[i] << " for " << zipname;
            return kZipInputFailed;
        }
        // The stream owns the descriptor from here. Released only after fdopen succeeded, so a
        // failure above still closes it through `fd`.
        fd.release();
        inputs.push_back(input);
    }

    // O_NOFOLLOW refuses a link in the archive's place, and O_NONBLOCK keeps a pipe without a
    // reader from blocking the open.
    Fd out(::open(zipname, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!out.valid() || !IsRegularFile(out.get())) {
        close_inputs();
        LOG(ERROR) << "zip_create: cannot create archive:" << zipname << ", "
                   << (out.valid() ? std::string("not a regular file") : ErrnoText());
        return kZipOpenFailed;
    }
    // An input that is the archive's own file (its name, or another link to
    // it) would be emptied before it is read: the archive would hold an
    // empty entry, and the file's bytes would be lost.  Refused while the
    // file is still untouched (the open above does not truncate).
    struct stat archive_file {};
    if (::fstat(out.get(), &archive_file) != 0) {
        close_inputs();
        LOG(ERROR) << "zip_create: cannot create archive:" << zipname << ", " << ErrnoText();
        return kZipOpenFailed;
    }
    for (size_t i = 0; i < count; ++i) {
        struct stat input {};
        if (::fstat(::fileno(inputs[i]), &input) == 0 && input.st_dev == archive_file.st_dev &&
            input.st_ino == archive_file.st_ino) {
            // Returns without unlinking: the file under the archive's name is the caller's input
            // here.
            close_inputs();
            LOG(ERROR) << "zip_create: file:" << filenames[i] << " is the archive " << zipname << " itself";
            return kZipInputFailed;
        }
    }
    // From here on a failure also removes the file under the archive's name, whether it was just
    // created or stood there before.
    auto fail = [&](int code) {
        close_inputs();
        ::unlink(zipname);
        return code;
    };

    ArchiveSink sink;
    sink.fd = out.get();
    zip_error_init(&sink.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(SinkCallback, &sink, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        LOG(ERROR) << "zip_create: cannot start archive:" << zipname << ", " << zip_error_strerror(&error);
        // After a failed open the source is still ours. Freeing it calls SinkCallback once more,
        // so sink.error is finished only afterwards.
        zip_source_free(source);
        zip_error_fini(&error);
        zip_error_fini(&sink.error);
        return fail(kZipOpenFailed);
    }
    zip_error_fini(&error);

    for (size_t i = 0; i < count; ++i) {
        // Offset 0 and length -1 take the whole file. The bytes are read only during zip_close, so
        // each input stays open until then. When this fails the stream is still in `inputs`, and
        // `fail` closes it.
        zip_source_t* entry = zip_source_filep_create(inputs[i], 0, -1, nullptr);
        if (entry == nullptr) {
            zip_discard(archive);
            zip_error_fini(&sink.error);
            return fail(kZipInputFailed);
        }
        inputs[i] = nullptr;  // the entry's source owns it now
        std::string name = BaseName(filenames[i]);
        // Without ZIP_FL_OVERWRITE a name already present is an error, so "a/x.txt" and "b/x.txt"
        // cannot go into one archive: both would be "x.txt".
        zip_int64_t index = zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            LOG(ERROR) << "zip_create: cannot add " << filenames[i] << " to " << zipname << ", "
                       << zip_strerror(archive);
            // A source that was not added still belongs to the caller; freeing it closes the
            // input's stream.
            zip_source_free(entry);
            zip_discard(archive);
            zip_error_fini(&sink.error);
            return fail(kZipInputFailed);
        }
        // The last 0 asks for the default level, not for no compression.
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    // Here the inputs are read and the archive is written. On success zip_close frees the archive;
    // on failure it stays allocated and has to be discarded.
    if (zip_close(archive) != 0) {
        LOG(ERROR) << "zip_create: cannot write archive:" << zipname << ", " << zip_strerror(archive);
        zip_discard(archive);
        zip_error_fini(&sink.error);
        return fail(kZipWriteFailed);
    }
    zip_error_fini(&sink.error);
    // Closed by hand because a late write error may show up only in close, and the destructor of
    // `out` could not report it.
    if (::close(out.release()) != 0) {
        return fail(kZipWriteFailed);
    }
    return 0;
}

// Reads the whole directory of the archive into a plan first, so a refused name or size costs no
// undoing. `limit` bounds the unpacked bytes of all entries together.
int zip_extract(const char* zipname, const char* dir, int (*on_entry)(const char* filename, void* arg), void* arg,
                uint64_t limit) {
    if (zipname == nullptr || *zipname == '\0' || dir == nullptr || *dir == '\0') {
        LOG(ERROR) << "zip_extract: no archive or no folder";
        return kZipBadArgument;
    }
    int error_code = 0;
    zip_t* archive = zip_open(zipname, ZIP_RDONLY, &error_code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        LOG(ERROR) << "zip_extract cannot open " << zipname << ", " << zip_error_strerror(&error);
        zip_error_fini(&error);
        return kZipOpenFailed;
    }
    Extraction x;
    x.archive = archive;
    x.zipname = zipname;
    x.limit = limit;

    // Every name and size is checked before the first byte is written.
    std::vector<PlannedEntry> plan;
    uint64_t announced = 0;
    int result = 0;
    zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries && result == 0; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            result = kZipReadFailed;
            break;
        }
        PlannedEntry entry;
        entry.index = index;
        entry.name = name;
        NameCheck check = SplitEntryName(name, entry.parts, entry.directory);
        if (check == NameCheck::kRefused) {
            LOG(ERROR) << "zip_extract refused " << zipname << ": entry \"" << EscapeForLog(name)
                       << "\" leaves the folder";
            result = kZipEntryRefused;
            break;
        }
        // The files are staged beside their places under such names: an
        // entry of one could take another entry's place, or its bytes.
        if (std::any_of(entry.parts.begin(), entry.parts.end(), IsStagedName)) {
            LOG(ERROR) << "zip_extract refused " << zipname << ": entry \"" << EscapeForLog(name)
                       << "\" is named like a staged file";
            result = kZipEntryRefused;
            break;
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0120777, whose type is a
            // symbolic link, so the entry is skipped; 0x81A40000 gives 0100644, a regular file. A
            // type of 0 means none was recorded, and the name alone decides.
            mode_t type = (attributes >> 16) & S_IFMT;
            if (type == S_IFDIR) {
                entry.directory = true;
            } else if (type != 0 && type != S_IFREG) {
                LOG(WARNING) << "zip_extract skipped entry \"" << EscapeForLog(name) << "\" of " << zipname
                             << ": a link or special file";
                continue;
            }
        }
        if (check == NameCheck::kNothing) {
            continue;
        }
        zip_stat_t st;
        if (!entry.directory && zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
            announced += st.size;
            // The single size is compared too because the sum can wrap: with a limit of 100 and 90
            // announced, a size of 2^64 - 50 makes the sum 40, yet that size alone is over the
            // limit.
            if (st.size > limit || announced > limit) {
                LOG(ERROR) << "zip_extract refused " << zipname << ": its entries hold more than " << limit << " bytes";
                result = kZipTooLarge;
                break;
            }
        }
        plan.push_back(std::move(entry));
    }
    if (result == 0) {
        result = ExtractPlanned(x, plan, dir, on_entry, arg);
    }
    // Nothing in the archive was changed, so it is dropped rather than closed. The destructor of
    // `x` runs after this and does not use the archive.
    zip_discard(archive);
    return result;
}

}  // namespace FQAPI
