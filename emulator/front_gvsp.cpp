/*
 * Plays the camera's side of a GVSP stream: a sender thread turns each frame set into a list of
 * UDP datagrams, works the configured faults into it and sends it at a paced rate. Run waits for
 * its time or a trigger, copies the configuration under mutex_, has BuildFrameSet lay out the
 * datagrams and hands them to SendPaced. Callers reach the thread only through mutex_ and
 * changed_, so a new setting takes hold with a later frame set. The datagram list and its buffers
 * belong to the sender thread and need no lock.
 */
#include "emulator/front_gvsp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zqemu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeadRoom = 64;  // the largest header and body a datagram's head holds
// With the height below, one column more than 8192 x 8192: 67,117,056 pixels instead of
// 67,108,864.
constexpr uint32_t kAbsurdWidth = 8193;
constexpr uint32_t kAbsurdHeight = 8192;
constexpr uint64_t kAbsurdBytes = uint64_t{1} << 40;
// 16 below 2^32, so a 32-bit sum that adds 16 or more to it wraps.
constexpr uint32_t kAbsurdAlgorithmBytes = 0xFFFFFFF0u;
constexpr size_t kMaxHeldTrailers = 8;
// 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr size_t kLongestUdpPayload = 65507;  // what one IPv4 datagram holds
constexpr uint8_t kNoFormat = 0;              // none of GVSP's packet formats

bool IsColour(GvspKind kind) {
    return kind == GvspKind::kColour || kind == GvspKind::kJpeg || kind == GvspKind::kEncoded;
}

// Frame set numbers start at 1. A period of 0 or 1 hits each one; a period of 3 hits 3, 6, 9 and
// so on.
bool Faulted(const GvspFaults& faults, GvspKind kind, uint64_t number) {
    if (faults.only_kind && *faults.only_kind != kind) {
        return false;
    }
    return faults.period <= 1 || number % faults.period == 0;
}

uint16_t PayloadTypeOf(const GvspStreamConfig& c, GvspKind kind) {
    switch (kind) {
        case GvspKind::kColour:
            return c.colour_payload_type;
        case GvspKind::kJpeg:
            return c.jpeg_payload_type;
        case GvspKind::kEncoded:
            return c.encoded_payload_type;
        case GvspKind::kAlgorithm:
            return c.algorithm_payload_type;
        default:
            return 1;
    }
}

// The scene `kind` shows instead of its pattern, when one of the frame's size is set.
const std::vector<uint16_t>* SceneImage(const GvspStreamConfig& c, GvspKind kind) {
    // The pointer belongs to the configuration and lasts no longer than it does. An image of
    // another size is passed over, so the kind falls back to its pattern rather than reading past
    // the samples.
    const std::vector<uint16_t>* image = kind == GvspKind::kDepth       ? c.depth_image.get()
                                         : kind == GvspKind::kAmplitude ? c.amplitude_image.get()
                                                                        : nullptr;
    return image != nullptr && image->size() == size_t{c.width} * c.height ? image : nullptr;
}

// The zero bytes behind an over-long datagram.
const uint8_t* Filler() {
    // Shared by the oversized datagrams, whose tails point here without a copy; 65536 bytes cover
    // kLongestUdpPayload.
    static const std::vector<uint8_t> zeros(65536, 0);
    return zeros.data();
}

}  // namespace

// The bytes of a generated pattern; clips and scenes bring their own size. The widening to size_t
// comes before the multiplication, so large dimensions do not overflow a narrower type.
size_t GvspFrameBytes(const GvspStreamConfig& c, GvspKind kind) {
    const size_t pixels = size_t{c.width} * c.height;
    switch (kind) {
        case GvspKind::kDepth:
        case GvspKind::kAmplitude:
            return MonoImageBytes(c.depth_pixel_format, pixels);
        case GvspKind::kDtof:
            return pixels * 2;
        case GvspKind::kRaw:
            return MonoImageBytes(c.raw_pixel_format, pixels);
        case GvspKind::kColour:
            return size_t{c.colour_width} * c.colour_height * 2;
        case GvspKind::kJpeg:
            return c.jpeg_bytes;
        case GvspKind::kEncoded:
            return c.encoded_bytes;
        case GvspKind::kAlgorithm:
            return c.algorithm_bytes;
    }
    return 0;
}

// The result indexes both config.channels and to_, so a new channel number needs room in both.
int GvspChannelOf(const GvspStreamConfig& c, GvspKind kind) {
    if (c.single_channel) {
        return 0;
    }
    switch (kind) {
        case GvspKind::kAmplitude:
        case GvspKind::kRaw:
            return 0;
        case GvspKind::kDepth:
            return 1;
        case GvspKind::kColour:
        case GvspKind::kJpeg:
        case GvspKind::kEncoded:
            return 2;
        case GvspKind::kAlgorithm:
            return 3;
        case GvspKind::kDtof:
            return 4;
    }
    return 0;
}

FrontGvsp::FrontGvsp(GvspStreamConfig config, LogSink log) : log_(std::move(log)), config_(std::move(config)) {}

FrontGvsp::~FrontGvsp() { Stop(); }

// Also serves as a restart: the old thread is joined first, then counters and frame numbers begin
// again. stop_ has to be false before the thread exists, or Run would return at once, and
// triggers_ goes to 0 to match Run's own count.
void FrontGvsp::Start() {
    Stop();
    uint32_t ip = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ip = config_.camera_ip;
        stop_ = false;
        triggers_ = 0;
        counters_ = GvspCounters{};
    }
    UniqueFd fd = BindUdp(ip, kGvspPort, false, false);
    // The sender blocks when its buffer is full rather than losing datagrams
    // itself; a host too slow to read them loses them in its own buffer.
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    // Asks for 8 MiB; the kernel may grant less, and sends then block sooner.
    const int buffer = 8 << 20;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // Set before the thread is created, since SendPaced reads fd_ without the lock.
    fd_ = std::move(fd);
    thread_ = std::thread([this] { Run(); });
    if (log_) {
        log_("gvsp " + FormatIpv4(ip) + ":" + std::to_string(kGvspPort) + " streaming");
    }
}

// The flag changes under the mutex so that a thread about to sleep cannot miss it. The join comes
// before the descriptor is closed, as the sender may still be using it. A repeated call finds no
// thread to join; a call from the sender thread itself would be a self-join.
void FrontGvsp::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    fd_.Reset();
}

void FrontGvsp::OnAddressChanged(CameraModel&, uint32_t old_ip, uint32_t new_ip) {
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The change concerns another camera, or has been taken already.
        if (config_.camera_ip != old_ip) {
            return;
        }
        config_.camera_ip = new_ip;
        // Decided under the lock but acted on after it, because Start locks mutex_ itself. A
        // stopped stream just keeps the new address for its next Start.
        restart = thread_.joinable() && !stop_;
    }
    if (restart) {
        try {
            Start();
        } catch (const std::exception& error) {
            if (log_) {
                log_(std::string("gvsp stays silent: ") + error.what());
            }
        }
    }
}

void FrontGvsp::SetConfig(const GvspStreamConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t ip = config_.camera_ip;
    config_ = config;
    config_.camera_ip = ip;  // the bound address changes only through Start
    // Wakes a sender waiting for a trigger, in case the new configuration no longer asks for one.
    changed_.notify_all();
}

GvspStreamConfig FrontGvsp::Config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// No wake-up is needed: Run picks the faults up with its next copy of the configuration. They are
// part of it, so a later SetConfig replaces them.
void FrontGvsp::SetFaults(const GvspFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.faults = faults;
}

void FrontGvsp::Trigger() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count, not a flag, so three quick triggers give three frame sets even when the sender
        // is busy with the first.
        ++triggers_;
    }
    changed_.notify_all();
}

GvspCounters FrontGvsp::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

// False when the time runs out first. The count covers silent frame sets too and goes back to 0 at
// Start.
bool FrontGvsp::WaitForFrameSets(uint64_t frame_sets, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return counters_.frame_sets >= frame_sets; });
}

// ---- the sender thread ---------------------------------------------------------

void FrontGvsp::Run() {
    held_trailers_.clear();  // the sender thread's own, like the frame buffers
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    uint64_t number = 0;
    uint64_t triggered = 0;
    for (;;) {
        GvspStreamConfig config;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (config_.trigger) {
                changed_.wait(lock, [&] { return stop_ || triggers_ > triggered || !config_.trigger; });
                // A wake-up because trigger mode was switched off uses up no trigger; the frame
                // set goes out at once.
                if (config_.trigger && triggers_ > triggered) {
                    ++triggered;
                }
            } else {
                changed_.wait_until(lock, next, [&] { return stop_; });
                // Triggers that arrive while the stream runs freely are discarded, so switching to
                // trigger mode later does not release a backlog.
                triggered = triggers_;
            }
            if (stop_) {
                return;
            }
            // One copy serves the whole frame set, so a setter called meanwhile cannot change
            // sizes or channels between building and sending.
            config = config_;
        }
        // Once the limit is reached the thread only waits to be stopped; a configuration set
        // afterwards does not wake the stream again.
        if (config.max_frames != 0 && number >= config.max_frames) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_; });
            return;
        }
        const double fps = config.fps > 0 ? config.fps : 1;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
        next += period;
        const Clock::time_point now = Clock::now();
        // At 10 fps, if next comes to 1.1 s while the clock reads 1.5 s, it is more than 100 ms
        // behind and moves to 1.5 s. A smaller lag is kept and made up.
        if (next < now - period) {
            next = now;  // fell behind: go on from here, no burst to catch up
        }
        // Silent frame sets use up a number as well, so a receiver sees a gap in the block ids
        // after a silence.
        ++number;
        bool sent = true;
        if (!config.faults.silence) {
            BuildFrameSet(config, number, now - start);
            size_t bytes = 0;
            for (const Datagram& d : datagrams_) {
                bytes += d.head_size + d.tail_size;
            }
            // Without a set rate the frame set is spread over half its period: 1,000,000 bytes at
            // 10 fps go at 20,000,000 bytes per second, in about 50 of the 100 ms. An empty list
            // gives a rate of 0, which SendPaced never divides by.
            const double rate =
                config.rate_bytes_per_second > 0 ? config.rate_bytes_per_second : static_cast<double>(bytes) * fps * 2;
            sent = SendPaced(config, rate);
        }
        if (!sent) {
            return;  // stopped while sending: this frame set does not count
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.frame_sets;
        }
        changed_.notify_all();
    }
}

// Each head takes a slot of kHeadRoom bytes whatever its size, so more can be written than is sent
// and size may be set later. heads_ can move when it grows: the returned pointer holds only until
// the next call, and datagrams keep an offset instead.
uint8_t* FrontGvsp::NewHead(size_t size, int channel) {
    Datagram d;
    d.head = heads_.size();
    d.head_size = size;
    d.channel = channel;
    heads_.resize(heads_.size() + kHeadRoom);
    datagrams_.push_back(d);
    return heads_.data() + d.head;
}

// Belongs to the datagram added last. The bytes are not copied and must stay in place until
// SendPaced is done.
void FrontGvsp::AddTail(const uint8_t* tail, size_t size) {
    datagrams_.back().tail = tail;
    datagrams_.back().tail_size = size;
}

void FrontGvsp::BuildFrameSet(const GvspStreamConfig& config, uint64_t number, std::chrono::nanoseconds since_start) {
    heads_.clear();
    datagrams_.clear();
    late_trailers_.clear();
    // One buffer per kind, because payload tails point into it until the whole frame set has been
    // sent.
    frames_.resize(config.kinds.size());
    const uint64_t ns = static_cast<uint64_t>(since_start.count());
    for (size_t i = 0; i < config.kinds.size(); ++i) {
        // 2,500,000,000 ns since the start become 2 s and 500,000,000 ns.
        BuildKind(config, config.kinds[i], number, static_cast<uint32_t>(ns / 1000000000u),
                  static_cast<uint32_t>(ns % 1000000000u), i);
    }
    // Runs after the last kind, since the datagram a late trailer must follow may belong to
    // another kind on the same channel.
    DelayTrailers();
    for (size_t i = 0; i < to_.size(); ++i) {
        to_[i] = MakeSockaddr(config.channels[i].ip, config.channels[i].port);
    }
}

void FrontGvsp::BuildKind(const GvspStreamConfig& config, GvspKind kind, uint64_t number, uint32_t seconds,
                          uint32_t nanoseconds, size_t buffer) {
    const int channel = GvspChannelOf(config, kind);
    const GvspChannel& where = config.channels[static_cast<size_t>(channel)];
    // Port 0 turns a channel off. The size test also keeps the unsigned subtraction below from
    // wrapping.
    if (where.port == 0 || where.packet_size <= kIpUdpHeaderSize) {
        return;
    }
    const bool ext = config.extended_ids;
    const size_t header = GvspHeaderSize(ext);
    const size_t usable = where.packet_size - kIpUdpHeaderSize;
    const bool encoded = kind == GvspKind::kEncoded;
    const size_t prefix = encoded ? kGvspEncodedPrefixSize : 0;
    if (usable <= header + prefix || usable <= header + kImageLeaderBodySize) {
        return;  // not even a leader fits
    }
    // At least 1 after the check above; with 0 the payload loop would never advance.
    const size_t per_packet = usable - header - prefix;
    const GvspFaults& f = config.faults;
    const bool faulted = Faulted(f, kind, number);
    const uint16_t payload_type = PayloadTypeOf(config, kind);
    uint32_t frame_number = static_cast<uint32_t>(number);
    if (f.skew_kind && *f.skew_kind == kind && faulted) {
        // Signed arithmetic allows a negative skew: number 10 with skew -2 gives 8. Packet headers
        // keep 10, so the kinds of one set disagree only in what leader and pattern say.
        frame_number = static_cast<uint32_t>(static_cast<int64_t>(number) + f.skew);
    }

    std::vector<uint8_t>& bytes = frames_[buffer];
    const ColourClip* clip = kind == GvspKind::kJpeg      ? config.jpeg_clip.get()
                             : kind == GvspKind::kEncoded ? config.encoded_clip.get()
                                                          : nullptr;
    if (clip != nullptr && !clip->frames.empty()) {
        // Clips repeat: with three pictures, frame sets 1, 2, 3 and 4 show pictures 0, 1, 2 and 0.
        const auto& picture = clip->frames[static_cast<size_t>((number - 1) % clip->frames.size())];
        bytes.assign(picture.begin(), picture.end());
    } else if (const std::vector<uint16_t>* scene = SceneImage(config, kind)) {
        bytes.resize(MonoImageBytes(config.depth_pixel_format, scene->size()));
        WriteMonoSamples(config.depth_pixel_format, scene->data(), scene->size(), bytes.data());
    } else {
        bytes.resize(GvspFrameBytes(config, kind));
        FillGvspPattern(kind, frame_number, bytes.data(), bytes.size());
    }

    // Leader.
    const size_t leader_at = datagrams_.size();
    size_t body = 0;
    // The size stays 0 until the body's length is known. It is filled in through datagrams_.back()
    // below, so no other datagram may be added in between.
    uint8_t* head = NewHead(0, channel);
    WriteGvspHeader(head, ext, 0, kGvspLeaderFormat, number, 0);
    // Only the announced size becomes absurd; the payload packets still carry the real bytes.
    const bool absurd = faulted && f.absurd_leader;
    switch (kind) {
        case GvspKind::kJpeg:
            WriteJpegLeaderBody(head + header, payload_type, seconds, nanoseconds, absurd ? kAbsurdBytes : bytes.size(),
                                frame_number);
            body = kJpegLeaderBodySize;
            break;
        case GvspKind::kEncoded:
            WriteEncodedLeaderBody(head + header, payload_type, absurd ? kAbsurdBytes : bytes.size());
            body = kEncodedLeaderBodySize;
            break;
        case GvspKind::kAlgorithm:
            WriteAlgorithmLeaderBody(head + header, payload_type, seconds, nanoseconds,
                                     absurd ? kAbsurdAlgorithmBytes : static_cast<uint32_t>(bytes.size()));
            body = kAlgorithmLeaderBodySize;
            break;
        default: {
            ImageLeaderFields fields;
            fields.image_type = GvspImageType(kind);
            fields.payload_type = payload_type;
            fields.seconds = seconds;
            fields.nanoseconds = nanoseconds;
            fields.pixel_format = kind == GvspKind::kRaw      ? config.raw_pixel_format
                                  : kind == GvspKind::kColour ? config.colour_pixel_format
                                                              : config.depth_pixel_format;
            fields.width = IsColour(kind) ? config.colour_width : config.width;
            fields.height = IsColour(kind) ? config.colour_height : config.height;
            if (absurd) {
                fields.width = kAbsurdWidth;
                fields.height = kAbsurdHeight;
            }
            fields.frame_number = frame_number;
            fields.interference = kind == GvspKind::kDepth && faulted && f.interference ? 1 : 0;
            WriteImageLeaderBody(head + header, fields);
            // Depth reads its interference word; the other image kinds end at 28.
            body = kind == GvspKind::kDepth ? kImageLeaderBodySize : 28;
            break;
        }
    }
    if (faulted && f.short_leader) {
        // One byte less than this kind's leader body, with the fields themselves unchanged.
        --body;
    }
    datagrams_.back().head_size = header + body;

    // Payload packets, in order, then the faults.
    const size_t first = datagrams_.size();
    // Id 0 is the leader's. With 1000 bytes per packet, 2500 bytes go as ids 1, 2 and 3 with 1000,
    // 1000 and 500 bytes, and the trailer takes 4.
    uint32_t id = 1;
    for (size_t at = 0; at < bytes.size(); at += per_packet, ++id) {
        head = NewHead(header + prefix, channel);
        WriteGvspHeader(head, ext, 0, kGvspPayloadFormat, number, id);
        if (encoded) {
            std::memset(head + header, 0, prefix);
            // The seconds in network byte order: 258 is stored as 00 00 01 02.
            head[header + 4] = static_cast<uint8_t>(seconds >> 24);
            head[header + 5] = static_cast<uint8_t>(seconds >> 16);
            head[header + 6] = static_cast<uint8_t>(seconds >> 8);
            head[header + 7] = static_cast<uint8_t>(seconds);
        }
        AddTail(bytes.data() + at, std::min(per_packet, bytes.size() - at));
    }
    // Taken before the faults, so a dropped or doubled packet does not change the id the trailer
    // announces.
    const uint32_t trailer_id = id;
    const size_t packets = datagrams_.size() - first;
    if (faulted) {
        // Counts places in the list as the earlier faults left it: with duplicate_packet 1 and
        // drop_packet 2, the drop removes the copy of packet 1. The range checks use the packet
        // count from before the faults.
        auto nth = [&](uint32_t k) { return first + k - 1; };  // payload packet k
        if (f.duplicate_packet && *f.duplicate_packet >= 1 && *f.duplicate_packet <= packets) {
            const Datagram copy = datagrams_[nth(*f.duplicate_packet)];
            datagrams_.insert(datagrams_.begin() + static_cast<long>(nth(*f.duplicate_packet)) + 1, copy);
        }
        if (f.resend_packet && *f.resend_packet >= 1 && *f.resend_packet <= packets) {
            // Copied by value, since NewHead may move the list; heads_.data() is likewise read
            // again after it. The resent packet follows the last payload packet and differs only
            // in its status word.
            const Datagram original = datagrams_[nth(*f.resend_packet)];
            uint8_t* resent = NewHead(original.head_size, channel);
            std::memcpy(resent, heads_.data() + original.head, original.head_size);
            resent[0] = static_cast<uint8_t>(kGvspResendStatus >> 8);
            resent[1] = static_cast<uint8_t>(kGvspResendStatus);
            AddTail(original.tail, original.tail_size);
        }
        if (f.reorder && packets >= 3) {
            std::swap(datagrams_[nth(2)], datagrams_[nth(3)]);
        }
        if (f.drop_packet && *f.drop_packet >= 1 && *f.drop_packet <= packets) {
            datagrams_.erase(datagrams_.begin() + static_cast<long>(nth(*f.drop_packet)));
        }
        if (f.truncated) {
            // Two extra datagrams beside the real ones: one ends inside the GVSP header, the other
            // is one byte longer than the channel's packet size allows.
            head = NewHead(7, channel);
            WriteGvspHeader(head, false, 0, kGvspPayloadFormat, number, 1);
            head = NewHead(header, channel);
            WriteGvspHeader(head, ext, 0, kGvspPayloadFormat, number, 1);
            AddTail(Filler(), usable + 1 - header);
        }
    }

    if (faulted && f.junk > 0) {
        // The payload part is taken out and laid down again with f.junk datagrams behind each
        // packet, in turn empty, cut short, of the longest UDP size and of an unknown format. With
        // junk 4, 100 packets become 500 datagrams.
        const std::vector<Datagram> sent(datagrams_.begin() + static_cast<long>(first), datagrams_.end());
        datagrams_.resize(first);
        for (const Datagram& d : sent) {
            datagrams_.push_back(d);
            for (uint32_t j = 0; j < f.junk; ++j) {
                switch (j % 4) {
                    case 0:
                        NewHead(0, channel);
                        break;
                    case 1:
                        WriteGvspHeader(NewHead(7, channel), false, 0, kGvspPayloadFormat, number, 1);
                        break;
                    case 2:
                        NewHead(0, channel);
                        AddTail(Filler(), kLongestUdpPayload);
                        break;
                    default:
                        WriteGvspHeader(NewHead(header, channel), ext, 0, kNoFormat, number, 1);
                        break;
                }
            }
        }
    }

    // Trailer.
    if (!(faulted && f.drop_trailer)) {
        head = NewHead(header + kTrailerBodySize, channel);
        WriteGvspHeader(head, ext, 0, kGvspTrailerFormat, number, trailer_id);
        WriteTrailerBody(head + header,
                         faulted && f.wrong_trailer ? static_cast<uint16_t>(payload_type ^ 0x4000) : payload_type);
        if (faulted && f.reorder_trailer) {
            // Only the place is noted here; DelayTrailers does the moving.
            late_trailers_.push_back(datagrams_.size() - 1);
        }
    }
    if (faulted && f.drop_leader) {
        // Left until last, because erasing shifts the places behind it. With the leader at 10, a
        // late trailer at 25 becomes 24, while one of an earlier kind at 7 stays.
        datagrams_.erase(datagrams_.begin() + static_cast<long>(leader_at));
        for (size_t& late : late_trailers_) {
            late -= late > leader_at ? 1 : 0;
        }
    }
}

void FrontGvsp::DelayTrailers() {
    // Trailers held from the frame set before go after the first datagram
    // of their channel in this one.
    std::vector<HeldTrailer> held;
    // Emptied first, so trailers that still find no datagram of their channel can be put back
    // while the old list is walked.
    held.swap(held_trailers_);
    for (const HeldTrailer& trailer : held) {
        auto next = std::find_if(datagrams_.begin(), datagrams_.end(),
                                 [&](const Datagram& d) { return d.channel == trailer.channel; });
        if (next == datagrams_.end()) {
            // Nothing of its channel in this set: it waits on, a few at most.
            if (held_trailers_.size() < kMaxHeldTrailers) {
                held_trailers_.push_back(trailer);
            }
            continue;
        }
        // Kept as an index because NewHead may move the list and leave the iterator dangling.
        const size_t at = static_cast<size_t>(next - datagrams_.begin()) + 1;
        uint8_t* head = NewHead(trailer.bytes.size(), trailer.channel);
        std::memcpy(head, trailer.bytes.data(), trailer.bytes.size());
        // NewHead can only append, so the entry is taken off the end and inserted at its place;
        // its bytes stay where they are in heads_.
        const Datagram copy = datagrams_.back();
        datagrams_.pop_back();
        datagrams_.insert(datagrams_.begin() + static_cast<long>(at), copy);
        for (size_t& late : late_trailers_) {
            late += late >= at ? 1 : 0;
        }
    }
    // The last first, so the places of those before stay as they are.
    std::sort(late_trailers_.begin(), late_trailers_.end());
    for (auto it = late_trailers_.rbegin(); it != late_trailers_.rend(); ++it) {
        const size_t at = *it;
        const int channel = datagrams_[at].channel;
        size_t next = at + 1;
        while (next < datagrams_.size() && datagrams_[next].channel != channel) {
            ++next;
        }
        if (next < datagrams_.size()) {
            // Moves the trailer just behind the next datagram of its channel. With the trailer at
            // 4 and that datagram at 6, entries 5 and 6 move up to 4 and 5 and the trailer lands
            // at 6.
            std::rotate(datagrams_.begin() + static_cast<long>(at), datagrams_.begin() + static_cast<long>(at) + 1,
                        datagrams_.begin() + static_cast<long>(next) + 1);
            continue;
        }
        if (held_trailers_.size() >= kMaxHeldTrailers) {
            // When the list is full, the trailer held longest gives way to the new one.
            held_trailers_.erase(held_trailers_.begin());
        }
        HeldTrailer trailer;
        const Datagram& d = datagrams_[at];
        // The bytes are copied because the next BuildFrameSet clears heads_. A trailer has no
        // tail, so its head is the whole datagram.
        trailer.bytes.assign(heads_.data() + d.head, heads_.data() + d.head + d.head_size);
        trailer.channel = channel;
        held_trailers_.push_back(std::move(trailer));
        datagrams_.erase(datagrams_.begin() + static_cast<long>(at));
    }
}

bool FrontGvsp::SendPaced(const GvspStreamConfig& config, double rate) {
    // A batch of 0 would never advance the loop, and 1024 is the most sendmmsg takes in one call.
    const unsigned batch = std::max(1u, std::min(config.batch, 1024u));
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> parts(2 * static_cast<size_t>(batch));
    const Clock::time_point start = Clock::now();
    size_t bytes_out = 0;
    uint64_t datagrams = 0;
    uint64_t errors = 0;
    bool stopped = false;
    for (size_t at = 0; at < datagrams_.size() && !stopped;) {
        // Each batch leaves when the bytes before it have had their time.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(bytes_out) / rate));
        if (due > Clock::now()) {
            std::unique_lock<std::mutex> lock(mutex_);
            // True only when a stop was asked for; plain expiry gives false. The lock is released
            // during the wait, so Stop and the setters are not held up.
            stopped = changed_.wait_until(lock, due, [&] { return stop_; });
            if (stopped) {
                break;
            }
        }
        const unsigned n = static_cast<unsigned>(std::min<size_t>(batch, datagrams_.size() - at));
        for (unsigned i = 0; i < n; ++i) {
            const Datagram& d = datagrams_[at + i];
            // The address is final here, since heads_ no longer grows once the frame set is built.
            parts[2 * i] = iovec{heads_.data() + d.head, d.head_size};
            // iovec has no const form; sending only reads the bytes.
            parts[2 * i + 1] = iovec{const_cast<uint8_t*>(d.tail), d.tail_size};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_name = &to_[static_cast<size_t>(d.channel)];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &parts[2 * i];
            // An empty head without a tail still goes out, as a datagram of no bytes.
            messages[i].msg_hdr.msg_iovlen = d.tail_size > 0 ? 2 : 1;
            bytes_out += d.head_size + d.tail_size;
        }
        unsigned done = 0;
        while (done < n) {
            const int sent = ::sendmmsg(fd_.Get(), messages.data() + done, n - done, 0);
            if (sent > 0) {
                // The kernel may take fewer than asked: after 40 of 64, the next call starts with
                // the 41st.
                done += static_cast<unsigned>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            ++errors;  // this datagram is lost; the rest go on
            // An error concerns the first datagram of the call, so stepping over that one lets the
            // loop end even if sending keeps failing.
            ++done;
        }
        datagrams += n;
        at += n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Added also when the set was cut off by a stop, although Run then does not count the frame
    // set. Datagrams and bytes include those that failed; send_errors tells how many did.
    counters_.datagrams += datagrams;
    counters_.bytes += bytes_out;
    counters_.send_errors += errors;
    return !stopped;
}

}  // namespace zqemu
