#include "emulator/front_second_tcp.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "emulator/second_features.h"
#include "emulator/second_frames.h"
#include "emulator/wire_second.h"
#include "emulator/wire_second_tcp.h"

namespace zqemu {

namespace {

constexpr int kSliceMs = 20;  // how often a waiting thread looks at its stop flag and the knobs
constexpr std::chrono::seconds kPayloadWait{10};
constexpr size_t kMaxConnectionsKept = 1024;
constexpr size_t kMaxCommandsKept = 4096;
constexpr size_t kMaxDatesKept = 256;
constexpr size_t kMaxRegionsKept = 256;
constexpr int kSecondReturnVersion = 5002;
constexpr int kSecondRestart = 5003;
constexpr uint32_t kMaxFirmwareBytes = 256u << 20;
constexpr std::chrono::seconds kImageProgressWait{30};
constexpr int kSlowReaderBuffer = 16 * 1024;  // SO_RCVBUF of a camera that reads its image slowly

template <typename T>
void PushBounded(std::vector<T>& list, T item, size_t limit) {
    if (list.size() >= limit) {
        list.erase(list.begin());
    }
    list.push_back(std::move(item));
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text.substr(0, 64)) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + (text.size() > 64 ? "\"..." : "\"");
}

// One connection of the command server, served lock-step.
class SecondSession {
public:
    using Ender = TcpSessions::End;

    SecondSession(CameraModel& camera, int fd, uint64_t number, std::string where, const LogSink& log,
                  const std::atomic<bool>& stop, Ender end)
        : camera_(camera),
          fd_(fd),
          number_(number),
          where_(std::move(where)),
          log_(log),
          stop_(stop),
          end_(std::move(end)) {
        camera_.ReadSecondChannel([this](const SecondChannelState& state) { drop_serial_ = state.drop_serial; });
    }

    void Run(const std::optional<std::string>& greeting, bool silent) {
        if (greeting && !Write(*greeting)) {
            return;
        }
        if (silent || (greeting && *greeting == "1")) {
            // Held by another client, or a camera that never speaks: read and
            // drop until the host goes.
            while (ReadMore()) {
                pending_.clear();
            }
            return;
        }
        while (true) {
            int code = 0;
            size_t used = DecodeSecondCommand(pending_.data(), pending_.size(), code);
            if (used == 0) {
                if (!ReadMore()) {
                    return;
                }
                continue;
            }
            std::vector<uint8_t> bytes(pending_.begin(), pending_.begin() + static_cast<long>(used));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
            if (!Handle(code, std::move(bytes))) {
                return;
            }
        }
    }

private:
    void Log(const std::string& line) const {
        if (log_) {
            log_(line);
        }
    }

    // True, the connection ended with a close or a reset, when a test asked
    // for its end.
    bool EndedByTheTest() {
        uint64_t serial = 0;
        bool reset = false;
        camera_.ReadSecondChannel([&](const SecondChannelState& state) {
            serial = state.drop_serial;
            reset = state.drop_with_reset;
        });
        if (serial == drop_serial_) {
            return false;
        }
        Log("second tcp " + where_ + ": connection " + std::to_string(number_) + (reset ? " reset" : " closed") +
            " by the test");
        end_(reset);
        return true;
    }

    // While the camera has vanished: its socket drops every segment that
    // arrives, nothing is read or written.  False when the connection died
    // meanwhile (its keep-alive gave the host up), the front end stops or a
    // test ended it.
    bool HoldWhileVanished() {
        if (!camera_.GetKnobs().second_channel.vanish) {
            return true;
        }
        DropEverySegment(fd_, true);
        Log("second tcp " + where_ + ": connection " + std::to_string(number_) + " vanishes");
        bool alive = true;
        while (alive && camera_.GetKnobs().second_channel.vanish) {
            if (stop_.load() || EndedByTheTest()) {
                return false;
            }
            pollfd waiter{fd_, 0, 0};  // errors and hang-ups only
            alive = poll(&waiter, 1, kSliceMs) == 0 || (waiter.revents & (POLLERR | POLLHUP)) == 0;
        }
        DropEverySegment(fd_, false);
        Log("second tcp " + where_ + ": connection " + std::to_string(number_) + (alive ? " is back" : " gone"));
        return alive;
    }

    // One receive into pending_, waiting in slices; false when the host
    // closed, the front end stops or a test ended the connection.
    bool ReadMore() {
        for (;;) {
            if (stop_.load() || EndedByTheTest() || !HoldWhileVanished()) {
                return false;
            }
            pollfd waiter{fd_, POLLIN, 0};
            int ready = poll(&waiter, 1, kSliceMs);
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (ready <= 0) {
                continue;
            }
            uint8_t buffer[4096];
            ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
            if (got > 0) {
                pending_.insert(pending_.end(), buffer, buffer + got);
                return true;
            }
            if (got == 0 || errno != EINTR) {
                return false;
            }
        }
    }

    // Exactly `size` bytes, from what is pending first; bounded in time.
    bool ReadExactly(size_t size, std::vector<uint8_t>& out) {
        auto deadline = std::chrono::steady_clock::now() + kPayloadWait;
        while (pending_.size() < size) {
            if (std::chrono::steady_clock::now() > deadline || !ReadMore()) {
                return false;
            }
        }
        out.assign(pending_.begin(), pending_.begin() + static_cast<long>(size));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
        return true;
    }

    // Bytes of an answer: at once, or one per write with the trickle's pause
    // between; nothing while the camera has vanished.
    bool Answer(const uint8_t* data, size_t size) {
        if (!HoldWhileVanished()) {
            return false;
        }
        const std::chrono::milliseconds trickle = camera_.GetKnobs().second_channel.trickle;
        if (trickle.count() == 0) {
            return SendAll(fd_, data, size);
        }
        for (size_t i = 0; i < size; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(trickle);
            }
            if (stop_.load() || !SendAll(fd_, data + i, 1)) {
                return false;
            }
        }
        return true;
    }

    bool Write(const std::string& text) { return Answer(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

    // Before an answer: the reply delay, and once the lateness of the
    // command being answered; cut short when the host has gone (its close
    // is read next, so the camera is free for its next connection).
    void Delay(const SecondChannelKnobs& knobs) {
        const auto until = std::chrono::steady_clock::now() + knobs.reply_delay + late_;
        late_ = std::chrono::milliseconds(0);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stop_.load()) {
                return;
            }
            pollfd waiter{fd_, POLLRDHUP, 0};
            if (poll(&waiter, 1, static_cast<int>(std::min<int64_t>(left.count(), kSliceMs))) > 0) {
                return;
            }
        }
    }

    // Each status goes in one write.
    bool Status(const SecondChannelKnobs& knobs, const std::string& text) {
        Delay(knobs);
        return Write(text);
    }

    // A data block, as the knobs split or cut it; false when the connection
    // is to end.
    bool Block(const SecondChannelKnobs& knobs, const std::vector<uint8_t>& bytes) {
        Delay(knobs);
        size_t size = bytes.size();
        bool cut = knobs.cut_block_after && *knobs.cut_block_after < size;
        if (cut) {
            size = *knobs.cut_block_after;
        }
        const bool split = knobs.split_only_for.empty() || knobs.split_only_for.count(answering_) != 0;
        size_t piece = knobs.split_writes == 0 || !split ? size : knobs.split_writes;
        for (size_t offset = 0; offset < size; offset += piece) {
            if (offset > 0 && knobs.split_pause.count() > 0) {
                std::this_thread::sleep_for(knobs.split_pause);
            }
            if (!Answer(bytes.data() + offset, std::min(piece, size - offset))) {
                return false;
            }
        }
        if (cut) {
            Log("second tcp " + where_ + ": block cut after " + std::to_string(size) + " bytes" +
                (knobs.cut_with_reset ? ", reset" : ", closed"));
            end_(knobs.cut_with_reset);
            return false;
        }
        return true;
    }

    // Every command is written down as it arrives, before any answer, so a
    // test sees that the camera is at work on it.
    void Note(SecondCommandRecord record) {
        camera_.EditSecondChannel(
            [&](SecondChannelState& state) { PushBounded(state.commands, std::move(record), kMaxCommandsKept); });
    }
    void NotePayload(const std::vector<uint8_t>& payload) {
        camera_.EditSecondChannel([&](SecondChannelState& state) {
            for (auto it = state.commands.rbegin(); it != state.commands.rend(); ++it) {
                if (it->connection == number_) {
                    it->payload = payload;
                    return;
                }
            }
        });
    }

    // Until the front end stops or a test ends the connection, reading
    // nothing: the host's sends fill the buffers and then block.
    void Stall() {
        while (!stop_.load() && !EndedByTheTest()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        }
    }

    // FIRMWARE after its status: the length (u32 little-endian), a status,
    // the image's bytes, a status for the whole image; then the camera
    // restarts: the connection ends (at once, or once end_later has passed)
    // and nothing listens for a while.
    bool Firmware(const SecondChannelKnobs& knobs) {
        std::vector<uint8_t> length_bytes;
        if (!ReadExactly(4, length_bytes)) {
            return false;
        }
        NotePayload(length_bytes);
        const uint32_t length = static_cast<uint32_t>(SecondIntOf(length_bytes));
        if (length > kMaxFirmwareBytes) {
            return Status(knobs, "image too large");
        }
        std::optional<size_t> stall_after;
        uint64_t read_rate = 0;
        camera_.ReadSecondChannel([&](const SecondChannelState& state) {
            stall_after = state.firmware.stall_after;
            read_rate = state.firmware.read_rate;
        });
        if (read_rate > 0) {
            // A small camera's buffer, set before the host may send.
            const int buffer = kSlowReaderBuffer;
            (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        }
        if (!Status(knobs, "0")) {
            return false;
        }
        std::vector<uint8_t> image;
        image.reserve(length);
        const auto begun = std::chrono::steady_clock::now();
        auto progress = begun;
        while (image.size() < length) {
            if (stall_after && image.size() >= *stall_after) {
                Log("second tcp " + where_ + ": firmware stalls after " + std::to_string(image.size()) + " bytes");
                Stall();
                return false;
            }
            // A slow reader: what it has not read yet waits in the socket
            // buffers, and the host's sends block once they are full.
            size_t allowed = length;
            if (read_rate > 0) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
                allowed = static_cast<size_t>(
                    std::min<uint64_t>(length, read_rate * static_cast<uint64_t>(elapsed.count()) / 1000));
                if (image.size() >= allowed) {
                    if (stop_.load() || EndedByTheTest()) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
                    progress = std::chrono::steady_clock::now();
                    continue;
                }
            }
            if (pending_.empty()) {
                if (std::chrono::steady_clock::now() - progress > kImageProgressWait || !ReadMore()) {
                    return false;
                }
                progress = std::chrono::steady_clock::now();
                continue;
            }
            size_t take = std::min(pending_.size(), allowed - image.size());
            if (stall_after) {
                take = std::min(take, *stall_after - image.size());
            }
            image.insert(image.end(), pending_.begin(), pending_.begin() + static_cast<long>(take));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
        }
        std::string final_status;
        std::chrono::milliseconds restart{0};
        std::chrono::milliseconds flash{0};
        std::chrono::milliseconds end_later{0};
        camera_.EditSecondChannel([&](SecondChannelState& state) {
            PushBounded(state.firmware.images, image, kMaxFirmwareImagesKept);
            final_status = state.firmware.final_status;
            restart = state.firmware.restart;
            flash = state.firmware.flash;
            end_later = state.firmware.end_later;
        });
        Log("second tcp " + where_ + ": firmware image of " + std::to_string(image.size()) + " bytes");
        // The camera writes the image before it answers (so an empty image's
        // answer does not run into the length's).
        std::this_thread::sleep_for(flash);
        if (final_status == "0") {
            // Restarting from the answer on: a host that reconnects at once
            // finds the port closed.
            camera_.EditSecondChannel([&](SecondChannelState& state) {
                state.firmware.restart_until = std::chrono::steady_clock::now() + restart;
                ++state.firmware.restarts;
            });
        }
        if (!Status(knobs, final_status)) {
            return false;
        }
        if (final_status != "0") {
            return true;
        }
        const auto until = std::chrono::steady_clock::now() + end_later;
        while (!stop_.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd waiter{fd_, POLLRDHUP, 0};
            if (left.count() <= 0 ||
                poll(&waiter, 1, static_cast<int>(std::min<int64_t>(left.count(), kSliceMs))) > 0) {
                break;
            }
        }
        Log("second tcp " + where_ + ": restarts");
        end_(false);
        return false;
    }

    bool Handle(int code, std::vector<uint8_t> bytes) {
        answering_ = code;
        SecondCommandRecord record;
        record.connection = number_;
        record.code = code;
        record.bytes = std::move(bytes);
        record.received = std::chrono::steady_clock::now();
        Note(record);
        uint64_t seen = 0;
        camera_.EditSecondChannel([&seen](SecondChannelState& state) { seen = ++state.commands_seen; });
        SecondChannelKnobs knobs = camera_.GetKnobs().second_channel;
        std::optional<bool> end_with_reset;
        if (knobs.end_after) {
            camera_.EditKnobs([&end_with_reset](Knobs& k) {
                auto& left = k.second_channel.end_after;
                if (left && (*left)-- == 0) {
                    end_with_reset = k.second_channel.end_with_reset;
                    left.reset();
                }
            });
        }
        if (end_with_reset) {
            Log("second tcp " + where_ + ": connection " + std::to_string(number_) +
                (*end_with_reset ? " reset" : " closed") + " at command " + std::to_string(seen));
            end_(*end_with_reset);
            return false;
        }
        if (knobs.silent_after && seen > *knobs.silent_after) {
            waiting_block_.reset();
            return true;  // fallen silent: read and dropped
        }
        auto late = knobs.late_for.find(code);
        late_ = late != knobs.late_for.end() ? late->second : std::chrono::milliseconds(0);

        if (code == kSecondNull) {
            if (waiting_block_) {
                std::vector<uint8_t> block = std::move(*waiting_block_);
                waiting_block_.reset();
                return Block(knobs, block);
            }
            camera_.EditSecondChannel([](SecondChannelState& state) { ++state.probes; });
            return true;
        }
        if (code == kSecondClose) {
            camera_.EditSecondChannel([this](SecondChannelState& state) {
                ++state.closes;
                for (auto& connection : state.connections) {
                    if (connection.number == number_) {
                        connection.closed_by_host = true;
                    }
                }
            });
            Log("second tcp " + where_ + ": CLOSE on connection " + std::to_string(number_));
            while (camera_.GetKnobs().second_channel.hold_after_close && !stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
            }
            return false;  // ended once the camera is free again
        }
        waiting_block_.reset();
        if (knobs.no_reply_for.count(code) != 0) {
            return true;
        }

        // 5002 (back to the previous version) and 5003 (restart) get no answer.
        if (code == kSecondReturnVersion || code == kSecondRestart) {
            return true;
        }

        std::optional<SecondBlock> block;
        std::optional<size_t> payload_size;
        std::optional<std::vector<uint8_t>> direct;  // what the camera sends at once for the code, without a status
        std::vector<uint8_t> value;                  // what a read of a feature sends after NULL
        std::optional<SecondImageSizes> sizes;       // an image or record code: the sizes and frames it is made of
        SecondFrameState frames;
        if (code == kSecondNewFrame) {
            camera_.EditSecondChannel([](SecondChannelState& state) { ++state.frames.new_frames; });
        }
        camera_.ReadSecondChannel([&](const SecondChannelState& state) {
            auto found = state.blocks.find(code);
            if (found != state.blocks.end()) {
                block = found->second;
            }
            auto size = state.payload_sizes.find(code);
            if (size != state.payload_sizes.end()) {
                payload_size = size->second;
            }
            if (block) {
                return;
            }
            if (code == kSecondVersion) {
                direct.emplace(state.version.begin(), state.version.end());
            } else if (code == kSecondParamCapability) {
                direct = SecondDocumentBytes(state.param_document);
            } else if (code == kSecondFuncCapability) {
                direct = SecondDocumentBytes(state.func_document);
            } else if (code == kSecondGetTemp) {
                direct.emplace(state.temperature.begin(), state.temperature.end());
            } else if (code >= kSecondColour && code <= kSecondColourInfo) {
                sizes = state.Sizes();
                frames = state.frames;
            } else if (auto id = SecondReadFeature(code)) {
                auto stored = state.values.find(*id);
                value = stored != state.values.end() ? stored->second : std::vector<uint8_t>(SecondValueSize(*id), 0);
            }
        });
        if (block && block->form == SecondBlock::Form::kDirect) {
            return Block(knobs, block->bytes);
        }
        if (direct) {
            return Block(knobs, *direct);
        }
        std::optional<std::vector<uint8_t>> image;  // an image or record after the status
        std::optional<std::string> refusal;         // the camera cannot make the image of its sizes
        if (sizes) {
            SecondFrameAnswer answer = AnswerSecondFrame(code, *sizes, frames);
            if (answer.handled) {
                camera_.EditSecondChannel([code](SecondChannelState& state) { ++state.frames.served[code]; });
            }
            if (answer.direct) {
                if (!Block(knobs, *answer.direct)) {
                    return false;
                }
                if (answer.after_status) {
                    waiting_block_ = std::move(answer.after_status);
                }
                return true;
            }
            image = std::move(answer.after_status);
            refusal = std::move(answer.refusal);
        }
        auto status_text = knobs.status_for.find(code);
        std::string status = status_text != knobs.status_for.end() ? status_text->second : refusal.value_or("0");
        if (!Status(knobs, status)) {
            return false;
        }
        if (status != "0") {
            return true;
        }
        if (code == kSecondSetDate || payload_size) {
            size_t size = code == kSecondSetDate ? kSecondDatePayloadSize : *payload_size;
            std::vector<uint8_t> payload;
            if (!ReadExactly(size, payload)) {
                return false;
            }
            NotePayload(payload);
            if (code == kSecondSetDate) {
                std::string text = SecondDateText(payload.data(), payload.size());
                camera_.EditSecondChannel(
                    [&](SecondChannelState& state) { PushBounded(state.dates, text, kMaxDatesKept); });
                Log("second tcp " + where_ + ": SET_DATE " + Quoted(text));
                return true;  // no reply follows the date
            }
            return Status(knobs, "0");
        }
        if (code == kSecondFirmware) {
            return Firmware(knobs);
        }
        if (code == kSecondSetImageSize) {
            std::vector<uint8_t> payload;
            if (!ReadExactly(kSecondRegionSize, payload)) {
                return false;
            }
            NotePayload(payload);
            const SecondRegion region = DecodeSecondRegion(payload.data());
            camera_.EditSecondChannel([&](SecondChannelState& state) {
                PushBounded(state.regions, region, kMaxRegionsKept);
                // The image follows the region.
                state.values[1023] = SecondInt(region.x0);
                state.values[1024] = SecondInt(region.y0);
                // A far corner 2^31 or more pixels on names no width.
                const int64_t width = int64_t{region.x1} - region.x0;
                const int64_t height = int64_t{region.y1} - region.y0;
                if (width > 0 && width <= INT32_MAX) {
                    state.values[1021] = SecondInt(static_cast<int32_t>(width));
                }
                if (height > 0 && height <= INT32_MAX) {
                    state.values[1022] = SecondInt(static_cast<int32_t>(height));
                }
            });
            Log("second tcp " + where_ + ": SET_IMAGE_SIZE " + std::to_string(region.x0) + " " +
                std::to_string(region.y0) + " " + std::to_string(region.x1) + " " + std::to_string(region.y1));
            return Status(knobs, "0");
        }
        if (auto id = SecondWrittenFeature(code)) {
            std::vector<uint8_t> payload;
            if (!ReadExactly(SecondValueSize(*id), payload)) {
                return false;
            }
            NotePayload(payload);
            camera_.EditSecondChannel([&](SecondChannelState& state) { state.values[*id] = payload; });
            return Status(knobs, "0");
        }
        if (block) {
            waiting_block_ = block->bytes;
        } else if (image) {
            waiting_block_ = std::move(image);
        } else if (!value.empty()) {
            waiting_block_ = value;
        }
        return true;
    }

    CameraModel& camera_;
    int fd_;
    uint64_t number_;
    std::string where_;
    const LogSink& log_;
    const std::atomic<bool>& stop_;
    Ender end_;
    uint64_t drop_serial_ = 0;
    std::vector<uint8_t> pending_;
    std::optional<std::vector<uint8_t>> waiting_block_;  // a get's block, sent at the next NULL
    std::chrono::milliseconds late_{0};                  // added to the next answer's delay
    int answering_ = 0;                                  // the code of the command being answered
};

}  // namespace

FrontSecondTcp::FrontSecondTcp(std::vector<CameraModel*> cameras, LogSink log)
    : cameras_(std::move(cameras)), log_(std::move(log)) {}

FrontSecondTcp::~FrontSecondTcp() { Stop(); }

void FrontSecondTcp::Log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

void FrontSecondTcp::Start() {
    sessions_.Open();
    stop_.store(false);
    listeners_.clear();
    listeners_.resize(cameras_.size());
    // Bound here, so a taken address fails Start.
    for (size_t i = 0; i < cameras_.size(); ++i) {
        if (cameras_[i]->GetKnobs().second_channel.listening) {
            listeners_[i].ip = cameras_[i]->Ip();
            listeners_[i].fd = ListenTcp(listeners_[i].ip, kSecondPort);
        }
    }
    listen_thread_ = std::thread([this] { ListenLoop(); });
}

void FrontSecondTcp::Stop() {
    stop_.store(true);
    if (listen_thread_.joinable()) {
        listen_thread_.join();
    }
    listeners_.clear();
    sessions_.Stop();
}

void FrontSecondTcp::OnAddressChanged(CameraModel&, uint32_t, uint32_t) {
    // The listening thread follows each camera's address on its own.
}

void FrontSecondTcp::FollowCamera(size_t i) {
    Listener& listener = listeners_[i];
    bool restarting = false;
    cameras_[i]->ReadSecondChannel([&restarting](const SecondChannelState& state) {
        restarting = std::chrono::steady_clock::now() < state.firmware.restart_until;
    });
    bool wanted = cameras_[i]->GetKnobs().second_channel.listening && !restarting;
    uint32_t ip = cameras_[i]->Ip();
    if (listener.fd.Valid() && (!wanted || listener.ip != ip)) {
        listener.fd.Reset();
        Log("second tcp " + FormatIpv4(listener.ip) + ":8088: stops listening");
    }
    if (wanted && !listener.fd.Valid()) {
        try {
            listener.fd = ListenTcp(ip, kSecondPort);
            listener.ip = ip;
            listener.vanished = false;
            Log("second tcp " + FormatIpv4(ip) + ":8088: listens");
        } catch (const std::exception& error) {
            Log(std::string("second tcp: ") + error.what());
        }
    }
    const bool vanish = cameras_[i]->GetKnobs().second_channel.vanish;
    if (listener.fd.Valid() && vanish != listener.vanished) {
        DropEverySegment(listener.fd.Get(), vanish);
        listener.vanished = vanish;
        Log("second tcp " + FormatIpv4(listener.ip) + ":8088: " + (vanish ? "vanishes" : "is back"));
    }
}

void FrontSecondTcp::ListenLoop() {
    while (!stop_.load()) {
        std::vector<pollfd> waiters;
        std::vector<size_t> owners;
        for (size_t i = 0; i < cameras_.size(); ++i) {
            FollowCamera(i);
            if (listeners_[i].fd.Valid()) {
                waiters.push_back({listeners_[i].fd.Get(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        int ready = poll(waiters.data(), waiters.size(), kSliceMs);
        if (ready <= 0) {
            continue;
        }
        for (size_t k = 0; k < waiters.size(); ++k) {
            if ((waiters[k].revents & POLLIN) != 0) {
                Accept(owners[k]);
            }
        }
    }
}

void FrontSecondTcp::Accept(size_t i) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    UniqueFd fd(accept4(listeners_[i].fd.Get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    if (!fd.Valid()) {
        return;
    }
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The camera gives up a host that stopped answering within a few
    // seconds, so a host that vanished finds it free again.
    const int idle = 1;
    const int count = 3;
    setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    CameraModel& model = *cameras_[i];
    SecondChannelKnobs knobs = model.GetKnobs().second_channel;
    std::string where = FormatIpv4(listeners_[i].ip) + ":8088";

    // Not listening or restarting: a connection that came before the
    // listener closed finds no one, as if refused; the camera never took it.
    bool closed_port = !knobs.listening;
    model.ReadSecondChannel([&closed_port](const SecondChannelState& state) {
        closed_port = closed_port || std::chrono::steady_clock::now() < state.firmware.restart_until;
    });
    if (closed_port) {
        Log("second tcp " + FormatIpv4(listeners_[i].ip) + ":8088: not listening, reset " + FormatEndpoint(from));
        ResetOnClose(fd.Get());
        fd.Reset();
        // Counted after the reset, so whoever waits on it tries again after it.
        model.Count([](Counters& c) { ++c.second_closed_port; });
        return;
    }
    uint64_t number = 0;
    bool refused = false;
    // Held by another client while the camera's record shows a connection
    // open: what a test sees is what the camera goes by.
    bool busy = false;
    model.ReadSecondChannel([&](const SecondChannelState& state) { busy = state.OpenConnections() > 0; });
    model.EditKnobs([&](Knobs& k) {
        if (k.second_channel.refuse_connections > 0) {
            --k.second_channel.refuse_connections;
            refused = true;
        } else if (!busy && k.second_channel.busy_greetings > 0) {
            --k.second_channel.busy_greetings;
            busy = true;
        }
    });
    bool silent = knobs.silent;
    model.ReadSecondChannel([&](const SecondChannelState& state) {
        silent = silent || (knobs.silent_after && state.commands_seen >= *knobs.silent_after);
    });
    std::optional<std::string> greeting;
    if (!refused && !silent) {
        greeting = busy ? std::optional<std::string>("1") : knobs.greeting;
    }
    model.EditSecondChannel([&](SecondChannelState& state) {
        number = ++state.accepted;
        SecondConnectionRecord record;
        record.number = number;
        record.from = from;
        record.accepted = std::chrono::steady_clock::now();
        record.greeting = greeting;
        record.refused = refused;
        record.ended = refused;
        PushBounded(state.connections, std::move(record), kMaxConnectionsKept);
    });
    auto mark = [&model, number](bool refused_now) {
        model.EditSecondChannel([number, refused_now](SecondChannelState& state) {
            for (auto& connection : state.connections) {
                if (connection.number == number) {
                    connection.ended = true;
                    connection.refused = connection.refused || refused_now;
                    if (refused_now) {
                        connection.greeting.reset();
                    }
                }
            }
        });
    };
    const std::string line =
        "second tcp " + where + ": connection " + std::to_string(number) + " from " + FormatEndpoint(from);
    if (refused) {
        Log(line + " reset at once");
        ResetOnClose(fd.Get());
        return;  // closed with the UniqueFd
    }
    Log(line + (greeting ? ", greeted " + Quoted(*greeting) : ", no greeting"));
    const bool started = sessions_.Start(std::move(fd), [this, &model, number, where, greeting, silent, mark](
                                                            int session_fd, const TcpSessions::End& end) {
        SecondSession(model, session_fd, number, where, log_, stop_, end).Run(greeting, silent);
        // Free before the host can see the close: an open that follows it is
        // not told the camera is held.
        mark(false);
        end(false);
    });
    if (!started) {
        Log(line + " refused, too many at once");
        mark(true);
    }
}

}  // namespace zqemu
