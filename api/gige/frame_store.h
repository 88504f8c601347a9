// The frame stores of a GigE camera's streams: one `TImgData` per image type,
// five `Data` frame records used in turn by the stream assembly, the index of
// the newest complete frame, the frame rate and a reader copy; the colour
// records `H264Data` and the queue of encoded colour frames; and the per-part
// record `frame_in_data_info` handed to the new-frame callback.
//
// Threads: the receive thread that feeds a store writes its entries without a
// lock (only it touches them between leader and trailer); the ready index, the
// lost count, the reader copy and the taking of a frame are under the store's
// mutex, which the receive thread takes once per frame (at the leader and at
// publishing), never per datagram.  Buffers are allocated only when a frame's
// size changes (beyond what the buffer holds, for the kinds that announce
// their size per frame) or a reader holds the buffer and no spare the store
// kept from an earlier such reader fits; the packet map is a byte per packet
// id, reused across frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "api/gige/image_kind.h"

namespace FQAPI {

constexpr int kFrameRingEntries = 5;
// Buffers a store keeps while others hold them (see TImgData::push_frame),
// at most this many and this many bytes between them.  Enough for what the
// colour decoder keeps since a key frame.
constexpr size_t kSpareBuffers = 64;
constexpr uint64_t kSpareBytes = 32u << 20;
// A spare no one else holds any more goes when this many frames have not
// taken it: it serves a run of held frames again, not a stream that no
// longer holds any.
constexpr uint64_t kSpareIdleFrames = 2 * kSpareBuffers;
// Lost-frame counters, indexed by image type.
constexpr int kLostFrameCounters = 16;

// What a frame record says of its frame, the packet map aside.  Copies
// share the byte buffer.
struct FrameFields {
    std::shared_ptr<uint8_t[]> data;
    uint32_t width = 0;  // 0 for JPEG, encoded colour and algorithm data
    uint32_t height = 0;
    uint32_t buf_size = 0;  // bytes of the frame `data` holds
    uint64_t capacity = 0;  // bytes allocated at `data` (buf_size or more)
    uint32_t data_len = 0;  // bytes received for the current frame
    uint32_t pixel_format = 0;
    uint16_t payload_type = 0;
    uint64_t block_id = 0;
    uint64_t sensor_time = 0;                              // microseconds, set when published
    uint64_t recv_time = 0;                                // microseconds since 1970, set when published
    int32_t leader_word24 = 0;                             // the camera's frame number, set when published
    std::chrono::steady_clock::time_point published_at{};  // set when published
    int32_t multi_machine_flag = 0;
};

// One frame of one image type: its fields and, while the assembly fills
// it, its packet map.  Copies share the byte buffer and copy every field
// and the packet map; a reader's copy of a frame (the store's reader copy,
// take_latest_img) takes the fields alone, since no one who takes a frame
// reads the map, and so copies no map per frame.
struct Data : FrameFields {
    // Per expected packet id (0 the leader, then the payload packets, the
    // last one the trailer): 1 received, 0 not yet.
    std::vector<uint8_t> packets;
    uint64_t packets_received = 0;

    uint64_t PacketIds() const { return packets.size(); }
    // Marks one id received; ids beyond the map change nothing.
    void MarkPacket(uint64_t id) {
        if (id < packets.size() && packets[id] == 0) {
            packets[id] = 1;
            ++packets_received;
        }
    }
    bool HasPacket(uint64_t id) const { return id < packets.size() && packets[id] != 0; }
    uint64_t MissingPackets() const { return packets.size() - packets_received; }
    // collect_lost_packets: the ids not received, ascending (diagnostics only;
    // the assembly asks MissingPackets).
    std::vector<uint64_t> CollectLostPackets() const;
};

// The camera's colour encodings (ZQ_INT_2D_ENCODE_TYPE) whose frames go
// through the encoded queue to the colour decoder.
inline bool DecodedColourEncoding(int64_t encoding) { return encoding >= 1 && encoding <= 3; }

// A colour frame: encoded (in the queue), decoded BGR, or the device's
// current colour record.
struct H264Data {
    bool decoded = false;
    uint32_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t payload_type = 0;
    uint64_t recv_time = 0;
    uint64_t sensor_time = 0;
    int32_t pixel_format = 0;
    int32_t leader_word24 = 0;
    std::shared_ptr<uint8_t[]> data;
    // Bytes allocated at `data` when more than `size` (a frame store's
    // buffer, shared): what holding `data` keeps from the system.
    uint64_t capacity = 0;
    // An encoded unit of the stream before this one was lost: the pictures
    // it and the units after it refer to may be missing.
    bool follows_loss = false;
};

// The per-part record of the new-frame callback.  Each delivering thread
// fills a record of its own; the callee copies what it keeps.
struct frame_in_data_info {
    uint16_t payload_type = 0;
    int32_t img_type = 0;
    uint32_t data_size = 0;  // colour: bytes in data; other parts: the leader's pixel format
    int32_t leader_word24 = 0;
    int32_t multi_machine_flag = 0;
    int32_t elem_type = 0;    // colour parts only: 0 8-bit, 2 16-bit samples
    int32_t width = 0;        // the entry's width, or its buffer size when that is 0
    int32_t height = 0;       // the entry's height, or 1
    int32_t channels = 0;     // colour parts only
    uint8_t* data = nullptr;  // null in lost-part reports
    uint64_t sensor_time = 0;
    uint64_t recv_time = 0;
    // The store's buffer `data` lies in, shared while the part is delivered so
    // that the part can be handed on without a copy (the store refills no
    // buffer another holder keeps); null when the part has none.
    std::shared_ptr<uint8_t[]> frame;
    uint32_t frame_bytes = 0;  // what `frame` holds from `data` on
};

// What a fetch of a whole frame set waits on: which stores hold a ready
// frame, one bit per store, and one wake-up when the last store the fetch
// waits for gets one (instead of one per store).  A store sets and clears
// its bit under its own mutex, as its ready index changes; the fetch reads
// the bits without a store's lock.  The fetch sleeps on a futex word that
// every wake-up changes, so a wake-up takes no lock, and makes the system
// call only while a fetch sleeps or is about to.
class FrameSetSignal {
public:
    // The store of `bit` has a ready frame now / has none now.
    void MarkReady(uint32_t bit) { ready_.fetch_or(bit); }
    void MarkTaken(uint32_t bit) { ready_.fetch_and(~bit); }
    uint32_t ready() const { return ready_.load(); }
    // After a MarkReady, with no store's lock held: wakes the fetches
    // waiting when the set of one of them is whole.
    void Notify();
    // How many times Notify has woken the waiting fetches.
    uint64_t wake_ups() const { return wake_ups_.load(std::memory_order_relaxed); }
    // Waits until every store of `wanted` has a ready frame, `stopped()`
    // is true (made true before the WakeAll that tells of it), or
    // `deadline`; may wake early.  Returns whether the set is whole.
    template <typename Stopped>
    bool WaitForSet(uint32_t wanted, std::chrono::steady_clock::time_point deadline, Stopped&& stopped);
    // Wakes every waiting fetch (the stream stops).
    void WakeAll();

private:
    // Wanted by no fetch: no wake-up.  Wanted by more than one: a wake-up
    // for every store's frame (each fetch looks at its own set).
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kEvery = ~0u;

    // A fetch begins / ends waiting for `wanted`.
    void Enter(uint32_t wanted);
    void Leave();
    // Sleeps while the wake word still holds `seen`, at most until
    // `deadline`; false once the deadline has passed.
    bool Sleep(uint32_t seen, std::chrono::steady_clock::time_point deadline);
    // Changes the wake word and wakes the fetches asleep on it.
    void Wake();

    std::atomic<uint32_t> ready_{0};
    std::atomic<uint32_t> wanted_{kNone};
    std::atomic<uint64_t> wake_ups_{0};
    // The futex word: one more for every wake-up.
    std::atomic<uint32_t> wake_word_{0};
    // Fetches in Sleep: the wake-up makes the system call only for them.
    std::atomic<uint32_t> sleepers_{0};
    std::mutex mutex_;  // over waiters_ and the wanted set it gives, for a fetch's start and end only
    int waiters_ = 0;
};

template <typename Stopped>
bool FrameSetSignal::WaitForSet(uint32_t wanted, std::chrono::steady_clock::time_point deadline, Stopped&& stopped) {
    Enter(wanted);
    bool whole = false;
    bool timed_out = false;
    for (;;) {
        // Read before the look, with the order a wake-up's change of it
        // gives: a wake-up after it (a store's bit, a stop) lets the sleep
        // below not begin; one before it is seen by the look.
        const uint32_t seen = wake_word_.load(std::memory_order_acquire);
        whole = (ready_.load() & wanted) == wanted;
        if (whole || stopped() || timed_out) {
            break;
        }
        timed_out = !Sleep(seen, deadline);
    }
    Leave();
    return whole;
}

// One image type's store.
class TImgData {
public:
    // `signal` (when given) learns from `ready_bit` whether this store
    // holds a ready frame.
    explicit TImgData(FrameSetSignal* signal = nullptr, uint32_t ready_bit = 0);
    TImgData(const TImgData&) = delete;
    TImgData& operator=(const TImgData&) = delete;

    // push_frame: opens the next entry for a new frame (the receive thread
    // that feeds this store).  The entry takes the buffer retired last (see
    // Retire) when a free one fits the frame, else it refills its own; a
    // buffer is made only when the frame's size changes or a reader still
    // holds the entry's buffer (the reader copy or a record taken from it
    // keeps the old one unchanged) and none of the spares fits: a buffer
    // displaced while held becomes a spare, and serves again once its last
    // other holder lets it go (the colour decoder keeps a run of encoded
    // frames' buffers, and gives them back a run at a time; the spares are
    // bounded by kSpareBuffers and kSpareBytes, the oldest going first, and
    // one left idle for kSpareIdleFrames goes); a
    // frame without a width (JPEG, encoded colour), whose size changes from
    // frame to frame, gets a buffer with room to spare and refills one that
    // holds it and at most twice it.  The
    // packet map gets `packet_ids` ids, the leader's marked received.  An
    // entry still marked ready or published is unmarked first, and its frame
    // number cleared, so no reader takes a frame that is being overwritten.  Returns the entry's index, or
    // -1 when no buffer of that size can be had (the entry is left empty).
    int push_frame(uint32_t height, uint32_t width, uint64_t size, uint64_t block_id, uint16_t payload_type,
                   uint32_t pixel_format, uint64_t packet_ids);

    // The receive thread's view of its entries (no lock: only it writes them
    // while a frame is assembled).
    Data& Entry(int index) { return entries_[static_cast<size_t>(index)]; }
    const Data& Entry(int index) const { return entries_[static_cast<size_t>(index)]; }
    int newest_index() const { return newest_index_; }
    // The entry among the five opened ones whose block id is `block_id`, or -1.
    int FindBlock(uint64_t block_id) const;

    // The entry's frame is over for the store: handed to the new-frame
    // callback, queued for the decoder, or lost, and never published, so no
    // reader takes it from here.  Its buffer, once no one else holds it, is
    // the first the next push_frame of its size takes: the buffer let go of
    // last is the one most likely still in the cache.  The receive thread
    // that feeds this store.
    void Retire(int index);

    // A complete frame: its times, frame number and interference word go
    // into the entry and it becomes the ready entry, under the mutex; a
    // fetch waiting in WaitForPublish wakes.
    void Publish(int index, uint64_t sensor_time, uint64_t recv_time, int32_t leader_word24,
                 int32_t multi_machine_flag);
    // One more frame reported lost since the last take.
    void CountLost();

    // The one assembly that fills this store's entries (they are written
    // without a lock): `feeder` is a stream start's number (high 32 bits)
    // and an assembly of it (low 32 bits).  True when the store has no
    // feeder, is this one's, or was an earlier start's (whose receive thread
    // may still be ending): then it is this one's from now on.  False for a
    // second assembly of the same start (a camera sending one kind on two
    // channels) and for one of an earlier start.  Once per leader.
    bool ClaimFeeder(uint64_t feeder);

    // Frames completed in the last one-second window.
    float fps() const { return fps_.load(std::memory_order_relaxed); }
    void set_fps(float fps) { fps_.store(fps, std::memory_order_relaxed); }

    // take_latest / take_latest_img: hand out the reader copy once.  Frames
    // other than uncompressed images (and any of width 0) are given as
    // width = buffer size, height 1; `out` gets an empty packet map.
    bool take_latest(uint8_t** data, uint32_t* width, uint32_t* height, uint32_t* pixel_format, uint16_t* payload_type);
    bool take_latest_img(Data& out);

    // reset_frame_ring: no ready frame, none lost, no reader frame, rate
    // 1e-5.  The entries and their buffers stay, so a receive thread still
    // writing into one is not disturbed.
    void reset_frame_ring();

    // What the synchronised fetch works with, under the store's mutex: a
    // guard, then the fields below.
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    int ready_index() const { return ready_index_; }
    int lost_count() const { return lost_count_; }
    // The frame-number lookup, with the lock held.  Only published entries
    // are looked at: one being filled, or one whose frame went to the
    // new-frame callback or was lost, carries no frame number of its own
    // (0, as a camera without frame numbers sends) and its receive thread
    // writes it without the lock.
    struct NumberedEntry {
        int index = -1;       // -1: none to take yet
        bool matched = true;  // false when the number gave way to the largest one
    };
    // The ready entry when it has `frame` (or `frame` is 0: any number), else
    // the published entry with it; failing that, with `give_way`, the
    // published entry with the largest number.
    NumberedEntry FindNumberedLocked(uint32_t frame, bool give_way) const;
    // Takes entry `index` into the reader copy (sharing its buffer): ready
    // flag set, ready index and lost count -1.  Call with the lock held.
    void TakeLocked(int index);
    // The ready entry into the reader copy, as TakeLocked; false when none is ready.
    bool TakeReady();
    bool ready_flag() const { return ready_flag_; }
    const FrameFields& reader() const { return reader_; }
    // With `lock` (from Lock()) held: waits until a frame is published or
    // WakeWaiters is called, at most until `deadline`; may wake early.
    void WaitForPublish(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
        published_.wait_until(lock, deadline);
    }
    // Wakes every fetch waiting in WaitForPublish (the stream stops).
    void WakeWaiters();

private:
    // The warmest retired buffer that no one else holds and whose capacity
    // lies in [size, largest] (what push_frame would refill), swapped into
    // entry `index` with its sizes; the entry's own buffer goes to the
    // retired entry in its place.
    void TakeWarmBuffer(int index, uint64_t size, uint64_t largest);
    // The entry's sizes and an empty packet map of `packet_ids` ids, the
    // leader's marked received, for a frame of `size` bytes.
    static void FillEntry(Data& entry, uint64_t size, uint64_t packet_ids);
    // Entry `index`'s buffer, which someone else holds, kept as a spare.
    void KeepSpare(int index);
    // A spare no one else holds with a capacity in [size, largest], the one
    // kept last, moved into entry `index` in place of its buffer; false
    // when there is none.
    bool TakeSpare(int index, uint64_t size, uint64_t largest);
    // Lets go of the spares idle for kSpareIdleFrames.
    void AgeSpares();

    std::array<Data, kFrameRingEntries> entries_;
    int newest_index_ = -1;
    // Per entry, when its buffer was let go of (a count of retirements), 0
    // while its frame may be read through the store.  The feeding thread's;
    // atomic because a receive thread stopped from inside a callback may
    // still be ending its datagram (losing frames) while the next start's
    // thread feeds the store.
    std::array<std::atomic<uint64_t>, kFrameRingEntries> retired_{};
    std::atomic<uint64_t> retirements_{0};
    // The feeding thread's, as the entries are.
    struct Spare {
        std::shared_ptr<uint8_t[]> data;
        uint64_t capacity = 0;
        uint64_t kept = 0;        // when it became a spare (a count of them), 0 for an empty slot
        uint64_t idle_since = 0;  // the frame it was first seen no one else held at, 0 before
    };
    std::array<Spare, kSpareBuffers> spares_;
    uint64_t spare_bytes_ = 0;
    uint64_t spares_kept_ = 0;
    uint64_t frames_pushed_ = 0;
    std::atomic<float> fps_{0.0f};
    std::atomic<uint64_t> feeder_{0};
    // Sets ready_index_ (-1: none) and the signal's bit; under mutex_.
    void SetReadyIndex(int index);

    FrameSetSignal* const signal_;
    const uint32_t ready_bit_;
    std::mutex mutex_;
    std::condition_variable published_;
    int ready_index_ = -1;
    int lost_count_ = -1;
    // Per entry: its frame is published and stays whole until push_frame
    // opens the entry again (under the mutex).
    std::array<bool, kFrameRingEntries> in_history_{};
    FrameFields reader_;
    bool ready_flag_ = false;
};

// The stores of a device, one per image kind, each made by the first leader
// of its type and freed with this object.  Lookups are lock-free; the int
// forms take the wire's image type.
class FrameStores {
public:
    FrameStores() = default;
    ~FrameStores();
    FrameStores(const FrameStores&) = delete;
    FrameStores& operator=(const FrameStores&) = delete;

    // Null when the type has no store or none was made yet.
    TImgData* Get(ImageKind kind) const;
    TImgData* Get(int image_type) const;
    // Makes the store when there is none; null for a type without a store.
    TImgData* GetOrCreate(int image_type);
    // reset_frame_ring on every store that exists (clear_buf_data).
    void ResetAll();
    // WakeWaiters on every store that exists, and on the frame-set signal.
    void WakeWaiters();
    // Whether each store holds a ready frame, and the wait for a whole set;
    // ReadyBit is a kind's bit in it.
    FrameSetSignal& signal() { return signal_; }
    static constexpr uint32_t ReadyBit(ImageKind kind) { return 1u << static_cast<unsigned>(kind); }

private:
    // `body` on every store that exists.
    template <typename Body>
    void ForEach(Body&& body) const;

    ByImageKind<std::atomic<TImgData*>> stores_;
    FrameSetSignal signal_;
};

// The encoded colour frames waiting for the decoding thread, oldest first.
// Bounded: a decoder that falls behind (or none at all) makes the oldest
// frames go, counted, instead of memory growing without end.
class EncodedColourQueue {
public:
    static constexpr size_t kLimit = 32;

    // Appends; returns the number of old frames dropped to make room (0 or
    // 1), and hands the dropped one to `dropped` when given (so its loss can
    // be reported under its own labels; it is released by the caller,
    // outside the lock).  `first` (when given) tells whether the queue was
    // empty before: the decoding thread sleeps only on an empty queue, so
    // only that frame needs to wake it.
    // A frame that takes the place of a dropped one follows a loss.
    size_t Push(std::shared_ptr<H264Data> frame, std::shared_ptr<H264Data>* dropped = nullptr, bool* first = nullptr);
    // A frame of the stream was lost before it reached the queue: the next
    // one pushed follows a loss.
    void MarkLoss();
    // The oldest frame, or null; `generation` (when given) gets the
    // generation it was taken in.
    std::shared_ptr<H264Data> Pop(uint64_t* generation = nullptr);
    size_t Size() const;
    // Swaps the queue with an empty one and begins a new generation (a
    // stream stop): a frame taken before is of an older one.  The frames
    // are released outside the lock.
    void Clear();
    uint64_t Generation() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<H264Data>> frames_;
    uint64_t generation_ = 0;
    bool loss_before_next_ = false;
};

}  // namespace FQAPI
