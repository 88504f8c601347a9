/*
 * Turns raw file bytes into checked values for the speckle set-up. ReadWholeFile fetches the bytes
 * under a size cap, while ParseSpeckleConfig and ParsePgm work purely in memory on what they are
 * handed. The JSON side passes its members through ReadNumber; the PGM side walks one shared byte
 * offset through the header with NextToken and turns the words into numbers with ParseCount.
 * Failures come back as ZQ_DP_E_ARGUMENT with a text in `error`, and the outputs are meant to be
 * used after ZQ_DP_OK, since a failing call may have filled them in part.
 */
#include "dataprocess/src/pattern_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "api/common/file_fd.h"
#include "dataprocess/include/zq_data_process.h"
#include "dataprocess/src/camera_model.h"

namespace zqdp {

namespace {

using Json = nlohmann::json;

// A member read with its range; a missing one keeps `value` unless required.
bool ReadNumber(const Json& document, const char* name, bool required, double low, double high, bool whole,
                double* value, std::string* error) {
    auto found = document.find(name);
    if (found == document.end()) {
        if (required) {
            *error = std::string("\"") + name + "\" is missing";
        }
        return !required;
    }
    // A member that is present must be a number even when it is optional: null, true or "11" in
    // quotes is refused rather than replaced by the default.
    if (!found->is_number()) {
        *error = std::string("\"") + name + "\" is not a number";
        return false;
    }
    const double read = found->get<double>();
    // `whole` tests the value and not how it was written, so 640.0 passes and 640.5 does not. The
    // callers' later casts to int are exact because of it.
    if (!std::isfinite(read) || read < low || read > high || (whole && read != std::floor(read))) {
        *error = std::string("\"") + name + "\" is out of range";
        return false;
    }
    *value = read;
    return true;
}

// The next header token of a PGM: blanks and "#" comments skipped.
bool NextToken(const std::vector<uint8_t>& bytes, size_t* at, std::string* token) {
    token->clear();
    // Blanks and comments may alternate in any mix. The newline that ends a comment is left in
    // place and taken as a blank on the next pass.
    while (*at < bytes.size()) {
        const char c = static_cast<char>(bytes[*at]);
        if (c == '#') {
            while (*at < bytes.size() && bytes[*at] != '\n') {
                ++*at;
            }
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++*at;
        } else {
            break;
        }
    }
    // The token stops in front of its delimiter, and ParsePgm relies on `at` still standing there
    // after the maxval. A longer run is cut at 16 characters, which no caller accepts: it is
    // neither "P5" nor within ParseCount's nine digits.
    while (*at < bytes.size() && token->size() < 16) {
        const char c = static_cast<char>(bytes[*at]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#') {
            break;
        }
        token->push_back(c);
        ++*at;
    }
    return !token->empty();
}

bool ParseCount(const std::string& token, long low, long high, long* value) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow. Leading zeros count towards the nine.
    if (token.empty() || token.size() > 9) {
        return false;
    }
    long read = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        read = read * 10 + (c - '0');
    }
    if (read < low || read > high) {
        return false;
    }
    *value = read;
    return true;
}

}  // namespace

int ParseSpeckleConfig(const std::string& text, SpeckleConfig* config, std::string* error) {
    // With exceptions switched off in the last argument, malformed text yields a discarded value,
    // tested next, instead of a throw.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        *error = "the speckle configuration is not a JSON object";
        return ZQ_DP_E_ARGUMENT;
    }
    double width = 0.0;
    double height = 0.0;
    double focal = 0.0;
    // Seeded from the caller's configuration, so an absent optional member keeps the value already
    // there (11 and 10 in a fresh SpeckleConfig).
    double block = config->block_size;
    double texture = config->texture_threshold;
    // The chain stops at the first failure, so `error` names the first bad member. Baseline and
    // reference distance go straight into `config`, the others through locals until the
    // cross-checks below have passed.
    const bool ok =
        ReadNumber(document, "width", true, 1, kMaxImageSide, true, &width, error) &&
        ReadNumber(document, "height", true, 1, kMaxImageSide, true, &height, error) &&
        ReadNumber(document, "focal_length", false, 1e-3, 1e5, false, &focal, error) &&
        ReadNumber(document, "baseline", true, 1e-3, 1e4, false, &config->baseline, error) &&
        ReadNumber(document, "reference_distance", true, 1.0, 1e5, false, &config->reference_distance, error) &&
        ReadNumber(document, "block_size", false, 5, 51, true, &block, error) &&
        ReadNumber(document, "texture_threshold", false, 0, 10000, true, &texture, error);
    if (!ok) {
        *error = "speckle configuration: " + *error;
        return ZQ_DP_E_ARGUMENT;
    }
    // An odd block has a centre pixel with block_size / 2 columns on either side, 5 for a block of
    // 11.
    if (static_cast<int>(block) % 2 == 0) {
        *error = "speckle configuration: \"block_size\" is not odd";
        return ZQ_DP_E_ARGUMENT;
    }
    if (!SizeFits(static_cast<int>(width), static_cast<int>(height))) {
        *error = "speckle configuration: the image is too large";
        return ZQ_DP_E_ARGUMENT;
    }
    // The matcher slides the block over the image, so it must be smaller
    // than the image both ways.
    if (width <= block || height <= block) {
        *error = "speckle configuration: the image is not larger than a block";
        return ZQ_DP_E_ARGUMENT;
    }
    config->width = static_cast<int>(width);
    config->height = static_cast<int>(height);
    // Still 0 when the member was absent. A given value is at least 1e-3, so 0 cannot be mistaken
    // for one.
    config->focal_length = focal;
    config->block_size = static_cast<int>(block);
    config->texture_threshold = static_cast<int>(texture);
    return ZQ_DP_OK;
}

int ParsePgm(const std::vector<uint8_t>& bytes, cv::Mat* image, std::string* error) {
    size_t at = 0;
    std::string token;
    long width = 0;
    long height = 0;
    long maxval = 0;
    if (!NextToken(bytes, &at, &token) || token != "P5") {
        *error = "the reference image is not a binary PGM";
        return ZQ_DP_E_ARGUMENT;
    }
    // The header order is width, height, maxval. SizeFits comes last because it needs both sides
    // parsed and range-checked.
    if (!NextToken(bytes, &at, &token) || !ParseCount(token, 1, kMaxImageSide, &width) ||
        !NextToken(bytes, &at, &token) || !ParseCount(token, 1, kMaxImageSide, &height) ||
        !NextToken(bytes, &at, &token) || !ParseCount(token, 1, 65535, &maxval) ||
        !SizeFits(static_cast<int>(width), static_cast<int>(height))) {
        *error = "the reference image's header is malformed or too large";
        return ZQ_DP_E_ARGUMENT;
    }
    // One blank ends the header; the samples follow.  A comment right after
    // the maxval belongs to the header, and the line end that closes it is
    // that blank.
    if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') {
            ++at;
        }
    }
    // Exactly one byte is skipped: a first sample may itself have the value of a blank, and
    // skipping more would shift the image. If the header ended the file, `at` is now one past the
    // size, which the check below catches before its subtraction could wrap.
    ++at;
    const size_t sample = maxval < 256 ? 1 : 2;
    const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height) * sample;
    if (at > bytes.size() || bytes.size() - at < needed) {
        *error = "the reference image is cut short";
        return ZQ_DP_E_ARGUMENT;
    }
    const uint8_t* data = bytes.data() + at;
    if (sample == 1) {
        // The temporary Mat only borrows `bytes`; copyTo gives `image` its own pixels, so it
        // outlives the buffer. The const_cast serves the constructor's signature, and nothing is
        // written through it.
        cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, const_cast<uint8_t*>(data)).copyTo(*image);
        return ZQ_DP_OK;
    }
    image->create(static_cast<int>(height), static_cast<int>(width), CV_16UC1);
    for (int v = 0; v < image->rows; ++v) {
        uint16_t* row = image->ptr<uint16_t>(v);
        for (int u = 0; u < image->cols; ++u) {
            const size_t i = (static_cast<size_t>(v) * image->cols + u) * 2;
            // High byte first: 0x01 then 0x2C gives 300, whatever the byte order of the machine.
            row[u] = static_cast<uint16_t>((data[i] << 8) | data[i + 1]);
        }
    }
    return ZQ_DP_OK;
}

int ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>* bytes, std::string* error) {
    bytes->clear();
    // Opened without waiting for a writer, and read only when it is a
    // regular file: a pipe or a device at the path would hold the set-up.
    const FQAPI::Fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        *error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return ZQ_DP_E_ARGUMENT;
    }
    // Asked of the open descriptor and not of the path, so the file that was checked is the one
    // that is read.
    if (!FQAPI::IsRegularFile(file.get())) {
        *error = std::string("cannot read ") + path + ": not a regular file";
        return ZQ_DP_E_ARGUMENT;
    }
    uint8_t chunk[16384];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        // A signal interrupted the read before it delivered data; trying again loses nothing.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = std::string("cannot read ") + path + ": " + std::strerror(errno);
            return ZQ_DP_E_ARGUMENT;
        }
        if (got == 0) {
            // End of file is the one successful way out. An empty file also ends here with no
            // bytes, and both parsers then refuse it.
            return ZQ_DP_OK;
        }
        // The size never passes `limit`, so the subtraction cannot wrap. A file of exactly `limit`
        // bytes is accepted.
        if (static_cast<size_t>(got) > limit - bytes->size()) {
            *error = std::string(path) + " is larger than expected";
            return ZQ_DP_E_ARGUMENT;
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
}

}  // namespace zqdp
