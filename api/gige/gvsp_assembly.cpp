#include "api/gige/gvsp_assembly.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/image_part_unpack.h"
#include "api/manager/device_types.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

// A payload packet this many ids behind the frame it would belong to, on a
// stream of several kinds, starts another kind's frame of the same block id.
constexpr uint64_t kLatePacketIds = 8;

// Process-wide, as the camera family has always kept it: the interference
// watch over every depth stream.  Atomic, so receive threads of several
// cameras may meet here.
std::atomic<bool> g_interference{false};
std::atomic<int> g_cleanDepthLeaders{0};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts fetching, for writing, the `bytes` from `offset` (at most the
// buffer's size) where the next payload packet of the frame goes, and a line
// a page further, whose page is then looked up before the copies reach it:
// a frame's buffer may have left the cache since its last frame, and the
// copy would otherwise wait on each of its lines and pages in turn.
void PrefetchNextPlace(const Data& entry, uint64_t offset, uint64_t bytes) {
    constexpr uint64_t kLine = 64;
    constexpr uint64_t kPage = 4096;
    const uint64_t end = offset + std::min<uint64_t>(bytes, entry.buf_size - offset);
    for (uint64_t at = offset & ~(kLine - 1); at < end; at += kLine) {
        __builtin_prefetch(entry.data.get() + at, 1);
    }
    if (entry.buf_size - offset > kPage) {
        __builtin_prefetch(entry.data.get() + offset + kPage, 1);
    }
}

// Frames of at least this many bytes are written past the cache: a core's
// own cache holds less than such a frame, so its first lines are gone by its
// trailer anyway, and a cached store would first fetch each line it writes
// from wherever the frame's last use left it, which is what the copy waited
// on.  Smaller frames are written through the cache, warm for their reader.
constexpr uint32_t kStreamedFrameBytes = 512u << 10;

// memcpy with streaming stores for the whole 64-byte lines of `to`; the
// part lines at either end go through the cache, as a neighbouring packet
// writes their other part.  Other threads see the streamed bytes once
// FenceStreamedBytes has run on this one.
void CopyPastTheCache(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
    constexpr size_t kLine = 64;
    const size_t head = std::min(bytes, static_cast<size_t>(-reinterpret_cast<uintptr_t>(to) & (kLine - 1)));
    std::memcpy(to, from, head);
    size_t at = head;
    for (; at + kLine <= bytes; at += kLine) {
        const auto* in = reinterpret_cast<const __m128i*>(from + at);
        auto* out = reinterpret_cast<__m128i*>(to + at);
        const __m128i a = _mm_loadu_si128(in);
        const __m128i b = _mm_loadu_si128(in + 1);
        const __m128i c = _mm_loadu_si128(in + 2);
        const __m128i d = _mm_loadu_si128(in + 3);
        _mm_stream_si128(out, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, d);
    }
    std::memcpy(to + at, from + at, bytes - at);
#else
    std::memcpy(to, from, bytes);
#endif
}

// Streaming stores are not ordered with the others: this makes them
// visible before anything stored after it (a frame handed on, published or
// queued).
void FenceStreamedBytes() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

bool IsUncompressedColour(uint16_t payload_type) { return payload_type == 1 || payload_type == 0x4001; }

const char* LeaderRefusal(GvspLeaderStatus status) {
    switch (status) {
        case GvspLeaderStatus::kShortBody:
            return "short leader body";
        case GvspLeaderStatus::kTooLarge:
            return "leader size over 8192 x 8192 pixels or 64 MiB";
        case GvspLeaderStatus::kNoPixels:
            return "leader without pixels";
        case GvspLeaderStatus::kOk:
            break;
    }
    return "no packet count or buffer for the leader";
}

constexpr const char* kFedByAnother = "its store is fed by another stream";

}  // namespace

GvspStreamShared::GvspStreamShared() {
    for (auto& counter : lost_frames) {
        counter.store(0, std::memory_order_relaxed);
    }
}

std::array<uint32_t, kLostFrameCounters> GvspStreamShared::TakeLostFrames() {
    std::array<uint32_t, kLostFrameCounters> taken{};
    for (size_t i = 0; i < taken.size(); ++i) {
        taken[i] = lost_frames[i].exchange(0, std::memory_order_relaxed);
    }
    return taken;
}

void GvspStreamShared::ClearBuffers() {
    stores.ResetAll();
    encoded.Clear();
}

GvspAssembly::GvspAssembly(GvspStreamShared& shared, int only_type)
    : shared_(shared),
      feeder_(uint64_t{shared.starts.load(std::memory_order_relaxed)} << 32 |
              (shared.assemblies.fetch_add(1, std::memory_order_relaxed) + 1)),
      only_type_(ImageTypeHasStore(only_type) ? only_type : 0) {}

NewFrameFunc GvspAssembly::PushCallback() const {
    return shared_.frame_push.load(std::memory_order_relaxed) ? shared_.callback.load(std::memory_order_acquire)
                                                              : nullptr;
}

bool GvspAssembly::deal_gvsp_data(const uint8_t* data, int len) {
    if (data == nullptr) {
        // A failed receive (len -1: a datagram empty or too long to read) is
        // junk, not a silent wait: it ends no frame.
        if (len >= 0) {
            OnEmptyRead();
        }
        return false;
    }
    // A plain store, and only when needed: every datagram passes here, and a
    // read-modify-write would bounce the line between the device's threads.
    if (shared_.empty_reads.load(std::memory_order_relaxed) != 0) {
        shared_.empty_reads.store(0, std::memory_order_relaxed);
    }
    GvspHeader header;
    if (len < static_cast<int>(kGvspStandardHeaderBytes) ||
        len > shared_.real_data_size.load(std::memory_order_relaxed) ||
        !ParseGvspHeader(data, static_cast<size_t>(len), &header)) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(ERROR) << shared_.camera_tag << " pdata len error, len:" << len;
        } else if (hit % 100 == 0) {
            LOG(ERROR) << shared_.camera_tag << "[100] pdata len error, len:" << len;
        }
        return false;
    }
    if (header.status == kGvspStatusResend) {
        // The host never asks for resends, so no frame waits for one.
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(INFO) << shared_.camera_tag << " recv resend packet, block_id:" << header.block_id
                      << " cur_packet_id:" << header.packet_id;
            LOG(ERROR) << shared_.camera_tag << " recv resend packet, but need_resend_imgdata is nullptr";
        }
        return false;
    }
    const uint8_t* body = data + header.header_bytes;
    const size_t size = static_cast<size_t>(len) - header.header_bytes;
    switch (header.format) {
        case GvspFormat::kLeader:
            return OnLeader(header, body, size);
        case GvspFormat::kPayload:
            return OnPayload(header, body, size);
        case GvspFormat::kTrailer:
            return OnTrailer(header, body, size);
        case GvspFormat::kOther:
            break;
    }
    return true;
}

void GvspAssembly::OnEmptyRead() {
    // A frame that got no packet over a few silent waits will not be
    // finished: its trailer was lost.
    for (size_t i = 0; i < open_.size(); ++i) {
        OpenFrame& frame = open_[i];
        if (frame.store != nullptr && ++frame.silent_waits >= kSilentWaitsToLose) {
            LoseFrame(static_cast<int>(i), Settled::kAbandoned);
        }
    }
    if (start_ended_) {
        return;
    }
    const int count = shared_.empty_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count <= 3 * shared_.idle_multiplier || !shared_.stream_confirmed.load(std::memory_order_relaxed)) {
        return;
    }
    if (shared_.firewall_on && !shared_.user_admin) {
        if (ZQ_LOG_FIRST_N(2)) {
            LOG(ERROR) << shared_.camera_tag
                       << " data empty... please close the firewall or use admin user run the application";
        }
    } else {
        const int mode = shared_.trigger_mode ? shared_.trigger_mode() : 0;
        if (mode != 0) {
            shared_.empty_reads.store(0, std::memory_order_relaxed);
            const uint64_t hit = ZQ_LOG_HIT_COUNT();
            if (hit <= 2) {
                LOG(WARNING) << shared_.camera_tag << " not recv stream data, current trigger mode::" << mode;
            }
            if (hit % 500 == 0) {
                LOG(WARNING) << shared_.camera_tag << "[500] not recv stream data, current trigger mode:" << mode;
            }
        } else {
            const uint64_t hit = ZQ_LOG_HIT_COUNT();
            if (hit <= 2) {
                LOG(WARNING) << shared_.camera_tag
                             << " data empty... maybe all stream disenabled or need reconnect, socket error count:"
                             << count;
            }
            if (hit % 300 == 0) {
                LOG(ERROR) << shared_.camera_tag
                           << "[300] data empty... maybe all stream disenabled or need reconnect, socket error count:"
                           << count;
            }
        }
    }
    shared_.stream_silent.store(true, std::memory_order_relaxed);
}

// ---- leader -----------------------------------------------------------------

bool GvspAssembly::OnLeader(const GvspHeader& header, const uint8_t* body, size_t size) {
    GvspLeader leader;
    const GvspLeaderStatus status = ParseGvspLeader(body, size, &leader);
    // Frames lost whole before this one are counted first, in their order.
    const bool stored =
        leader.form != GvspLeaderForm::kImage ||
        (ImageTypeHasStore(leader.image_type) && leader.image_type != WireImageType(ImageKind::kAlgorithm));
    if (stored) {
        NoteLeaderBlock(header, leader.image_type);
    } else {
        NoteBlock(header, !shared_block_ids_);
    }
    if (status != GvspLeaderStatus::kOk) {
        RefuseLeader(header, leader, LeaderRefusal(status));
        return false;
    }
    switch (leader.form) {
        case GvspLeaderForm::kJpeg:
            sensor_time_ = leader.sensor_time_us;
            leader_word24_ = leader.leader_word24;
            return Open(header, WireImageType(ImageKind::kColour), leader);
        case GvspLeaderForm::kEncoded:
            // No time and no frame number of its own: the stream's last ones.
            return Open(header, WireImageType(ImageKind::kColour), leader);
        case GvspLeaderForm::kAlgorithm:
            sensor_time_ = leader.sensor_time_us;
            return Open(header, WireImageType(ImageKind::kAlgorithm), leader);
        case GvspLeaderForm::kImage:
            break;
    }
    pixel_format_ = leader.pixel_format;
    sensor_time_ = leader.sensor_time_us;
    leader_word24_ = leader.leader_word24;
    if (leader.image_type == WireImageType(ImageKind::kDepth)) {
        multi_machine_flag_ = leader.multi_machine_flag;
        WatchInterference(leader.multi_machine_flag);
    }
    if (!ImageTypeHasStore(leader.image_type) || leader.image_type == WireImageType(ImageKind::kAlgorithm)) {
        // No store: its packets are dropped, its trailer has no leader.
        Remember(header.block_id, leader.payload_type, Settled::kIgnored);
        return true;
    }
    return Open(header, leader.image_type, leader);
}

bool GvspAssembly::Open(const GvspHeader& header, int image_type, const GvspLeader& leader) {
    if (start_ended_) {
        return false;  // the stores are the next start's
    }
    if (FindOpen(image_type, header.block_id) >= 0) {
        return true;  // a repeated leader: the frame it opened goes on
    }
    const uint32_t pixel_format = leader.form == GvspLeaderForm::kImage ? leader.pixel_format : 0;
    const int usable = shared_.real_data_size.load(std::memory_order_relaxed);
    const uint64_t ids = ExpectedPacketIds(pixel_format, leader.width, leader.height, leader.frame_bytes, usable,
                                           header.header_bytes, leader.payload_type);
    TImgData* store = ids == 0 ? nullptr : shared_.stores.GetOrCreate(image_type);
    // Two threads filling one store's entries would write them at once.
    const bool fed_by_another = store != nullptr && !store->ClaimFeeder(feeder_);
    if (store != nullptr && !fed_by_another) {
        LoseStopped(image_type);
        MakeRoom(image_type);
        if (start_ended_) {
            return false;
        }
    }
    const int index = store == nullptr || fed_by_another
                          ? -1
                          : store->push_frame(leader.height, leader.width, leader.frame_bytes, header.block_id,
                                              leader.payload_type, pixel_format, ids);
    if (index < 0) {
        GvspLeader refused = leader;
        refused.image_type = static_cast<uint16_t>(image_type);
        RefuseLeader(header, refused, fed_by_another ? kFedByAnother : LeaderRefusal(GvspLeaderStatus::kOk));
        return false;
    }
    size_t slot = 0;
    while (open_[slot].store != nullptr) {
        ++slot;  // MakeRoom left one free
    }
    OpenFrame& frame = open_[slot];
    frame.store = store;
    frame.type = image_type;
    frame.index = index;
    frame.block_id = header.block_id;
    frame.order = next_order_++;
    frame.last_packet_id = 0;
    frame.placed_end = 0;
    // Where each payload packet's bytes go, counted as the packet map was.
    frame.packet_bytes = GvspPacketPayloadBytes(usable, header.header_bytes, leader.payload_type);
    frame.header_bytes = static_cast<uint8_t>(header.header_bytes);
    // An image's bytes are known to the byte; the other forms announce a
    // size their frame may fall short of (the encoded colour frame is taken
    // at the length it came with).
    frame.payload_bytes = leader.form == GvspLeaderForm::kImage
                              ? GvspFramePayloadBytes(pixel_format, leader.width, leader.height, leader.frame_bytes)
                              : 0;
    frame.payload_type = leader.payload_type;
    // Fields a leader form lacks are the stream's last ones, as they always were.
    frame.pixel_format = pixel_format_;
    frame.sensor_time = sensor_time_;
    frame.leader_word24 = leader_word24_;
    frame.multi_machine_flag = multi_machine_flag_;
    frame.silent_waits = 0;
    frame.leaders_waited = 0;
    frame.shares_block = false;
    for (size_t other = 0; other < open_.size(); ++other) {
        if (other != slot && open_[other].store != nullptr && open_[other].block_id == header.block_id) {
            frame.shares_block = true;
            open_[other].shares_block = true;
        }
    }
    last_slot_ = static_cast<int>(slot);
    fed_[static_cast<size_t>(image_type)] = true;
    return true;
}

void GvspAssembly::RefuseLeader(const GvspHeader& header, const GvspLeader& leader, const char* why) {
    // Nothing of this frame is placed: its payload packets are dropped and
    // its trailer finds no leader.
    const uint64_t hit = ZQ_LOG_HIT_COUNT();
    if (hit <= 2 || hit % 100 == 0) {
        LOG(ERROR) << shared_.camera_tag << (hit <= 2 ? "" : "[100]") << " refuse stream leader, " << why
                   << ", img_type:" << leader.image_type << " payload_type:" << leader.payload_type
                   << " width:" << leader.width << " height:" << leader.height << " size:" << leader.frame_bytes
                   << " block_id:" << header.block_id;
    }
    if (!ImageTypeHasStore(leader.image_type)) {
        Remember(header.block_id, leader.payload_type, Settled::kIgnored);
        return;
    }
    Remember(header.block_id, leader.payload_type, Settled::kRefused);
    // What the leader said of itself; 0 where it said nothing.
    ReportLost(leader.image_type, leader.payload_type, leader.pixel_format,
               leader.has_sensor_time ? leader.sensor_time_us : 0, leader.has_leader_word ? leader.leader_word24 : 0,
               leader.multi_machine_flag);
}

void GvspAssembly::WatchInterference(int32_t flag) {
    if (flag != 0) {
        if (!g_interference.exchange(true)) {
            LOG(WARNING) << " detect multi machine interference, data maybe not correct";
        }
        g_cleanDepthLeaders.store(0, std::memory_order_relaxed);
        return;
    }
    const int clean = g_cleanDepthLeaders.load(std::memory_order_relaxed);
    if (clean < 4) {
        g_cleanDepthLeaders.store(clean + 1, std::memory_order_relaxed);
        return;
    }
    g_cleanDepthLeaders.store(0, std::memory_order_relaxed);
    if (g_interference.exchange(false)) {
        LOG(WARNING) << " multi machine interference end";
    }
}

// ---- open frames ------------------------------------------------------------

size_t GvspAssembly::open_frames() const {
    size_t count = 0;
    for (const OpenFrame& frame : open_) {
        count += frame.store != nullptr ? 1 : 0;
    }
    return count;
}

int GvspAssembly::FindOpen(int image_type, uint64_t block_id) const {
    for (size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].store != nullptr && open_[i].type == image_type && open_[i].block_id == block_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int GvspAssembly::FindForPayload(uint64_t block_id, uint64_t packet_id) const {
    // Several kinds may share a block id on one stream: the newest frame
    // still waiting for this packet id, else any (where it is dropped as late).
    int waiting = -1;
    int any = -1;
    for (size_t i = 0; i < open_.size(); ++i) {
        const OpenFrame& frame = open_[i];
        if (frame.store == nullptr || frame.block_id != block_id) {
            continue;
        }
        if (packet_id > frame.last_packet_id &&
            (waiting < 0 || frame.order > open_[static_cast<size_t>(waiting)].order)) {
            waiting = static_cast<int>(i);
        }
        if (any < 0 || frame.order > open_[static_cast<size_t>(any)].order) {
            any = static_cast<int>(i);
        }
    }
    return waiting >= 0 ? waiting : any;
}

bool GvspAssembly::WaitedForByAnother(int slot, uint64_t packet_id) {
    OpenFrame& frame = open_[static_cast<size_t>(slot)];
    bool shared = false;
    for (size_t i = 0; i < open_.size(); ++i) {
        const OpenFrame& other = open_[i];
        if (static_cast<int>(i) == slot || other.store == nullptr || other.block_id != frame.block_id) {
            continue;
        }
        shared = true;
        // Payload ids are 1 to the map's last but one (the trailer's).
        if (packet_id > other.last_packet_id && packet_id + 1 < other.store->Entry(other.index).PacketIds()) {
            return true;
        }
    }
    frame.shares_block = shared;
    return false;
}

int GvspAssembly::FindForTrailer(uint64_t block_id, uint16_t end_payload_type) const {
    int best = -1;
    uint64_t best_rank = 0;
    for (size_t i = 0; i < open_.size(); ++i) {
        const OpenFrame& frame = open_[i];
        if (frame.store == nullptr || frame.block_id != block_id) {
            continue;
        }
        const Data& entry = frame.store->Entry(frame.index);
        const bool own_type = frame.payload_type == end_payload_type;
        const bool payload_whole = entry.MissingPackets() <= 1;  // at most the trailer's own id
        const uint64_t rank = (own_type ? 2u : 0u) + (payload_whole ? 1u : 0u);
        if (best < 0 || rank > best_rank ||
            (rank == best_rank && frame.order > open_[static_cast<size_t>(best)].order)) {
            best = static_cast<int>(i);
            best_rank = rank;
        }
    }
    return best;
}

void GvspAssembly::MakeRoom(int image_type) {
    int of_type = 0;
    int oldest_of_type = -1;
    int oldest = -1;
    size_t used = 0;
    for (size_t i = 0; i < open_.size(); ++i) {
        const OpenFrame& frame = open_[i];
        if (frame.store == nullptr) {
            continue;
        }
        ++used;
        if (oldest < 0 || frame.order < open_[static_cast<size_t>(oldest)].order) {
            oldest = static_cast<int>(i);
        }
        if (frame.type == image_type) {
            ++of_type;
            if (oldest_of_type < 0 || frame.order < open_[static_cast<size_t>(oldest_of_type)].order) {
                oldest_of_type = static_cast<int>(i);
            }
        }
    }
    if (of_type >= kOpenFramesPerStore) {
        LoseFrame(oldest_of_type, Settled::kAbandoned);
    } else if (used == open_.size()) {
        LoseFrame(oldest, Settled::kAbandoned);
    }
}

void GvspAssembly::LoseStopped(int image_type) {
    bool due = false;
    for (OpenFrame& frame : open_) {
        if (frame.store != nullptr && frame.type != image_type && frame.leaders_waited < kLeadersToLose) {
            due |= ++frame.leaders_waited == kLeadersToLose;
        }
    }
    // Other kinds go on, and nothing more of these came: their kind stopped
    // (turned off, or no longer sent) with their trailer still to come.
    while (due && !start_ended_) {
        int oldest = -1;
        for (size_t i = 0; i < open_.size(); ++i) {
            const OpenFrame& frame = open_[i];
            if (frame.store != nullptr && frame.leaders_waited >= kLeadersToLose &&
                (oldest < 0 || frame.order < open_[static_cast<size_t>(oldest)].order)) {
                oldest = static_cast<int>(i);
            }
        }
        due = oldest >= 0;
        if (due) {
            LoseFrame(oldest, Settled::kAbandoned);
        }
    }
}

void GvspAssembly::Settle(int slot, Settled how) {
    OpenFrame& frame = open_[static_cast<size_t>(slot)];
    Remember(frame.block_id, frame.payload_type, how);
    frame.store = nullptr;
    if (last_slot_ == slot) {
        last_slot_ = -1;
    }
}

void GvspAssembly::Remember(uint64_t block_id, uint16_t payload_type, Settled how) {
    SettledBlock& settled = settled_[next_settled_];
    settled.block_id = block_id;
    settled.payload_type = payload_type;
    settled.how = how;
    settled.used = true;
    next_settled_ = (next_settled_ + 1) % settled_.size();
}

const GvspAssembly::SettledBlock* GvspAssembly::FindSettled(uint64_t block_id) const {
    // The newest first: a block id several kinds share was settled last by the latest of them.
    for (size_t n = 1; n <= settled_.size(); ++n) {
        const SettledBlock& settled = settled_[(next_settled_ + settled_.size() - n) % settled_.size()];
        if (settled.used && settled.block_id == block_id) {
            return &settled;
        }
    }
    return nullptr;
}

void GvspAssembly::LoseFrame(int slot, Settled how) {
    const OpenFrame frame = open_[static_cast<size_t>(slot)];
    Settle(slot, how);
    frame.store->Retire(frame.index);
    ReportLost(frame.type, frame.payload_type, frame.pixel_format, frame.sensor_time, frame.leader_word24,
               frame.multi_machine_flag);
}

void GvspAssembly::LoseOlder(const TImgData* store, uint64_t order) {
    for (size_t i = 0; i < open_.size(); ++i) {
        // Oldest first, so their reports keep the camera's order.
        int oldest = -1;
        for (size_t j = 0; j < open_.size(); ++j) {
            const OpenFrame& frame = open_[j];
            if (frame.store == store && frame.order < order &&
                (oldest < 0 || frame.order < open_[static_cast<size_t>(oldest)].order)) {
                oldest = static_cast<int>(j);
            }
        }
        if (oldest < 0) {
            return;
        }
        LoseFrame(oldest, Settled::kAbandoned);
    }
}

int GvspAssembly::OnlyType() const {
    int only = 0;
    bool any = false;
    for (size_t type = 0; type < fed_.size(); ++type) {
        if (fed_[type]) {
            if (any) {
                return 0;
            }
            any = true;
            only = static_cast<int>(type);
        }
    }
    return any ? only : only_type_;
}

namespace {

// How far `to` lies ahead of `from` (negative: behind), in the block id's
// own width: 16 bits in the standard header form.
int64_t BlockDistance(uint64_t from, uint64_t to, bool extended) {
    return extended ? static_cast<int64_t>(to - from) : static_cast<int16_t>(static_cast<uint16_t>(to - from));
}

uint64_t Magnitude(int64_t distance) {
    return distance < 0 ? uint64_t(0) - static_cast<uint64_t>(distance) : static_cast<uint64_t>(distance);
}

// The block id `steps` after `from` (the standard form's 16-bit ids pass
// over 0, which cameras skip).
uint64_t BlockAfter(uint64_t from, uint64_t steps, bool extended) {
    if (extended) {
        return from + steps;
    }
    uint64_t id = from & 0xFFFFu;
    for (uint64_t i = 0; i < steps; ++i) {
        id = (id + 1) & 0xFFFFu;
        if (id == 0) {
            id = 1;
        }
    }
    return id;
}

// Block ids strictly between `from` and one `ahead` of it.
uint64_t IdsBetween(uint64_t from, int64_t ahead, bool extended) {
    uint64_t between = static_cast<uint64_t>(ahead) - 1;
    if (!extended && between > 0 && (from & 0xFFFFu) + static_cast<uint64_t>(ahead) > 0x10000u) {
        --between;  // 0 lay between
    }
    return between;
}

}  // namespace

void GvspAssembly::NoteBlock(const GvspHeader& header, bool count_gaps) {
    const uint64_t block = header.block_id;
    if (!seen_block_) {
        seen_block_ = true;
        highest_block_ = block;
        return;
    }
    const int64_t ahead = BlockDistance(highest_block_, block, header.extended);
    if (Magnitude(ahead) > kMaxBlockGap) {
        highest_block_ = block;  // numbered anew (a restart)
        return;
    }
    if (ahead <= 0) {
        return;
    }
    const uint64_t from = highest_block_;
    highest_block_ = block;
    if (!count_gaps) {
        return;
    }
    const uint64_t missing = IdsBetween(from, ahead, header.extended);
    const int type = OnlyType();
    for (uint64_t i = 1; i <= missing; ++i) {
        // A frame of the gap that came without its leader was counted then.
        if (!CountedLeaderless(BlockAfter(from, i, header.extended))) {
            ReportLost(type, 0, 0, 0, 0, 0);
        }
    }
}

bool GvspAssembly::BlockBehind(const GvspHeader& header) const {
    const int64_t ahead = BlockDistance(highest_block_, header.block_id, header.extended);
    return seen_block_ && ahead < 0 && Magnitude(ahead) <= kMaxBlockGap;
}

void GvspAssembly::NoteLeaderBlock(const GvspHeader& header, int image_type) {
    const size_t type = static_cast<size_t>(image_type);
    const uint64_t block = header.block_id;
    // Kinds that share block ids on this stream (the camera numbers frame
    // sets): a kind's gaps are its own, and a block id another kind used
    // says nothing of this one.
    for (size_t other = 0; other < last_block_.size() && !shared_block_ids_; ++other) {
        shared_block_ids_ = other != type && has_last_block_[other] && last_block_[other] == block;
    }
    if (shared_block_ids_ && has_last_block_[type]) {
        const int64_t ahead = BlockDistance(last_block_[type], block, header.extended);
        if (ahead > 0 && static_cast<uint64_t>(ahead) <= kMaxBlockGap) {
            const uint64_t missing = IdsBetween(last_block_[type], ahead, header.extended);
            if (missing > 0) {
                // Also when its leader was lost and it was counted as of no kind.
                NoteColourLoss(image_type);
            }
            for (uint64_t i = 1; i <= missing; ++i) {
                // A frame of the gap that came without its leader was counted then.
                if (!CountedLeaderless(BlockAfter(last_block_[type], i, header.extended))) {
                    ReportLost(image_type, 0, 0, 0, 0, 0);
                }
            }
        }
    }
    last_block_[type] = block;
    has_last_block_[type] = true;
    NoteBlock(header, !shared_block_ids_);
}

bool GvspAssembly::CountedLeaderless(uint64_t block_id) const {
    for (const SettledBlock& settled : settled_) {
        if (settled.used && settled.block_id == block_id && settled.how == Settled::kLeaderless) {
            return true;
        }
    }
    return false;
}

void GvspAssembly::OnStrayPacket(const GvspHeader& header, bool trailer, uint16_t end_payload_type) {
    if (const SettledBlock* settled = FindSettled(header.block_id)) {
        switch (settled->how) {
            case Settled::kLeaderless:
            case Settled::kRefused:
            case Settled::kIgnored:
            case Settled::kAbandoned:
                return;  // counted already, or nothing to count
            case Settled::kTrailer:
                // A repeated trailer, or a late packet of a stream of one
                // kind; on a stream of several kinds that share block ids,
                // another kind's frame whose leader was lost.
                if ((trailer && settled->payload_type == end_payload_type) || (!trailer && OnlyType() != 0)) {
                    return;
                }
                break;
        }
    }
    if (BlockBehind(header)) {
        return;  // too far behind to tell what it belonged to
    }
    Remember(header.block_id, trailer ? end_payload_type : 0, Settled::kLeaderless);
    int type = trailer ? ImageTypeOfPayload(end_payload_type) : 0;
    if (type == 0) {
        type = OnlyType();
    }
    ReportLost(type, trailer ? end_payload_type : 0, 0, 0, 0, 0);
}

// ---- payload ----------------------------------------------------------------

uint64_t GvspAssembly::PayloadEnd(const OpenFrame& frame, const Data& entry) {
    return frame.payload_bytes != 0 ? std::min<uint64_t>(frame.payload_bytes, entry.buf_size) : entry.buf_size;
}

bool GvspAssembly::OnPayload(const GvspHeader& header, const uint8_t* body, size_t size) {
    // The common case first: the next packet of the frame the last one went to.
    int slot = last_slot_;
    if (slot < 0 || open_[static_cast<size_t>(slot)].block_id != header.block_id ||
        header.packet_id <= open_[static_cast<size_t>(slot)].last_packet_id) {
        slot = FindForPayload(header.block_id, header.packet_id);
    }
    if (slot < 0) {
        const bool assembling = open_frames() > 0;
        OnStrayPacket(header, false, 0);
        return assembling;
    }
    OpenFrame& frame = open_[static_cast<size_t>(slot)];
    frame.silent_waits = 0;
    frame.leaders_waited = 0;
    last_slot_ = slot;
    Data& entry = frame.store->Entry(frame.index);
    if (header.packet_id <= frame.last_packet_id) {
        if (OnlyType() == 0 && frame.last_packet_id - header.packet_id >= kLatePacketIds &&
            entry.HasPacket(header.packet_id)) {
            OnStrayPacket(header, false, 0);
        }
        return true;  // a duplicate, or late behind a later packet of this frame
    }
    if (frame.shares_block && WaitedForByAnother(slot, header.packet_id)) {
        // Neither frame gets it, so neither is handed out with the other's bytes.
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(WARNING) << shared_.camera_tag << " payload packet of two open frames, block_id:" << header.block_id
                         << " cur_packet_id:" << header.packet_id;
        }
        return true;
    }
    GvspPayload payload;
    if (!ParseGvspPayload(body, size, frame.payload_type, &payload)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(WARNING) << shared_.camera_tag << " short encoded payload packet, len:" << size
                         << " cur_packet_id:" << header.packet_id;
        }
        return false;
    }
    if (payload.has_sensor_time) {
        sensor_time_ = payload.sensor_time_us;
        frame.sensor_time = payload.sensor_time_us;
    }
    const uint64_t length = payload.size;
    if (entry.data_len + length > entry.buf_size) {
        return true;  // more than the frame holds
    }
    const uint64_t offset = frame.packet_bytes * (header.packet_id - 1);
    // Payload ids are 1 to the map's last but one (the trailer's).  A packet
    // longer than its place, or past the frame's payload, would let the bytes
    // counted reach the frame's size with a place left unwritten.
    if (header.packet_id + 1 >= entry.PacketIds() || length > frame.packet_bytes ||
        offset + length > PayloadEnd(frame, entry)) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(WARNING) << shared_.camera_tag << " do nothing, recv error packet...";
        } else if (hit % 100 == 0) {
            LOG(WARNING) << shared_.camera_tag
                         << "[100] do nothing, recv error packet...last_packet_id:" << frame.last_packet_id
                         << " cur_packet_id:" << header.packet_id << " pbufindex:" << offset
                         << " dataItem.buf_size:" << entry.buf_size
                         << " gvsp_real_data_size_:" << shared_.real_data_size.load()
                         << " payload_type:" << frame.payload_type;
        }
        return true;
    }
    if (length > 0 && entry.buf_size >= kStreamedFrameBytes) {
        CopyPastTheCache(entry.data.get() + offset, payload.bytes, length);
    } else if (length > 0) {
        std::memcpy(entry.data.get() + offset, payload.bytes, length);
        PrefetchNextPlace(entry, offset + length, length);
    }
    entry.data_len += static_cast<uint32_t>(length);
    frame.placed_end = offset + length;
    frame.last_packet_id = header.packet_id;
    entry.MarkPacket(header.packet_id);
    return true;
}

unsigned GvspAssembly::PredictPayloads(PayloadPlace* places, unsigned count) {
    predicted_count_ = 0;
    if (last_slot_ < 0) {
        return 0;
    }
    const OpenFrame& frame = open_[static_cast<size_t>(last_slot_)];
    // Two open frames of one block: each packet is looked at whole.
    if (frame.store == nullptr || frame.header_bytes == 0 || frame.packet_bytes == 0 ||
        IsEncodedColourPayload(frame.payload_type) || frame.shares_block) {
        return 0;
    }
    Data& entry = frame.store->Entry(frame.index);
    count = std::min(count, kMaxPlaces);
    for (unsigned i = 0; i < count; ++i) {
        // Payload ids are 1 to the map's last but one (the trailer's).
        const uint64_t id = frame.last_packet_id + 1 + i;
        const uint64_t offset = frame.packet_bytes * (id - 1);
        const uint64_t end = PayloadEnd(frame, entry);
        if (id + 1 >= entry.PacketIds() || offset >= end) {
            break;
        }
        const size_t room = static_cast<size_t>(std::min<uint64_t>(frame.packet_bytes, end - offset));
        places[i] = PayloadPlace{entry.data.get() + offset, frame.header_bytes, room};
        predicted_[i] = Prediction{last_slot_, frame.block_id, id, frame.header_bytes, room};
        ++predicted_count_;
    }
    return predicted_count_;
}

bool GvspAssembly::TakePlacedPayload(unsigned index, const uint8_t* head, int len) {
    if (index >= predicted_count_ || head == nullptr) {
        return false;
    }
    const Prediction& predicted = predicted_[index];
    if (len < static_cast<int>(predicted.head) || len > shared_.real_data_size.load(std::memory_order_relaxed) ||
        static_cast<size_t>(len) - predicted.head > predicted.room) {
        return false;
    }
    GvspHeader header;
    if (!ParseGvspHeader(head, predicted.head, &header) || header.status == kGvspStatusResend ||
        header.format != GvspFormat::kPayload || header.header_bytes != predicted.head ||
        header.block_id != predicted.block_id || header.packet_id != predicted.packet_id) {
        return false;
    }
    OpenFrame& frame = open_[static_cast<size_t>(predicted.slot)];
    if (frame.store == nullptr || frame.block_id != predicted.block_id || header.packet_id <= frame.last_packet_id ||
        frame.shares_block) {
        return false;
    }
    // What deal_gvsp_data and OnPayload do with this packet, but the copy.
    if (shared_.empty_reads.load(std::memory_order_relaxed) != 0) {
        shared_.empty_reads.store(0, std::memory_order_relaxed);
    }
    frame.silent_waits = 0;
    frame.leaders_waited = 0;
    last_slot_ = predicted.slot;
    Data& entry = frame.store->Entry(frame.index);
    const size_t length = static_cast<size_t>(len) - predicted.head;
    if (entry.data_len + length > entry.buf_size) {
        return true;  // more than the frame holds
    }
    entry.data_len += static_cast<uint32_t>(length);
    frame.placed_end = frame.packet_bytes * (header.packet_id - 1) + length;
    frame.last_packet_id = header.packet_id;
    entry.MarkPacket(header.packet_id);
    return true;
}

// ---- trailer ----------------------------------------------------------------

bool GvspAssembly::OnTrailer(const GvspHeader& header, const uint8_t* body, size_t size) {
    uint16_t end_payload_type = 0;
    if (!ParseGvspTrailer(body, size, &end_payload_type)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(ERROR) << shared_.camera_tag << " short trailer packet, len:" << size
                       << " cur_block_id:" << header.block_id;
        }
        return false;
    }
    const int slot = FindForTrailer(header.block_id, end_payload_type);
    if (slot < 0) {
        OnTrailerWithoutFrame(header, end_payload_type);
        return false;
    }
    if (open_[static_cast<size_t>(slot)].payload_type != end_payload_type) {
        LoseOnOtherPayloadType(slot, header, end_payload_type);
        return false;
    }
    if (!MarkTrailerAndCheckWhole(slot)) {
        LoseFrame(slot, Settled::kTrailer);
        return true;
    }
    CompleteFrame(slot);
    return true;
}

void GvspAssembly::OnTrailerWithoutFrame(const GvspHeader& header, uint16_t end_payload_type) {
    OnStrayPacket(header, true, end_payload_type);
    const uint64_t hit = ZQ_LOG_HIT_COUNT();
    if (hit <= 2) {
        LOG(ERROR) << shared_.camera_tag << " not recv image header when recv PACK_END";
    } else if (hit % 100 == 0) {
        LOG(ERROR) << shared_.camera_tag << "[100] not recv image header when recv PACK_END "
                   << " cur_block_id:" << header.block_id << " packet_id:" << header.packet_id;
    }
}

void GvspAssembly::LoseOnOtherPayloadType(int slot, const GvspHeader& header, uint16_t end_payload_type) {
    const OpenFrame& frame = open_[static_cast<size_t>(slot)];
    const uint64_t hit = ZQ_LOG_HIT_COUNT();
    if (hit <= 2) {
        LOG(ERROR) << shared_.camera_tag << " end packet error...when recv PACK_END";
    } else if (hit % 100 == 0) {
        LOG(ERROR) << shared_.camera_tag << "[100] end packet error...when recv PACK_END, block_id:" << frame.block_id
                   << " cur_block_id:" << header.block_id << " payload_type:" << frame.payload_type
                   << " end_payload_type:" << end_payload_type;
    }
    LoseFrame(slot, Settled::kTrailer);
}

bool GvspAssembly::MarkTrailerAndCheckWhole(int slot) {
    const OpenFrame& frame = open_[static_cast<size_t>(slot)];
    Data& entry = frame.store->Entry(frame.index);
    entry.MarkPacket(entry.PacketIds() - 1);  // the trailer's place, whatever id it carries
    // Packets lie apart, each in its own place, so bytes that add up to the
    // end of the last one (the frame's size, when its leader told it) leave
    // no place unwritten: a short packet amid a frame of announced size does.
    const bool whole = entry.MissingPackets() == 0 &&
                       entry.data_len == (frame.payload_bytes != 0 ? frame.payload_bytes : frame.placed_end);
    // The two-sensor camera's colour frames are handed on as they came.
    return whole || (frame.type == WireImageType(ImageKind::kColour) &&
                     DeviceTypeTraitsOf(shared_.device_type).keeps_partial_colour);
}

void GvspAssembly::CompleteFrame(int slot) {
    FenceStreamedBytes();
    const OpenFrame frame = open_[static_cast<size_t>(slot)];
    Settle(slot, Settled::kTrailer);
    // Older frames of this store are past their trailer's time.
    LoseOlder(frame.store, frame.order);
    if (start_ended_) {
        return;
    }
    UpdateRate(frame.type);
    if (IsEncodedColourPayload(frame.payload_type)) {
        QueueEncodedColour(frame);
    } else if (PushCallback() != nullptr) {
        DeliverFrame(frame);
    } else {
        frame.store->Publish(frame.index, frame.sensor_time, ReceiveTimeUs(), frame.leader_word24,
                             frame.multi_machine_flag);
    }
}

void GvspAssembly::QueueEncodedColour(const OpenFrame& frame) {
    // The frame's own buffer for the colour thread's decoder, shared, not
    // copied: the store refills no buffer while the queue or the decoder
    // holds it.  Lost when the camera's encoding is not one it decodes.
    const Data& entry = frame.store->Entry(frame.index);
    const int encoding = shared_.rgb_enc_type.load(std::memory_order_relaxed);
    if (!DecodedColourEncoding(encoding)) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(ERROR) << shared_.camera_tag << "  device_info_.rgb_enc_type:" << encoding
                       << " different recv payload_type:" << frame.payload_type << " lost it...";
        } else if (hit % 100 == 0) {
            LOG(ERROR) << shared_.camera_tag << "[100] device_info_.rgb_enc_type:" << encoding
                       << " different recv payload_type:" << frame.payload_type << " lost it...";
        }
        frame.store->Retire(frame.index);
        ReportLost(frame.type, frame.payload_type, frame.pixel_format, frame.sensor_time, frame.leader_word24,
                   frame.multi_machine_flag);
        return;
    }
    auto colour = std::make_shared<H264Data>();
    colour->payload_type = frame.payload_type;
    colour->size = entry.data_len;
    colour->data = entry.data;
    colour->capacity = entry.capacity;
    frame.store->Retire(frame.index);
    colour->recv_time = ReceiveTimeUs();
    colour->sensor_time = frame.sensor_time;
    colour->leader_word24 = frame.leader_word24;
    std::shared_ptr<H264Data> dropped;
    bool first = false;
    const size_t made_room = shared_.encoded.Push(std::move(colour), &dropped, &first);
    // The decoding thread looks at the queue before each pause and takes
    // every frame before it pauses again: a frame behind another finds it
    // awake.
    if (first && shared_.colour_queued) {
        shared_.colour_queued();
    }
    if (made_room > 0) {
        // The oldest waiting frame made room.
        ReportLost(WireImageType(ImageKind::kColour), dropped->payload_type, 0, dropped->sensor_time,
                   dropped->leader_word24, frame.multi_machine_flag, true);
    }
}

void GvspAssembly::DeliverFrame(const OpenFrame& frame) {
    // The record points into the store's entry, valid while the callback runs.
    const Data& entry = frame.store->Entry(frame.index);
    record_.img_type = frame.type;
    record_.payload_type = frame.payload_type;
    record_.data_size = frame.pixel_format;
    record_.elem_type = 0;
    record_.channels = 0;
    record_.width = static_cast<int32_t>(entry.width != 0 ? entry.width : entry.buf_size);
    record_.height = static_cast<int32_t>(entry.height != 0 ? entry.height : 1);
    if (frame.type == WireImageType(ImageKind::kColour)) {
        const bool uncompressed = IsUncompressedColour(frame.payload_type);
        record_.channels = uncompressed ? 1 : 3;
        record_.elem_type = uncompressed && frame.pixel_format != kPixelFormatMono8 ? 2 : 0;
        record_.data_size = static_cast<uint32_t>(static_cast<uint64_t>(record_.width) *
                                                  static_cast<uint64_t>(record_.height) * (uncompressed ? 2 : 1));
        if (entry.data_len != entry.buf_size) {
            CountLostFrame(WireImageType(ImageKind::kColour));
        }
    }
    record_.sensor_time = frame.sensor_time;
    record_.recv_time = ReceiveTimeUs();
    record_.data = entry.data.get();
    record_.frame = entry.data;
    record_.frame_bytes = entry.buf_size;
    record_.leader_word24 = frame.leader_word24;
    record_.multi_machine_flag = frame.multi_machine_flag;
    if (frame.type == WireImageType(ImageKind::kDepth) || frame.type == WireImageType(ImageKind::kAlgorithm)) {
        LOG(INFO) << shared_.camera_tag << " recv new frame, img_type:" << frame.type
                  << " sensor_time:" << record_.sensor_time << " recv_time:" << record_.recv_time << " delay_time:"
                  << static_cast<int64_t>(record_.recv_time) - static_cast<int64_t>(record_.sensor_time);
    }
    // Before the call: a stop and start from inside it may have the next
    // start's receive thread feed this store while this one ends.  The
    // record's share keeps the buffer from the next frame until it is let go.
    frame.store->Retire(frame.index);
    Deliver(0);
    // Let go: the entry's buffer is refilled only when no one holds it.
    record_.frame.reset();
    record_.frame_bytes = 0;
}

void GvspAssembly::UpdateRate(int image_type) {
    if (image_type == WireImageType(ImageKind::kAlgorithm) || image_type < 0 ||
        image_type >= static_cast<int>(rates_.size())) {
        return;
    }
    TImgData* store = shared_.stores.Get(image_type);
    if (store == nullptr) {
        return;
    }
    RateWindow& window = rates_[static_cast<size_t>(image_type)];
    const int64_t now = SteadyMs();
    if (now - window.start_ms >= 1000) {
        store->set_fps(static_cast<float>(window.frames));
        window.frames = 0;
        window.start_ms = now;
    }
    ++window.frames;
}

void GvspAssembly::CountLostFrame(int image_type) {
    if (image_type >= 0 && image_type < kLostFrameCounters) {
        shared_.lost_frames[static_cast<size_t>(image_type)].fetch_add(1, std::memory_order_relaxed);
    }
}

void GvspAssembly::NoteColourLoss(int image_type) {
    if (image_type == WireImageType(ImageKind::kColour) &&
        DecodedColourEncoding(shared_.rgb_enc_type.load(std::memory_order_relaxed))) {
        // The units after it may refer to its picture.
        shared_.encoded.MarkLoss();
    }
}

void GvspAssembly::ReportLost(int image_type, uint16_t payload_type, uint32_t pixel_format, uint64_t sensor_time,
                              int32_t leader_word24, int32_t multi_machine_flag, bool dropped_from_queue) {
    if (start_ended_) {
        return;  // counted for the stream that was, not the one that runs
    }
    if (!dropped_from_queue) {
        NoteColourLoss(image_type);
    }
    CountLostFrame(image_type);
    if (TImgData* store = shared_.stores.Get(image_type)) {
        store->CountLost();
    }
    if (PushCallback() == nullptr) {
        return;
    }
    record_.img_type = image_type;
    record_.payload_type = payload_type;
    record_.data_size = pixel_format;
    record_.elem_type = 0;
    record_.width = 0;
    record_.height = 0;
    record_.channels = 0;
    record_.sensor_time = sensor_time;
    record_.recv_time = ReceiveTimeUs();
    record_.data = nullptr;
    record_.leader_word24 = leader_word24;
    record_.multi_machine_flag = multi_machine_flag;
    Deliver(ZQ_E_FRAME_LOSS);
}

uint64_t GvspAssembly::ReceiveTimeUs() {
    uint64_t now = static_cast<uint64_t>(get_time_us());
    // Within a second behind (two parts in one microsecond, a small clock
    // step): one microsecond after the last; further behind, the clock was
    // set back and its time holds.
    if (now <= last_recv_time_ && last_recv_time_ - now < 1000000u) {
        now = last_recv_time_ + 1;
    }
    last_recv_time_ = now;
    return now;
}

void GvspAssembly::Deliver(int code) {
    if (NewFrameFunc callback = PushCallback()) {
        callback(code, &record_, shared_.callback_owner.load(std::memory_order_acquire));
        shared_.part_delivered.exchange(true);
        // A stop and start from inside the call: the next start's assemblies
        // may fill the stores already, so this one touches them no more.
        if (shared_.starts.load(std::memory_order_acquire) != static_cast<uint32_t>(feeder_ >> 32)) {
            EndStart();
        }
    }
}

void GvspAssembly::EndStart() {
    start_ended_ = true;
    // Its open frames are dropped as they are, their entries left to the
    // store's next feeder: not retired, reported or counted.
    for (OpenFrame& frame : open_) {
        frame.store = nullptr;
    }
    last_slot_ = -1;
    predicted_count_ = 0;
}

}  // namespace FQAPI
