// The interface's own buffers against a holder beside it: a buffer only the
// interface's images share is rewritten in place, one held beyond them is
// left unchanged to its holder, and a new buffer holds just the elements
// its writer writes (none left over for a reader to find unwritten).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "api/gige/held_buffers.h"

namespace {

using FQAPI::ReadyToWrite;

TEST(HeldBuffers, AHeldBufferIsLeftToItsHolderAndANewOneHoldsJustWhatIsWritten) {
    struct Case {
        const char* what;
        size_t capacity;  // 0: no buffer yet
        size_t count;
        bool shared_by_images;  // the received and published images share it
        bool held;              // a record beyond the interface holds it
        bool new_buffer;
    };
    for (const Case c :
         {Case{"none yet", 0, 8, false, false, true}, Case{"too small", 4, 8, false, false, true},
          Case{"own only", 16, 8, false, false, false}, Case{"the images' too", 16, 8, true, false, false},
          Case{"held by a record", 16, 8, true, true, true}}) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<uint16_t[]> own;
        size_t capacity = c.capacity;
        if (c.capacity != 0) {
            own = FQAPI::Zeroed<uint16_t>(c.capacity);
            std::fill_n(own.get(), c.capacity, uint16_t{7});
        }
        const std::shared_ptr<uint16_t[]> received = c.shared_by_images ? own : nullptr;
        const std::shared_ptr<uint16_t[]> published = c.shared_by_images ? own : nullptr;
        const std::shared_ptr<uint16_t[]> record = c.held ? own : nullptr;
        const uint16_t* before = own.get();
        ReadyToWrite(own, capacity, c.count, received, published);
        ASSERT_TRUE(own);
        EXPECT_EQ(own.get() != before, c.new_buffer);
        EXPECT_EQ(capacity, c.new_buffer ? c.count : c.capacity);
        std::fill_n(own.get(), c.count, uint16_t{9});
        if (record) {
            EXPECT_TRUE(std::all_of(record.get(), record.get() + c.capacity, [](uint16_t v) { return v == 7; }));
        }
    }
}

}  // namespace
