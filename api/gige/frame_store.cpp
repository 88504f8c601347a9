#include "api/gige/frame_store.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "api/gige/held_buffers.h"
#include "api/gige/image_kind.h"

namespace FQAPI {

namespace {

constexpr float kFpsAfterReset = 1e-5f;

bool IsUncompressed(uint16_t payload_type) { return payload_type == 1 || payload_type == 0x4001; }

// The futex system calls take the word's address.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

std::vector<uint64_t> Data::CollectLostPackets() const {
    std::vector<uint64_t> lost;
    for (uint64_t id = 0; id < packets.size(); ++id) {
        if (packets[id] == 0) {
            lost.push_back(id);
        }
    }
    return lost;
}

void FrameSetSignal::Notify() {
    const uint32_t wanted = wanted_.load();
    if (wanted == kNone || (wanted != kEvery && (ready_.load() & wanted) != wanted)) {
        return;
    }
    Wake();
    wake_ups_.fetch_add(1, std::memory_order_relaxed);
}

void FrameSetSignal::WakeAll() { Wake(); }

void FrameSetSignal::Enter(uint32_t wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the bits are read, as a store sets its bit before it
    // reads this: one of the two sees the other.
    wanted_.store(++waiters_ == 1 ? wanted : kEvery);
}

void FrameSetSignal::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--waiters_ == 0) {
        wanted_.store(kNone);
    }
}

bool FrameSetSignal::Sleep(uint32_t seen, std::chrono::steady_clock::time_point deadline) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (since <= 0) {
        return false;
    }
    // The steady clock is CLOCK_MONOTONIC, the clock of an absolute
    // FUTEX_WAIT_BITSET: the whole wait keeps its one deadline, however
    // often it wakes.
    const timespec at{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
    // Counted before the kernel compares the word, and the wake-up changes
    // the word before it reads the count (both sequentially consistent):
    // either the wake-up sees this sleeper, or the kernel sees the new word
    // and the sleep does not begin.
    sleepers_.fetch_add(1);
    const long slept = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_word_), FUTEX_WAIT_BITSET_PRIVATE, seen,
                               &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int error = errno;
    sleepers_.fetch_sub(1);
    // Woken, the word changed before the sleep, or a signal: look again.
    return slept == 0 || error == EAGAIN || error == EINTR;
}

void FrameSetSignal::Wake() {
    // Released to the fetch's acquiring read of the word: what was stored
    // before the wake-up (a store's bit, a stop) is seen by its next look.
    wake_word_.fetch_add(1);
    if (sleepers_.load() != 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

TImgData::TImgData(FrameSetSignal* signal, uint32_t ready_bit) : signal_(signal), ready_bit_(ready_bit) {}

void TImgData::SetReadyIndex(int index) {
    ready_index_ = index;
    if (signal_ != nullptr) {
        if (index >= 0) {
            signal_->MarkReady(ready_bit_);
        } else {
            signal_->MarkTaken(ready_bit_);
        }
    }
}

int TImgData::push_frame(uint32_t height, uint32_t width, uint64_t size, uint64_t block_id, uint16_t payload_type,
                         uint32_t pixel_format, uint64_t packet_ids) {
    const int index = (newest_index_ + 1) % kFrameRingEntries;
    {
        // The entry comes round again: a frame still marked ready there, or
        // one a reader looks up by its number, must not be taken while it is
        // being overwritten.
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_index_ == index) {
            SetReadyIndex(-1);
        }
        in_history_[static_cast<size_t>(index)] = false;
        entries_[static_cast<size_t>(index)].leader_word24 = 0;
    }
    newest_index_ = index;
    ++frames_pushed_;
    if (spare_bytes_ != 0) {
        AgeSpares();
    }
    // An image's size is fixed by the stream's settings; a frame without a
    // width announces its own, a little different each time, and takes a
    // buffer a few frames of the same stream fit in.
    const bool sized_per_frame = width == 0;
    // At least 1: an empty frame keeps the one-byte buffer it was given.
    const uint64_t largest_refilled = std::max<uint64_t>(sized_per_frame ? 2 * size : size, 1);
    TakeWarmBuffer(index, size, largest_refilled);
    retired_[static_cast<size_t>(index)].store(0, std::memory_order_relaxed);
    Data& entry = entries_[static_cast<size_t>(index)];
    entry.pixel_format = pixel_format;
    entry.payload_type = payload_type;
    entry.block_id = block_id;
    entry.height = height;
    entry.width = width;
    // A buffer a reader still holds (the reader copy, a record handed out
    // from it, the colour decoder's queue) is left to the reader: refilling
    // it would change a frame while it is read.
    const bool held = entry.data && entry.data.use_count() > 1;
    if (!entry.data || entry.capacity < size || entry.capacity > largest_refilled || held) {
        if (held) {
            KeepSpare(index);
        }
        if (TakeSpare(index, size, largest_refilled)) {
            FillEntry(entry, size, packet_ids);
            return index;
        }
        const uint64_t capacity = std::max<uint64_t>(sized_per_frame ? size + size / 4 : size, 1);
        // calloc: the pages of a large buffer come zeroed from the system and
        // are touched only as packets fill them.
        std::shared_ptr<uint8_t[]> buffer(static_cast<uint8_t*>(std::calloc(capacity, 1)), std::free);
        if (!buffer) {
            entry.buf_size = 0;
            entry.capacity = 0;
            entry.data.reset();
            entry.packets.clear();
            entry.packets_received = 0;
            return -1;
        }
        entry.capacity = capacity;
        entry.data = std::move(buffer);
    } else {
        AfterTheLastHolder(entry.data);  // the count was read relaxed
    }
    FillEntry(entry, size, packet_ids);
    return index;
}

void TImgData::FillEntry(Data& entry, uint64_t size, uint64_t packet_ids) {
    entry.buf_size = static_cast<uint32_t>(size);
    entry.data_len = 0;
    // assign keeps the vector's storage when it already holds enough ids.
    entry.packets.assign(packet_ids, 0);
    entry.packets_received = 0;
    entry.MarkPacket(0);
}

void TImgData::KeepSpare(int index) {
    Data& entry = entries_[static_cast<size_t>(index)];
    if (entry.capacity > kSpareBytes) {
        entry.data.reset();
        return;
    }
    // The oldest spares go while no slot is empty or the bytes would not fit.
    for (;;) {
        Spare* empty = nullptr;
        Spare* oldest = nullptr;
        for (Spare& spare : spares_) {
            if (spare.kept == 0) {
                empty = empty != nullptr ? empty : &spare;
            } else if (oldest == nullptr || spare.kept < oldest->kept) {
                oldest = &spare;
            }
        }
        if (empty != nullptr && spare_bytes_ + entry.capacity <= kSpareBytes) {
            empty->data = std::move(entry.data);
            empty->capacity = entry.capacity;
            empty->kept = ++spares_kept_;
            spare_bytes_ += entry.capacity;
            entry.capacity = 0;
            return;
        }
        spare_bytes_ -= oldest->capacity;  // there is one: the slots are full, or bytes are kept
        *oldest = Spare{};
    }
}

bool TImgData::TakeSpare(int index, uint64_t size, uint64_t largest) {
    Spare* best = nullptr;
    for (Spare& spare : spares_) {
        if (spare.kept != 0 && spare.capacity >= size && spare.capacity <= largest && spare.data.use_count() == 1 &&
            (best == nullptr || spare.kept > best->kept)) {
            best = &spare;
        }
    }
    if (best == nullptr) {
        return false;
    }
    // As for a refilled buffer: the last holder's reads come before the refill.
    AfterTheLastHolder(best->data);
    Data& entry = entries_[static_cast<size_t>(index)];
    entry.data = std::move(best->data);
    entry.capacity = best->capacity;
    spare_bytes_ -= best->capacity;
    *best = Spare{};
    return true;
}

void TImgData::AgeSpares() {
    for (Spare& spare : spares_) {
        if (spare.kept == 0 || spare.data.use_count() > 1) {
            continue;
        }
        if (spare.idle_since == 0) {
            spare.idle_since = frames_pushed_;
        } else if (frames_pushed_ - spare.idle_since >= kSpareIdleFrames) {
            spare_bytes_ -= spare.capacity;
            spare = Spare{};
        }
    }
}

void TImgData::TakeWarmBuffer(int index, uint64_t size, uint64_t largest) {
    int warmest = -1;
    uint64_t warmest_retired = 0;
    for (int i = 0; i < kFrameRingEntries; ++i) {
        const size_t at = static_cast<size_t>(i);
        const Data& entry = entries_[at];
        const uint64_t retired = retired_[at].load(std::memory_order_relaxed);
        if (retired != 0 && entry.data && entry.capacity >= size && entry.capacity <= largest &&
            entry.data.use_count() == 1 && retired > warmest_retired) {
            warmest = i;
            warmest_retired = retired;
        }
    }
    if (warmest >= 0 && warmest != index) {
        Data& into = entries_[static_cast<size_t>(index)];
        Data& from = entries_[static_cast<size_t>(warmest)];
        // The sizes go with the bytes, so no entry ever says its buffer
        // holds more than it does.
        std::swap(into.data, from.data);
        std::swap(into.capacity, from.capacity);
        std::swap(into.buf_size, from.buf_size);
        std::swap(into.data_len, from.data_len);
        // The stamp goes with the buffer: the entry's own one is free now
        // (its frame is being replaced), retired whenever it was, or long ago.
        const uint64_t own = retired_[static_cast<size_t>(index)].load(std::memory_order_relaxed);
        retired_[static_cast<size_t>(warmest)].store(std::max<uint64_t>(own, 1), std::memory_order_relaxed);
    }
}

void TImgData::Retire(int index) {
    if (index >= 0 && index < kFrameRingEntries) {
        retired_[static_cast<size_t>(index)].store(retirements_.fetch_add(1, std::memory_order_relaxed) + 1,
                                                   std::memory_order_relaxed);
    }
}

bool TImgData::ClaimFeeder(uint64_t feeder) {
    uint64_t current = feeder_.load(std::memory_order_acquire);
    for (;;) {
        if (current == feeder) {
            return true;
        }
        if (current != 0 && (current >> 32) >= (feeder >> 32)) {
            return false;
        }
        // Acquire and release: the entries the last feeder wrote are its
        // to hand over.
        if (feeder_.compare_exchange_weak(current, feeder, std::memory_order_acq_rel)) {
            return true;
        }
    }
}

int TImgData::FindBlock(uint64_t block_id) const {
    for (int i = 0; i < kFrameRingEntries; ++i) {
        const Data& entry = entries_[static_cast<size_t>(i)];
        if (!entry.packets.empty() && entry.block_id == block_id) {  // never-opened entries hold block 0
            return i;
        }
    }
    return -1;
}

void TImgData::Publish(int index, uint64_t sensor_time, uint64_t recv_time, int32_t leader_word24,
                       int32_t multi_machine_flag) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Data& entry = entries_[static_cast<size_t>(index)];
        entry.sensor_time = sensor_time;
        entry.recv_time = recv_time;
        entry.leader_word24 = leader_word24;
        entry.multi_machine_flag = multi_machine_flag;
        entry.published_at = now;
        in_history_[static_cast<size_t>(index)] = true;
        SetReadyIndex(index);
        published_.notify_all();
    }
    if (signal_ != nullptr) {
        signal_->Notify();
    }
}

TImgData::NumberedEntry TImgData::FindNumberedLocked(uint32_t frame, bool give_way) const {
    NumberedEntry found;
    if (ready_index_ < 0) {
        return found;
    }
    const auto number = [this](int i) { return static_cast<uint32_t>(entries_[static_cast<size_t>(i)].leader_word24); };
    if (frame == 0 || frame == number(ready_index_)) {
        found.index = ready_index_;
        return found;
    }
    int largest = -1;
    for (int i = 0; i < kFrameRingEntries; ++i) {
        if (!in_history_[static_cast<size_t>(i)]) {
            continue;
        }
        if (number(i) == frame) {
            found.index = i;
            return found;
        }
        if (largest == -1 || number(i) > number(largest)) {
            largest = i;
        }
    }
    if (give_way) {
        found.index = largest;  // the ready entry is published: never -1
        found.matched = false;
    }
    return found;
}

void TImgData::WakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.notify_all();
}

void TImgData::CountLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++lost_count_;
}

void TImgData::TakeLocked(int index) {
    reader_ = entries_[static_cast<size_t>(index)];  // the fields alone
    ready_flag_ = true;
    SetReadyIndex(-1);
    lost_count_ = -1;
}

bool TImgData::TakeReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ready_index_ < 0) {
        return false;
    }
    TakeLocked(ready_index_);
    return true;
}

bool TImgData::take_latest(uint8_t** data, uint32_t* width, uint32_t* height, uint32_t* pixel_format,
                           uint16_t* payload_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_flag_ || !reader_.data) {
        return false;
    }
    *data = reader_.data.get();
    const bool image = IsUncompressed(reader_.payload_type) && reader_.width != 0;
    *width = image ? reader_.width : reader_.buf_size;
    *height = image ? reader_.height : 1;
    *pixel_format = reader_.pixel_format;
    *payload_type = reader_.payload_type;
    ready_flag_ = false;
    return true;
}

bool TImgData::take_latest_img(Data& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_flag_ || !reader_.data) {
        return false;
    }
    static_cast<FrameFields&>(out) = reader_;
    out.packets.clear();
    out.packets_received = 0;
    if (!IsUncompressed(out.payload_type) || out.width == 0) {
        out.width = out.buf_size;
        out.height = 1;
    }
    ready_flag_ = false;
    return true;
}

void TImgData::reset_frame_ring() {
    std::lock_guard<std::mutex> lock(mutex_);
    SetReadyIndex(-1);
    lost_count_ = -1;
    ready_flag_ = false;
    fps_.store(kFpsAfterReset, std::memory_order_relaxed);
}

FrameStores::~FrameStores() {
    for (auto& store : stores_) {
        delete store.load();
    }
}

TImgData* FrameStores::Get(ImageKind kind) const { return stores_[kind].load(std::memory_order_acquire); }

TImgData* FrameStores::Get(int image_type) const {
    const std::optional<ImageKind> kind = ImageKindOfWire(image_type);
    return kind ? Get(*kind) : nullptr;
}

TImgData* FrameStores::GetOrCreate(int image_type) {
    const std::optional<ImageKind> kind = ImageKindOfWire(image_type);
    if (!kind) {
        return nullptr;
    }
    std::atomic<TImgData*>& slot = stores_[*kind];
    TImgData* store = slot.load(std::memory_order_acquire);
    if (store != nullptr) {
        return store;
    }
    auto made = std::make_unique<TImgData>(&signal_, ReadyBit(*kind));
    // Two receive threads may meet a first leader of one type at once.
    if (slot.compare_exchange_strong(store, made.get(), std::memory_order_acq_rel)) {
        return made.release();
    }
    return store;
}

template <typename Body>
void FrameStores::ForEach(Body&& body) const {
    for (const ImageKind kind : kImageKinds) {
        if (TImgData* store = Get(kind)) {
            body(*store);
        }
    }
}

void FrameStores::ResetAll() {
    ForEach([](TImgData& store) { store.reset_frame_ring(); });
}

void FrameStores::WakeWaiters() {
    ForEach([](TImgData& store) { store.WakeWaiters(); });
    signal_.WakeAll();
}

size_t EncodedColourQueue::Push(std::shared_ptr<H264Data> frame, std::shared_ptr<H264Data>* dropped, bool* first) {
    std::shared_ptr<H264Data> oldest;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first != nullptr) {
            *first = frames_.empty();
        }
        if (loss_before_next_ && frame) {
            frame->follows_loss = true;
            loss_before_next_ = false;
        }
        if (frames_.size() >= kLimit) {
            oldest = std::move(frames_.front());
            frames_.pop_front();
        }
        frames_.push_back(std::move(frame));
        if (oldest && frames_.front()) {
            // The next one to decode has lost the unit before it.
            frames_.front()->follows_loss = true;
        }
    }
    const size_t count = oldest ? 1 : 0;
    if (dropped != nullptr) {
        *dropped = std::move(oldest);
    }
    return count;
}

void EncodedColourQueue::MarkLoss() {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_before_next_ = true;
}

std::shared_ptr<H264Data> EncodedColourQueue::Pop(uint64_t* generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != nullptr) {
        *generation = generation_;
    }
    if (frames_.empty()) {
        return nullptr;
    }
    std::shared_ptr<H264Data> frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

size_t EncodedColourQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void EncodedColourQueue::Clear() {
    std::deque<std::shared_ptr<H264Data>> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(frames_);
        ++generation_;
        loss_before_next_ = false;  // the decoder begins the next stream afresh
    }
}

uint64_t EncodedColourQueue::Generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

}  // namespace FQAPI
