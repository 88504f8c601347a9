// The frame store's ring against a reader: a frame taken stays as it was
// while the receive side goes on filling entries.
#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
