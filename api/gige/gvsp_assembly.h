// Frame assembly of one GigE stream socket: each datagram the socket's
// receive thread reads goes through `GvspAssembly::deal_gvsp_data`, which
// reads its header, places leader, payload and trailer packets into the frame
// stores, and at the trailer publishes the frame, hands it to the new-frame
// callback, queues it for the colour decoder, or counts it lost.
//
// `GvspStreamShared` is what a device shares with all its stream sockets:
// the stores, the settings the assembly reads and the counters and flags it
// writes.  One `GvspAssembly` per receive thread holds that thread's receive
// state and its own per-part record, so no two threads ever fill one record.
//
// Per datagram: parse, bound-check, one copy into the preallocated entry,
// mark the packet id.  No allocation (a buffer only when a frame's size
// changes), no lock (a store's mutex once per frame), no log line except the
// rate-limited ones.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "api/gige/frame_store.h"
#include "api/gige/gvsp_packets.h"

namespace FQAPI {

// The new-frame callback: code 0 (a complete part) or -19 (a lost part, data
// null), the record (valid during the call), the owner given with it.
using NewFrameFunc = void (*)(int code, frame_in_data_info* info, void* owner);

struct GvspStreamShared {
    GvspStreamShared();

    FrameStores stores;
    EncodedColourQueue encoded;

    // Settings, read per datagram or per frame.
    std::atomic<int> real_data_size{1472};  // gvsp_real_data_size_: read-back packet size - 28
    std::atomic<int> rgb_enc_type{0};       // 1 H.264, 2 HEVC, 3 MJPEG; 0 and 4 need no decoder
    std::atomic<bool> frame_push{false};    // per-part delivery
    std::atomic<NewFrameFunc> callback{nullptr};
    std::atomic<void*> callback_owner{nullptr};

    // Set before the receive threads start, constant while they run.
    int device_type = 0;
    int idle_multiplier = 10;  // 50 for the types of slow streams
    bool firewall_on = false;
    bool user_admin = false;
    std::function<int()> trigger_mode;  // the cached trigger-mode setting; 0 when empty
    std::string camera_tag;             // in front of the log lines
    // Called once a frame is queued in `encoded` while it was empty (a
    // receive thread, at most once per frame): wakes the colour thread.  Set
    // when the device is made.
    std::function<void()> colour_queued;

    // Stream starts, counted by the device before it makes each start's
    // assemblies, and the assemblies made: what a store's feeder is named by
    // (TImgData::ClaimFeeder).
    std::atomic<uint32_t> starts{1};
    std::atomic<uint32_t> assemblies{0};
    void NewStart() { starts.fetch_add(1, std::memory_order_relaxed); }

    // Written by the receive threads.
    std::atomic<int> empty_reads{0};
    std::atomic<bool> stream_confirmed{false};  // set by the start once the first frames came
    std::atomic<bool> stream_silent{false};     // read by the heartbeat's stream watch
    std::atomic<bool> part_delivered{false};
    std::array<std::atomic<uint32_t>, kLostFrameCounters> lost_frames;  // by image type

    // The frames of each image type counted lost since the last take, each
    // counter emptied as it is read: a frame a receive thread counts
    // meanwhile is in this take or the next, never in neither.
    std::array<uint32_t, kLostFrameCounters> TakeLostFrames();

    // clear_buf_data: every store reset and the encoded queue emptied.
    void ClearBuffers();
};

class GvspAssembly {
public:
    // Frames one stream holds open at once (opened by a leader, waiting for
    // their trailer), and of one store: the newest and one whose trailer may
    // still come after the next leader.
    static constexpr size_t kOpenFrames = 12;
    static constexpr int kOpenFramesPerStore = 2;
    // A jump in block ids beyond this many is the camera's numbering
    // starting anew, not frames lost.
    static constexpr uint64_t kMaxBlockGap = 1024;
    // Receive time-outs (50 ms each on an image stream) without a packet of
    // an open frame after which its trailer is taken as lost.
    static constexpr uint8_t kSilentWaitsToLose = 3;
    // Leaders of other kinds opening frames on this stream while an open
    // frame got no packet, after which its trailer is taken as lost: its
    // kind stopped while the others go on.  While its kind goes on, a frame
    // still open at its store's third leader is lost there, and at most two
    // sets of the other kinds' leaders come before that one; a packet of it
    // starts the count again.
    static constexpr uint8_t kLeadersToLose = 12;
    static_assert(kLeadersToLose > kOpenFramesPerStore * (kImageKindCount - 1), "beyond its store's own limit");

    // `only_type`: the one image type this stream carries, when it is known
    // to carry one (0: any), so a frame lost before any leader came is
    // counted under it.
    // Each store is filled by one assembly of a start: a leader of a store
    // another assembly of the same start fills is refused (counted lost).
    // Nothing of `shared` is touched when the assembly goes: its receive
    // function may let go of the device's lease before it lets go of it.
    explicit GvspAssembly(GvspStreamShared& shared, int only_type = 0);
    GvspAssembly(const GvspAssembly&) = delete;
    GvspAssembly& operator=(const GvspAssembly&) = delete;

    // One datagram of `len` bytes, or when `data` is null a receive time-out
    // (`len` 0) or a failed receive (`len` -1, which changes nothing).
    // False for those and for a packet that was rejected or could not be
    // placed (bad length, resent packet, refused leader, trailer without
    // leader, trailer of another payload type, trailer of an unknown block);
    // true otherwise.
    bool deal_gvsp_data(const uint8_t* data, int len);

    // Frames opened by a leader and not yet delivered, published, queued or
    // counted lost (for tests and diagnostics).
    size_t open_frames() const;

    // For a receive that reads each datagram's header apart and its payload
    // straight into the frame: where the payload packets expected next go,
    // the `head` header bytes first and then at most `room` payload bytes at
    // `at`, for up to `count` packets after the last one placed in the frame
    // the last packet went to.  Returns how many (0: none to predict, as for
    // an encoded colour kind, whose payload starts with a prefix).
    struct PayloadPlace {
        uint8_t* at = nullptr;
        size_t head = 0;
        size_t room = 0;
    };
    static constexpr unsigned kMaxPlaces = 32;
    unsigned PredictPayloads(PayloadPlace* places, unsigned count);
    // Datagram `index` of the last prediction, `len` bytes, arrived so:
    // `head` holds its header and the rest lies at its place.  True when it
    // is the packet predicted and was taken where it lies, as deal_gvsp_data
    // would have taken it; false when it must go whole through
    // deal_gvsp_data instead.
    bool TakePlacedPayload(unsigned index, const uint8_t* head, int len);

private:
    // A frame between its leader and its end: its store entry and what its
    // leader said, so its trailer completes it under its own labels
    // whatever came in between.
    struct OpenFrame {
        TImgData* store = nullptr;  // null: the slot is free
        int type = 0;               // image type of the store
        int index = -1;             // the store entry
        uint64_t block_id = 0;
        uint64_t order = 0;           // when it was opened, for oldest and newest
        uint64_t last_packet_id = 0;  // the highest payload packet id placed (the leader's 0 at first)
        uint64_t packet_bytes = 0;    // image bytes each payload packet carries, for the leader's header form
        uint64_t payload_bytes = 0;   // image bytes its payload packets carry in all; 0: as many as they bring
        uint64_t placed_end = 0;      // where the bytes of the last payload packet placed end
        uint16_t payload_type = 0;
        uint32_t pixel_format = 0;
        uint64_t sensor_time = 0;
        int32_t leader_word24 = 0;
        int32_t multi_machine_flag = 0;
        uint8_t silent_waits = 0;    // receive time-outs since its last packet
        uint8_t leaders_waited = 0;  // leaders of other kinds since its last packet
        uint8_t header_bytes = 0;    // of its leader's header form
        bool shares_block = false;   // another open frame had its block id (looked at again when set)
    };
    // How a block was settled, remembered for the packets that come after.
    enum class Settled : uint8_t {
        kTrailer,     // its trailer came: delivered, published, queued or lost
        kAbandoned,   // counted lost without its trailer
        kLeaderless,  // packets without a leader, counted lost once
        kRefused,     // its leader was refused (and counted lost)
        kIgnored,     // an image type without a store: nothing of it is kept
    };
    struct SettledBlock {
        uint64_t block_id = 0;
        uint16_t payload_type = 0;
        Settled how = Settled::kTrailer;
        bool used = false;
    };
    static constexpr size_t kSettledBlocks = 16;

    void OnEmptyRead();
    bool OnLeader(const GvspHeader& header, const uint8_t* body, size_t size);
    bool OnPayload(const GvspHeader& header, const uint8_t* body, size_t size);
    // Where a frame's payload packets end in its entry: its payload's size
    // when its leader told it, else the entry's buffer.
    static uint64_t PayloadEnd(const OpenFrame& frame, const Data& entry);
    bool OnTrailer(const GvspHeader& header, const uint8_t* body, size_t size);
    void RefuseLeader(const GvspHeader& header, const GvspLeader& leader, const char* why);
    // push_frame into the type's store and an open-frame slot; a refused
    // leader when no packet id fits the datagram size or no buffer is had.
    bool Open(const GvspHeader& header, int image_type, const GvspLeader& leader);

    // The open frame a payload packet of `block_id` belongs to: the newest
    // that still waits for `packet_id`, else any of that block; -1 for none.
    int FindForPayload(uint64_t block_id, uint64_t packet_id) const;
    // Whether another open frame of the block of the frame in `slot` also
    // waits for `packet_id`: then the packet could be either's (payload
    // packets carry no kind), and placed in the wrong one it would have both
    // handed out whole with each other's bytes.  Clears the frame's
    // shares_block when no open frame shares its block any more.
    bool WaitedForByAnother(int slot, uint64_t packet_id);
    // The open frame a trailer of `block_id` ends: of its payload type
    // first, then the one with all its payload packets, then the newest.
    int FindForTrailer(uint64_t block_id, uint16_t end_payload_type) const;
    int FindOpen(int image_type, uint64_t block_id) const;
    // Room for one more frame of `image_type`: the oldest of its store (or
    // of all) counted lost when the limits are reached.
    void MakeRoom(int image_type);
    // A leader of `image_type` opens a frame: the open frames of other
    // kinds have waited one more for a packet; those that waited
    // kLeadersToLose are counted lost, oldest first.
    void LoseStopped(int image_type);
    // OnTrailer's steps: a trailer of no open frame, or of another payload
    // type than its frame's (that frame lost); the trailer's place marked,
    // and whether the frame came whole.
    void OnTrailerWithoutFrame(const GvspHeader& header, uint16_t end_payload_type);
    void LoseOnOtherPayloadType(int slot, const GvspHeader& header, uint16_t end_payload_type);
    bool MarkTrailerAndCheckWhole(int slot);
    // A whole frame settled: queued for the colour decoder (encoded colour),
    // delivered to the new-frame callback (push mode) or published.
    void CompleteFrame(int slot);
    void QueueEncodedColour(const OpenFrame& frame);
    void DeliverFrame(const OpenFrame& frame);
    // Counts the frame lost (and reports it in push mode); frees the slot.
    void LoseFrame(int slot, Settled how);
    // Frames of `store` opened before `order`: their trailer is not coming.
    void LoseOlder(const TImgData* store, uint64_t order);
    void Settle(int slot, Settled how);
    void Remember(uint64_t block_id, uint16_t payload_type, Settled how);
    const SettledBlock* FindSettled(uint64_t block_id) const;

    // A payload or trailer packet of no open frame: a late or repeated packet
    // of a settled block, or a frame whose leader was lost (counted once).
    void OnStrayPacket(const GvspHeader& header, bool trailer, uint16_t end_payload_type);
    // A leader's block id: the ids never seen between the highest so far and
    // it are whole frames lost, counted when `count_gaps` (less those that
    // came without their leader, counted then).
    void NoteBlock(const GvspHeader& header, bool count_gaps);
    // Behind the highest block id a leader brought: too late to tell.
    bool BlockBehind(const GvspHeader& header) const;
    // A leader's block: where kinds share block ids, the kind's own gap is
    // counted (less frames counted without their leader); else the stream's.
    void NoteLeaderBlock(const GvspHeader& header, int image_type);
    bool CountedLeaderless(uint64_t block_id) const;
    // The one image type this stream has opened frames of (before any: the
    // one it was made for), or 0.
    int OnlyType() const;

    void WatchInterference(int32_t flag);
    void UpdateRate(int image_type);
    void CountLostFrame(int image_type);
    // A colour frame of a camera that encodes colour was lost: the encoded
    // queue's next unit follows a loss.
    void NoteColourLoss(int image_type);
    // A lost frame: counted under its type (0 unknown) and in its store,
    // and reported to the new-frame callback (-19) in push mode.  A colour
    // frame lost before the encoded queue (`dropped_from_queue` false: the
    // queue marks its own drops) goes to NoteColourLoss.
    void ReportLost(int image_type, uint16_t payload_type, uint32_t pixel_format, uint64_t sensor_time,
                    int32_t leader_word24, int32_t multi_machine_flag, bool dropped_from_queue = false);
    // Hands the record to the callback; ends this start's work when the
    // callback made another start.
    void Deliver(int code);
    void EndStart();
    // Now, and later than this stream's last part, so each record it fills
    // carries a time of its own.
    uint64_t ReceiveTimeUs();
    NewFrameFunc PushCallback() const;

    GvspStreamShared& shared_;
    const uint64_t feeder_;  // this assembly's name as a store's feeder
    frame_in_data_info record_;

    // Receive state of this thread: what the last leaders said, for the
    // fields a leader form does not carry (the camera family's rule: other
    // leaders leave them as they are).
    uint32_t pixel_format_ = 0;
    uint64_t sensor_time_ = 0;
    int32_t leader_word24_ = 0;
    int32_t multi_machine_flag_ = 0;

    std::array<OpenFrame, kOpenFrames> open_{};
    // The packets PredictPayloads placed, by datagram index.
    struct Prediction {
        int slot = -1;
        uint64_t block_id = 0;
        uint64_t packet_id = 0;
        size_t head = 0;
        size_t room = 0;
    };
    std::array<Prediction, kMaxPlaces> predicted_{};
    unsigned predicted_count_ = 0;
    int last_slot_ = -1;  // where the last payload packet went: the next one's first guess
    uint64_t next_order_ = 1;
    std::array<SettledBlock, kSettledBlocks> settled_{};
    size_t next_settled_ = 0;
    bool seen_block_ = false;
    uint64_t highest_block_ = 0;
    std::array<uint64_t, 8> last_block_{};  // of each image type's last leader
    std::array<bool, 8> has_last_block_{};
    bool shared_block_ids_ = false;
    uint64_t last_recv_time_ = 0;
    // The stores this stream has opened frames in, by image type.
    std::array<bool, 8> fed_{};
    int only_type_ = 0;
    // Set once a callback stopped and started the stream: from then on this
    // assembly places, delivers and counts nothing.
    bool start_ended_ = false;

    struct RateWindow {
        int64_t start_ms = 0;
        uint32_t frames = 0;
    };
    std::array<RateWindow, 8> rates_{};  // by image type
};

}  // namespace FQAPI
