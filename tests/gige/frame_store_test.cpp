// The frame store's ring against a reader: a frame taken stays as it was
// while the receive side goes on filling entries; a frame over for the store
// (retired) lends its buffer to the next frame unless someone holds it, and
// published frames keep theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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
        FQAPI::Data frame;
        {
            auto lock = store.Lock();
            const FQAPI::TImgData::NumberedEntry found = store.FindNumberedLocked(7, true);
            if (found.index >= 0) {
                store.TakeLocked(found.index);
                frame = store.reader();
            }
        }
        if (frame.data) {
            ++taken;
            EXPECT_EQ(frame.block_id % 3, 0u) << frame.block_id;
            EXPECT_EQ(frame.MissingPackets(), 0u) << frame.block_id;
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
