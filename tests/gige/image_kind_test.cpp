/*
 * Checks that image kinds and wire numbers convert both ways and that each kind's store is made on
 * first request. A valid number must go from no store, through GetOrCreate, to one pointer found
 * by kind and by number alike.
 */
#include "api/gige/image_kind.h"

#include <gtest/gtest.h>

#include "api/gige/frame_store.h"
#include "api/gige/gvsp_packets.h"

namespace {

using FQAPI::ImageKind;

// The wire's image types: 1 depth, 2 amplitude, 3 raw, 4 colour, 5 algorithm
// output, 7 dToF; every other number names no kind and has no store.
TEST(ImageKinds, WireTypesRoundTripAndNameTheirStores) {
    const std::pair<ImageKind, int> wire[] = {{ImageKind::kDepth, 1},     {ImageKind::kAmplitude, 2},
                                              {ImageKind::kRaw, 3},       {ImageKind::kColour, 4},
                                              {ImageKind::kAlgorithm, 5}, {ImageKind::kDtof, 7}};
    ASSERT_EQ(std::size(wire), FQAPI::kImageKindCount);
    FQAPI::FrameStores stores;
    for (const auto& [kind, type] : wire) {
        SCOPED_TRACE(type);
        EXPECT_EQ(FQAPI::WireImageType(kind), type);
        EXPECT_EQ(FQAPI::ImageKindOfWire(type), kind);
        EXPECT_TRUE(FQAPI::ImageTypeHasStore(type));
        // This look has to come before GetOrCreate, which would fill the slot.
        EXPECT_EQ(stores.Get(kind), nullptr);
        FQAPI::TImgData* made = stores.GetOrCreate(type);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(stores.Get(kind), made);
        EXPECT_EQ(stores.Get(type), made);
    }
    // 0x4001 has 1 in its low byte, so a lookup that masked the number would take it for depth.
    for (const int type : {0, 6, 8, 15, -1, 0x4001}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(FQAPI::ImageKindOfWire(type).has_value());
        EXPECT_FALSE(FQAPI::ImageTypeHasStore(type));
        EXPECT_EQ(stores.GetOrCreate(type), nullptr);
        EXPECT_EQ(stores.Get(type), nullptr);
    }
}

}  // namespace
