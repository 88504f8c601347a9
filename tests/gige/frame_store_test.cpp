// The frame store's ring against a reader: a frame taken stays as it was
// while the receive side goes on filling entries.
#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
