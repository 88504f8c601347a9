// The second family's command server on TCP 8088, as one camera holds it:
// how it misbehaves when a test asks it to (the knobs, part of Knobs), what
// it answers with (data blocks by command code) and what it has seen
// (connections, commands, SET_DATE texts), and its features: the version
// text, the capability documents and a value per feature (second_features.h).
// Kept in the CameraModel, under its lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/second_features.h"
#include "emulator/second_frames.h"

namespace zqemu {

struct SecondChannelKnobs {
    bool listening = true;  // false: no listener, so every connect is refused
    bool silent = false;    // accepts, then never writes a byte (reads and drops)
    // The greeting of an accepted connection; nullopt: none, the commands are
    // served all the same.  A connection while another one is open is
    // greeted "1" (held by another client).
    std::optional<std::string> greeting = std::string("0");
    uint32_t busy_greetings = 0;               // the next N connections are greeted "1" (counts down)
    uint32_t refuse_connections = 0;           // the next N connections are reset as soon as accepted (counts down)
    std::chrono::milliseconds reply_delay{0};  // before every status and data block
    std::map<int, std::string> status_for;     // the status text of a command code; "0" otherwise
    std::set<int> no_reply_for;                // command codes the camera never answers
    size_t split_writes = 0;                   // data blocks go in writes of at most this many bytes (0: one write)
    std::chrono::milliseconds split_pause{0};  // between those writes
    std::set<int> split_only_for;              // only the blocks answering these codes are split (empty: all)
    std::optional<size_t> cut_block_after;     // a data block ends the connection after this many bytes
    bool cut_with_reset = false;               // ... with a reset instead of a close
    // The camera answers its first N commands (counted over all connections
    // from the knob on, see SecondChannelState::commands_seen), then nothing
    // at all: no status, no block, no greeting; it reads and drops.
    std::optional<uint64_t> silent_after;
    // Every answer (greeting, status, block) goes one byte per write, this
    // far apart.
    std::chrono::milliseconds trickle{0};
    // The answer to a command code comes this much later (beside reply_delay).
    std::map<int, std::chrono::milliseconds> late_for;
    // The camera and its connections vanish without a close: nothing is read
    // or written, and a socket filter drops every segment that arrives (SYNs
    // too), so not even the kernel acknowledges.  Cleared, it is back; a
    // connection its keep-alive gave up meanwhile is gone.
    bool vanish = false;
    // After N more commands the connection ends when the next one arrives,
    // unanswered (once: the knob then clears), with a reset when
    // end_with_reset, else a close.
    std::optional<uint64_t> end_after;
    bool end_with_reset = false;
    // A connection the host sends CLOSE on stays the camera's while this is
    // set (it neither reads nor closes its side, and newcomers are greeted
    // "1"): a camera slow to let its old client go.
    bool hold_after_close = false;
};

// What the camera sends for a command code beyond its status.
struct SecondBlock {
    enum class Form {
        kDirect,       // the block at once, no status (version text, documents, calibration)
        kAfterStatus,  // the status, then the block when the host sends NULL (a get)
    };
    Form form = Form::kAfterStatus;
    std::vector<uint8_t> bytes;
};

struct SecondConnectionRecord {
    uint64_t number = 0;  // from 1, in the order accepted
    sockaddr_in from{};
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::string> greeting;  // what it was greeted with; none when refused or silent
    bool refused = false;                 // reset at once
    bool closed_by_host = false;          // the host sent CLOSE
    bool ended = false;
};

struct SecondCommandRecord {
    uint64_t connection = 0;
    int code = 0;
    std::vector<uint8_t> bytes;    // as they came (one or two)
    std::vector<uint8_t> payload;  // what followed a positive status (SET_DATE: 64 bytes)
    std::chrono::steady_clock::time_point received;
};

struct SecondChannelState {
    // The camera's features.  A test edits them to play another camera: a
    // document without an entry, with repeated keys or another order, a
    // value the host must refuse or correct.
    std::string version = DefaultSecondVersion();               // 4001: sent at once, no status
    std::string param_document = DefaultSecondParamDocument();  // 7: 3072 bytes at once (second_features.h)
    std::string func_document = DefaultSecondFuncDocument();    // 8: the same
    // By feature id: a read sends these bytes, a write replaces them.  A read
    // of an id not held sends zeros of the value's size.
    std::map<int, std::vector<uint8_t>> values = DefaultSecondValues();
    std::array<uint8_t, 4> temperature = SecondTemperatureBytes(25000, 12500);  // GET_TEMP: 25.0 and 25.0 degrees
    std::vector<SecondRegion> regions;  // SET_IMAGE_SIZE payloads, in order (the most recent ones)
    SecondFrameState frames;            // new frames, calibration, the colour answer's faults
    SecondFirmwareState firmware;       // images received, the stall and the restart window

    // A test's own answers, before the camera's: by command code.
    std::map<int, SecondBlock> blocks;    // by command code
    std::map<int, size_t> payload_sizes;  // a set: the payload read after a positive status, then a second status
    uint64_t accepted = 0;                // connections accepted so far (refused ones too)
    std::vector<SecondConnectionRecord> connections;  // the most recent ones
    std::vector<SecondCommandRecord> commands;        // the most recent ones
    std::vector<std::string> dates;                   // SET_DATE texts, up to their first zero byte
    uint64_t commands_seen = 0;                       // every command received, on any connection
    uint64_t probes = 0;                              // NULL without a block waiting for it
    uint64_t closes = 0;                              // CLOSE received
    // A test ends the open connections by bumping drop_serial; each one goes
    // with a close, or with a reset when drop_with_reset.
    uint64_t drop_serial = 0;
    bool drop_with_reset = false;

    size_t OpenConnections() const {
        size_t open = 0;
        for (const auto& connection : connections) {
            open += connection.ended ? 0 : 1;
        }
        return open;
    }
    // The sizes as the camera's feature values hold them.
    SecondImageSizes Sizes() const {
        auto value = [this](int id, int fallback) {
            auto found = values.find(id);
            return found == values.end() ? fallback : SecondIntOf(found->second);
        };
        SecondImageSizes sizes;
        sizes.width = value(1021, 640);
        sizes.height = value(1022, 480);
        sizes.amp_channels = value(1031, 1);
        sizes.rgb_width = value(1041, 1280);
        sizes.rgb_height = value(1042, 720);
        sizes.raw_width = value(1512, 640);
        sizes.raw_height = value(1513, 480);
        return sizes;
    }
    size_t CountCommands(int code) const {
        size_t count = 0;
        for (const auto& command : commands) {
            count += command.code == code ? 1 : 0;
        }
        return count;
    }
};

}  // namespace zqemu
