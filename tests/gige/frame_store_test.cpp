// The frame store's ring against a reader: a frame taken stays as it was
// while the receive side goes on filling entries; a frame over for the store
// (retired) lends its buffer to the next frame unless someone holds it, and
// published frames keep theirs; a buffer someone holds past its entry's
// turn comes back to the store once let go, within the spares' bounds.  The
// stores of a device against a fetch of a whole frame set: one wake-up, when
// the set's last store has a frame; the set wait misses no wake-up, keeps its
// deadline and ends at a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "api/gige/frame_store.h"

namespace {

// Opens, fills with `fill` and publishes one 16-byte frame; its entry.
int PushFrame(FQAPI::TImgData& store, uint64_t block_id, uint8_t fill) {
    const int index = store.push_frame(2, 4, 16, block_id, 1, 0, 2);
    EXPECT_GE(index, 0);
    FQAPI::Data& entry = store.Entry(index);
    std::memset(entry.data.get(), fill, 16);
    entry.data_len = 16;
    store.Publish(index, 0, 0, static_cast<int32_t>(block_id), 0);
    return index;
}

TEST(FrameStore, AFrameTakenIsNotRefilledByTheRing) {
    FQAPI::TImgData store;
    PushFrame(store, 1, 7);
    ASSERT_TRUE(store.TakeReady());
    FQAPI::Data taken;
    ASSERT_TRUE(store.take_latest_img(taken));
    // Twice round the five entries: the reader's buffer is never one of them.
    for (uint64_t block = 2; block < 12; ++block) {
        const int index = PushFrame(store, block, 9);
        EXPECT_NE(store.Entry(index).data.get(), taken.data.get());
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(taken.data[i], 7) << i;
    }
}

// Opens and fills one 16-byte frame without publishing it; its entry.
int OpenFrame(FQAPI::TImgData& store, uint64_t block_id, uint8_t fill, uint64_t size = 16) {
    const int index = store.push_frame(2, 4, size, block_id, 1, 0, 2);
    EXPECT_GE(index, 0);
    std::memset(store.Entry(index).data.get(), fill, size);
    store.Entry(index).data_len = static_cast<uint32_t>(size);
    return index;
}

TEST(FrameStore, TheBufferRetiredLastGoesToTheNextFrame) {
    FQAPI::TImgData store;
    const int first = OpenFrame(store, 1, 1);
    const uint8_t* warm = store.Entry(first).data.get();
    store.Retire(first);
    // Each next frame gets the buffer its predecessor let go of, not the
    // buffer of the entry it opens (cold since five frames ago).
    for (uint64_t block = 2; block < 12; ++block) {
        const int index = OpenFrame(store, block, static_cast<uint8_t>(block));
        EXPECT_EQ(store.Entry(index).data.get(), warm) << block;
        EXPECT_EQ(store.Entry(index).buf_size, 16u);
        store.Retire(index);
    }
    // No other buffer was made, and none is in two entries.
    for (int i = 0; i < FQAPI::kFrameRingEntries; ++i) {
        if (store.Entry(i).data.get() != warm) {
            EXPECT_EQ(store.Entry(i).data, nullptr) << i;
        }
    }
}

TEST(FrameStore, ARetiredBufferSomeoneHoldsOrOfAnotherSizeIsNotTaken) {
    FQAPI::TImgData store;
    const int first = OpenFrame(store, 1, 7);
    std::shared_ptr<uint8_t[]> held = store.Entry(first).data;  // a record handed on
    store.Retire(first);
    const int other_size = OpenFrame(store, 2, 8, 32);
    EXPECT_NE(store.Entry(other_size).data.get(), held.get());
    store.Retire(other_size);
    int last = -1;
    for (uint64_t block = 3; block < 13; ++block) {
        last = OpenFrame(store, block, 9);
        EXPECT_NE(store.Entry(last).data.get(), held.get()) << block;
        store.Retire(last);
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(held[i], 7) << i;
    }
    // Let go of, it serves again while the warmer one is held in turn.
    const std::shared_ptr<uint8_t[]> newest = store.Entry(last).data;
    const uint8_t* released = held.get();
    held.reset();
    const int index = OpenFrame(store, 13, 1);
    EXPECT_EQ(store.Entry(index).data.get(), released);
    EXPECT_EQ(newest[0], 9);
}

TEST(FrameStore, PublishedFramesKeepTheirBuffersBesideRetiredOnes) {
    // A reader takes a published frame by its number from any entry until
    // the entry comes round again: only retired frames lend their buffers.
    FQAPI::TImgData store;
    PushFrame(store, 1, 1);
    PushFrame(store, 2, 2);
    store.Retire(OpenFrame(store, 3, 3));  // lost, say
    const int fourth = PushFrame(store, 4, 4);
    PushFrame(store, 5, 5);
    for (int i = 0; i < FQAPI::kFrameRingEntries; ++i) {
        const FQAPI::Data& entry = store.Entry(i);
        if (entry.block_id == 3) {
            continue;
        }
        for (int b = 0; b < 16; ++b) {
            EXPECT_EQ(entry.data[b], entry.block_id) << i << " " << b;
        }
    }
    EXPECT_EQ(store.Entry(fourth).leader_word24, 4);
}

// Frames that announce their own size (no width) and frames of no bytes
// at all (an empty JPEG or encoded part): once round the ring, each entry
// refills the buffer it has, so no frame makes one.
TEST(FrameStore, FramesOfTheirOwnSizeAndEmptyFramesRefillTheirBuffers) {
    struct Case {
        uint32_t width;
        uint64_t first_size;
        uint64_t next_size;
    };
    for (const Case c : {Case{0, 0, 0}, Case{4, 0, 0}, Case{0, 1000, 1100}, Case{0, 1000, 700}}) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.first_size << " " << c.next_size);
        FQAPI::TImgData store;
        std::vector<const uint8_t*> buffers(FQAPI::kFrameRingEntries);
        for (int frame = 0; frame < FQAPI::kFrameRingEntries; ++frame) {
            const int index = store.push_frame(c.width == 0 ? 0 : 1, c.width, c.first_size, frame + 1, 1, 0, 2);
            ASSERT_GE(index, 0);
            buffers[static_cast<size_t>(index)] = store.Entry(index).data.get();
        }
        for (int frame = 0; frame < 2 * FQAPI::kFrameRingEntries; ++frame) {
            const int index = store.push_frame(c.width == 0 ? 0 : 1, c.width, c.next_size,
                                               FQAPI::kFrameRingEntries + frame + 1, 1, 0, 2);
            ASSERT_GE(index, 0);
            EXPECT_EQ(store.Entry(index).data.get(), buffers[static_cast<size_t>(index)]) << frame;
            EXPECT_EQ(store.Entry(index).buf_size, c.next_size);
        }
    }
}

// The buffers of frames `first` to `last` (OpenFrame, `size` bytes, each
// retired), held by `holder` for the last `held` frames (all when 0), and
// each buffer made recorded in `made` (weak: the control blocks stay, so no
// two buffers look alike).
void HeldRun(FQAPI::TImgData& store, uint64_t first, uint64_t last, uint64_t size, size_t held,
             std::deque<std::shared_ptr<uint8_t[]>>& holder, std::vector<std::weak_ptr<uint8_t[]>>& made) {
    for (uint64_t block = first; block <= last; ++block) {
        const int index = OpenFrame(store, block, static_cast<uint8_t>(block), size);
        const std::shared_ptr<uint8_t[]>& data = store.Entry(index).data;
        if (std::none_of(made.begin(), made.end(), [&](const std::weak_ptr<uint8_t[]>& m) {
                return !m.owner_before(data) && !data.owner_before(m);
            })) {
            made.emplace_back(data);
        }
        holder.push_back(data);
        if (held != 0 && holder.size() > held) {
            holder.pop_front();
        }
        store.Retire(index);
    }
}

size_t Alive(const std::vector<std::weak_ptr<uint8_t[]>>& made) {
    return static_cast<size_t>(std::count_if(made.begin(), made.end(), [](const auto& m) { return !m.expired(); }));
}

TEST(FrameStore, BuffersHeldPastTheirTurnComeBackOnceLetGo) {
    // A holder keeping the last frames' buffers, as the colour decoder keeps
    // the units since a key frame: the store makes buffers for the first
    // run, then refills those it kept as they are let go.
    FQAPI::TImgData store;
    std::deque<std::shared_ptr<uint8_t[]>> holder;
    std::vector<std::weak_ptr<uint8_t[]>> made;
    constexpr size_t kHeld = 40;
    HeldRun(store, 1, 300, 16, kHeld, holder, made);
    EXPECT_LE(made.size(), kHeld + FQAPI::kFrameRingEntries + 1);
    // Each frame's bytes stayed as written while held.
    for (size_t i = 0; i < holder.size(); ++i) {
        EXPECT_EQ(holder[i][15], static_cast<uint8_t>(300 - kHeld + 1 + i)) << i;
    }
}

TEST(FrameStore, TheSparesKeptAreBoundedInCountAndBytes) {
    struct Case {
        uint64_t size;
        size_t spares;  // what the bounds leave of buffers let go of
    };
    for (const Case c : {Case{16, FQAPI::kSpareBuffers}, Case{FQAPI::kSpareBytes / 3 + 1, 2}}) {
        SCOPED_TRACE(c.size);
        FQAPI::TImgData store;
        std::deque<std::shared_ptr<uint8_t[]>> holder;
        std::vector<std::weak_ptr<uint8_t[]>> made;
        // Every frame held, one more displaced than the bounds keep: each
        // frame makes a buffer.
        const uint64_t frames = c.spares + FQAPI::kFrameRingEntries + 1;
        HeldRun(store, 1, frames, c.size, 0, holder, made);
        EXPECT_EQ(made.size(), frames);
        holder.clear();
        EXPECT_LE(Alive(made), c.spares + FQAPI::kFrameRingEntries);
        // Frames no one holds take none of them: they go once idle for long.
        HeldRun(store, frames + 1, frames + FQAPI::kSpareIdleFrames, c.size, 1, holder, made);
        EXPECT_GT(Alive(made), FQAPI::kFrameRingEntries + 1);
        HeldRun(store, frames + FQAPI::kSpareIdleFrames + 1, frames + FQAPI::kSpareIdleFrames + 2, c.size, 1, holder,
                made);
        EXPECT_LE(Alive(made), FQAPI::kFrameRingEntries + 1);
    }
}

// A fetch waiting for depth and amplitude of one set is woken once, by the
// set's last frame, not by the first; a store whose frame is taken, or
// whose ready entry comes round again, has none ready; a stop ends the wait.
TEST(FrameSetSignal, AFetchIsWokenOnceWhenTheLastStoreOfItsSetHasAFrame) {
    using FQAPI::FrameStores;
    using FQAPI::ImageKind;
    FrameStores stores;
    FQAPI::TImgData& depth = *stores.GetOrCreate(1);
    FQAPI::TImgData& amplitude = *stores.GetOrCreate(2);
    const uint32_t set = FrameStores::ReadyBit(ImageKind::kDepth) | FrameStores::ReadyBit(ImageKind::kAmplitude);
    const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Its first look (and each look after a wake-up that found the set not
    // whole) asks whether the stream stopped.
    std::atomic<int> looks{0};
    std::atomic<bool> stopped{false};
    auto wait_for_looks = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (looks.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return looks.load() >= count;
    };
    auto look = [&] {
        looks.fetch_add(1);
        return stopped.load();
    };
    {
        bool whole = false;
        std::thread fetch([&] { whole = stores.signal().WaitForSet(set, far, look); });
        EXPECT_TRUE(wait_for_looks(1));
        PushFrame(depth, 1, 1);
        EXPECT_EQ(stores.signal().wake_ups(), 0u) << "woken by the first store's frame";
        PushFrame(amplitude, 1, 2);
        EXPECT_EQ(stores.signal().wake_ups(), 1u);
        fetch.join();
        EXPECT_TRUE(whole);
        EXPECT_EQ(looks.load(), 1);
    }
    ASSERT_TRUE(depth.TakeReady());
    EXPECT_EQ(stores.signal().ready(), FrameStores::ReadyBit(ImageKind::kAmplitude));
    // The ready amplitude entry comes round again: the ring opens the four
    // others, then it.
    for (uint64_t block = 2; block < 2 + FQAPI::kFrameRingEntries; ++block) {
        EXPECT_NE(stores.signal().ready(), 0u) << block;
        OpenFrame(amplitude, block, 3);
    }
    EXPECT_EQ(stores.signal().ready(), 0u);
    EXPECT_FALSE(stores.signal().WaitForSet(set, std::chrono::steady_clock::now(), look));
    {
        looks.store(0);
        bool whole = true;
        std::thread fetch([&] { whole = stores.signal().WaitForSet(set, far, look); });
        EXPECT_TRUE(wait_for_looks(1));
        stopped.store(true);
        stores.WakeWaiters();
        fetch.join();
        EXPECT_FALSE(whole);
        EXPECT_EQ(looks.load(), 2);
    }
}

// The set wait on its own: a wake-up that comes between the fetch's look at
// the bits and its sleep is not missed; with no wake-up it ends at its
// deadline, not before; a stop ends every waiting fetch at once.
constexpr uint32_t kDepthBit = 1;
constexpr uint32_t kAmplitudeBit = 2;
constexpr uint32_t kBothBits = kDepthBit | kAmplitudeBit;

TEST(FrameSetSignal, AWakeUpBetweenTheLookAndTheSleepIsNotMissed) {
    FQAPI::FrameSetSignal signal;
    signal.MarkReady(kDepthBit);
    // The look asks whether the stream stopped after it read the bits: the
    // set's last frame comes then, from another thread, before the sleep.
    std::atomic<bool> go{false};
    std::atomic<bool> notified{false};
    std::thread store([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        signal.MarkReady(kAmplitudeBit);
        signal.Notify();
        notified.store(true);
    });
    int looks = 0;
    bool notified_in_look = false;
    auto look = [&] {
        if (++looks == 1) {
            go.store(true);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!notified.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::yield();
            }
            notified_in_look = notified.load();
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_TRUE(signal.WaitForSet(kBothBits, deadline, look));
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "slept to the deadline";
    go.store(true);  // a wait that never looked must not leave the thread spinning
    store.join();
    EXPECT_TRUE(notified_in_look) << "the wake-up waited for the fetch to sleep";
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(signal.wake_ups(), 1u);
}

TEST(FrameSetSignal, AWaitWithNoWakeUpEndsAtItsDeadline) {
    for (const auto ahead :
         {std::chrono::milliseconds(-5), std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
        SCOPED_TRACE(ahead.count());
        FQAPI::FrameSetSignal signal;
        signal.MarkReady(kDepthBit);
        const auto deadline = std::chrono::steady_clock::now() + ahead;
        EXPECT_FALSE(signal.WaitForSet(kBothBits, deadline, [] { return false; }));
        EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
}

TEST(FrameSetSignal, AStopEndsEveryWaitingFetch) {
    FQAPI::FrameSetSignal signal;
    std::atomic<bool> stopped{false};
    std::atomic<int> looks{0};
    auto look = [&] {
        looks.fetch_add(1);
        return stopped.load();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Two fetches at once (the frame thread and an application's), with
    // sets of their own.
    bool whole[2] = {true, true};
    std::thread depth([&] { whole[0] = signal.WaitForSet(kDepthBit, deadline, look); });
    std::thread both([&] { whole[1] = signal.WaitForSet(kBothBits, deadline, look); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (looks.load() < 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    EXPECT_GE(looks.load(), 2);
    stopped.store(true);
    signal.WakeAll();
    depth.join();
    both.join();
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "a fetch slept to its deadline";
    EXPECT_FALSE(whole[0]);
    EXPECT_FALSE(whole[1]);
}

// Opens and fills a 16-byte frame of block `block_id` (every byte its low
// bits), then publishes it under the camera's frame number `number` or,
// without one, retires it (handed to the new-frame callback, or lost); its entry.
int FeedFrame(FQAPI::TImgData& store, uint64_t block_id, bool publish, int32_t number = 0) {
    const int index = OpenFrame(store, block_id, static_cast<uint8_t>(block_id));
    store.Entry(index).MarkPacket(1);
    if (publish) {
        store.Publish(index, 0, 0, number, 0);
    } else {
        store.Retire(index);
    }
    return index;
}

// The block the lookup for `frame` takes (0 when none), and whether it matched.
std::pair<uint64_t, bool> LookUp(FQAPI::TImgData& store, uint32_t frame, bool give_way) {
    auto lock = store.Lock();
    const FQAPI::TImgData::NumberedEntry found = store.FindNumberedLocked(frame, give_way);
    if (found.index < 0) {
        return {0, found.matched};
    }
    store.TakeLocked(found.index);
    return {store.reader().block_id, found.matched};
}

TEST(FrameStore, TheFrameNumberLookupTakesOnlyPublishedFrames) {
    // Frames that went to the new-frame callback or were lost, and the one
    // being filled, carry number 0 like the frames of a camera that numbers
    // none: the lookup giving way to the largest number must not take them.
    struct Case {
        int32_t third;   // the frame numbers of the two published frames
        int32_t fourth;  // (the fourth the ready one)
        uint32_t frame;
        bool give_way;
        uint64_t block;  // taken, 0 for none
        bool matched;
    };
    const Case cases[] = {
        {0, 0, 7, true, 3, false},    {0, 0, 7, false, 0, true},    {0, 0, 0, false, 4, true},
        {30, 40, 30, false, 3, true}, {30, 40, 40, false, 4, true}, {30, 40, 0, false, 4, true},
        {30, 40, 99, true, 4, false}, {40, 30, 99, true, 3, false}, {30, 40, 99, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.third << " " << c.fourth << " " << c.frame << " " << c.give_way);
        FQAPI::TImgData store;
        FeedFrame(store, 1, false);
        FeedFrame(store, 2, false);
        FeedFrame(store, 3, true, c.third);
        FeedFrame(store, 4, true, c.fourth);
        OpenFrame(store, 5, 5);  // being filled
        const std::pair<uint64_t, bool> taken = LookUp(store, c.frame, c.give_way);
        EXPECT_EQ(taken.first, c.block);
        EXPECT_EQ(taken.second, c.matched);
    }
}

TEST(FrameStore, ALookupWhileTheFeederFillsEntriesTakesWholePublishedFramesOnly) {
    // One frame in three published, all numbered 0; the others pushed or
    // lost.  Every frame taken is a published one, whole; under
    // ThreadSanitizer no entry is read while the feeder writes it.
    constexpr uint64_t kFrames = 3000;
    FQAPI::TImgData store;
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        for (uint64_t block = 1; block <= kFrames; ++block) {
            FeedFrame(store, block, block % 3 == 0);
        }
        fed.store(true);
    });
    int taken = 0;
    for (int round = 0; round < 1000000; ++round) {
        const bool last = fed.load();
        FQAPI::FrameFields frame;
        uint64_t missing = 0;  // of the entry taken, as it was taken (the reader copy has no packet map)
        {
            auto lock = store.Lock();
            const FQAPI::TImgData::NumberedEntry found = store.FindNumberedLocked(7, true);
            if (found.index >= 0) {
                missing = store.Entry(found.index).MissingPackets();
                store.TakeLocked(found.index);
                frame = store.reader();
            }
        }
        if (frame.data) {
            ++taken;
            EXPECT_EQ(frame.block_id % 3, 0u) << frame.block_id;
            EXPECT_EQ(missing, 0u) << frame.block_id;
            const uint8_t fill = static_cast<uint8_t>(frame.block_id);
            EXPECT_TRUE(std::all_of(frame.data.get(), frame.data.get() + 16, [fill](uint8_t b) { return b == fill; }))
                << frame.block_id;
        }
        if (last || HasFailure()) {
            break;
        }
    }
    feeder.join();
    EXPECT_GT(taken, 0);
}

}  // namespace
