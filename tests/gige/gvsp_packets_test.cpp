// The stream datagram readers against packets written from the byte layouts:
// both header forms and their lengths, every leader form with its short
// bodies and caps, the packet counts of each header form, the encoded
// payload's prefix; and the frame stores' ring, buffers and reader copy.
#include "api/gige/gvsp_packets.h"

#include <gtest/gtest.h>

#include "api/gige/frame_store.h"
#include "tests/gige/gvsp_test_packets.h"

namespace {

using namespace gvsptest;
using FQAPI::GvspHeader;
using FQAPI::GvspLeader;
using FQAPI::GvspLeaderForm;
using FQAPI::GvspLeaderStatus;

GvspLeaderStatus ReadLeader(const Bytes& datagram, size_t header, GvspLeader* leader) {
    return FQAPI::ParseGvspLeader(datagram.data() + header, datagram.size() - header, leader);
}

TEST(GvspPackets, HeaderForms) {
    GvspHeader h;
    const Bytes standard = Header(Form{false, 0}, kPayload, 0x1234, 0xABCDEF, 0);
    ASSERT_TRUE(FQAPI::ParseGvspHeader(standard.data(), standard.size(), &h));
    EXPECT_FALSE(h.extended);
    EXPECT_EQ(h.format, FQAPI::GvspFormat::kPayload);
    EXPECT_EQ(h.block_id, 0x1234u);
    EXPECT_EQ(h.packet_id, 0xABCDEFu);
    EXPECT_EQ(h.header_bytes, 8u);

    const Bytes extended = Header(Form{true, 0x0100}, kTrailer, 0x0102030405060708ull, 0x90000001u, 0);
    ASSERT_TRUE(FQAPI::ParseGvspHeader(extended.data(), extended.size(), &h));
    EXPECT_TRUE(h.extended);
    EXPECT_EQ(h.status, FQAPI::kGvspStatusResend);
    EXPECT_EQ(h.format, FQAPI::GvspFormat::kTrailer);
    EXPECT_EQ(h.block_id, 0x0102030405060708ull);
    EXPECT_EQ(h.packet_id, 0x90000001u);
    EXPECT_EQ(h.header_bytes, 20u);

    // Too short for its own form.
    EXPECT_FALSE(FQAPI::ParseGvspHeader(standard.data(), 7, &h));
    EXPECT_FALSE(FQAPI::ParseGvspHeader(extended.data(), 19, &h));
    // Formats other than 1, 2, 3 are told apart, not refused.
    Bytes other = Header(Form{false, 0}, 5, 1, 1, 0);
    ASSERT_TRUE(FQAPI::ParseGvspHeader(other.data(), other.size(), &h));
    EXPECT_EQ(h.format, FQAPI::GvspFormat::kOther);
}

TEST(GvspPackets, LeaderForms) {
    const Form form{true, 0};
    GvspLeader l;

    Image depth;
    depth.width = 640;
    depth.height = 480;
    depth.frame_number = 100;
    depth.interference = 1;
    depth.seconds = 2;
    depth.nanoseconds = 3999;
    ASSERT_EQ(ReadLeader(ImageLeader(form, 9, depth), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(l.form, GvspLeaderForm::kImage);
    EXPECT_EQ(l.image_type, 1);
    EXPECT_EQ(l.sensor_time_us, 2000003u);
    EXPECT_EQ(l.pixel_format, 0x01100005u);
    EXPECT_EQ(l.width, 640u);
    EXPECT_EQ(l.height, 480u);
    EXPECT_EQ(l.leader_word24, 100);
    EXPECT_EQ(l.multi_machine_flag, 1);
    EXPECT_EQ(l.frame_bytes, 614400u);

    // The interference word is read for depth leaders only.
    Image amp = depth;
    amp.image_type = 2;
    ASSERT_EQ(ReadLeader(ImageLeader(form, 9, amp), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(l.multi_machine_flag, 0);

    ASSERT_EQ(ReadLeader(JpegLeader(form, 1, 0x4006, 0x0000000100000010ull, 77), 20, &l), GvspLeaderStatus::kTooLarge);
    ASSERT_EQ(ReadLeader(JpegLeader(form, 1, 7, 12345, 77), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(l.form, GvspLeaderForm::kJpeg);
    EXPECT_EQ(l.image_type, 4);
    EXPECT_EQ(l.frame_bytes, 12345u);
    EXPECT_EQ(l.leader_word24, 77);
    EXPECT_EQ(l.sensor_time_us, 3000005u);

    ASSERT_EQ(ReadLeader(EncodedLeader(form, 1, 0x8001, 4096), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(l.form, GvspLeaderForm::kEncoded);
    EXPECT_FALSE(l.has_sensor_time);
    EXPECT_FALSE(l.has_leader_word);
    EXPECT_EQ(l.frame_bytes, 4096u);

    ASSERT_EQ(ReadLeader(AlgorithmLeader(form, 1, 0x8003, 999), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(l.form, GvspLeaderForm::kAlgorithm);
    EXPECT_EQ(l.image_type, 5);
    EXPECT_EQ(l.frame_bytes, 999u);
    EXPECT_EQ(l.sensor_time_us, 9000001u);
}

TEST(GvspPackets, ShortLeaderBodiesAreRefused) {
    const Form form{false, 0};
    Image depth;
    Image raw;
    raw.image_type = 3;
    const struct {
        const char* what;
        Bytes full;
        size_t needed;
    } cases[] = {
        {"depth", ImageLeader(form, 1, depth, 32), 32},
        {"raw", ImageLeader(form, 1, raw, 28), 28},
        {"jpeg", JpegLeader(form, 1, 6, 100, 1), 24},
        {"encoded", EncodedLeader(form, 1, 8, 100), 12},
        {"algorithm", AlgorithmLeader(form, 1, 0x8002, 100), 16},
    };
    for (const auto& c : cases) {
        GvspLeader l;
        for (size_t body = 0; body < c.needed; ++body) {
            // Each datagram ends where it ends: a heap block of exactly these bytes.
            const Bytes cut(c.full.begin(), c.full.begin() + static_cast<long>(8 + body));
            EXPECT_EQ(ReadLeader(cut, 8, &l), GvspLeaderStatus::kShortBody) << c.what << " body " << body;
        }
        EXPECT_EQ(ReadLeader(c.full, 8, &l), GvspLeaderStatus::kOk) << c.what;
    }
}

TEST(GvspPackets, LeaderCaps) {
    const Form form{true, 0};
    const struct {
        uint16_t type;
        uint32_t width, height;
        GvspLeaderStatus expected;
    } cases[] = {
        {1, 8192, 4096, GvspLeaderStatus::kOk},        // 64 MiB exactly
        {1, 8192, 4097, GvspLeaderStatus::kTooLarge},  // one row over 64 MiB
        {2, 8193, 1, GvspLeaderStatus::kTooLarge},
        {3, 1, 8193, GvspLeaderStatus::kTooLarge},
        {7, 0xFFFFFFFFu, 0xFFFFFFFFu, GvspLeaderStatus::kTooLarge},  // 64-bit product, no wrap
        {4, 0x80000000u, 2, GvspLeaderStatus::kTooLarge},
        {1, 0, 480, GvspLeaderStatus::kNoPixels},
        {2, 640, 0, GvspLeaderStatus::kNoPixels},
        {6, 0xFFFFFFFFu, 0xFFFFFFFFu, GvspLeaderStatus::kOk},  // no store: nothing to allocate
        {0, 0, 0, GvspLeaderStatus::kOk},
        {5, 0xFFFFFFFFu, 9, GvspLeaderStatus::kOk},  // type 5 in an image leader has no store
    };
    for (const auto& c : cases) {
        Image image;
        image.image_type = c.type;
        image.width = c.width;
        image.height = c.height;
        GvspLeader l;
        EXPECT_EQ(ReadLeader(ImageLeader(form, 1, image), 20, &l), c.expected)
            << "type " << c.type << " " << c.width << " x " << c.height;
    }
    GvspLeader l;
    EXPECT_EQ(ReadLeader(EncodedLeader(form, 1, 8, uint64_t{64} << 20), 20, &l), GvspLeaderStatus::kOk);
    EXPECT_EQ(ReadLeader(EncodedLeader(form, 1, 8, (uint64_t{64} << 20) + 1), 20, &l), GvspLeaderStatus::kTooLarge);
    EXPECT_EQ(ReadLeader(AlgorithmLeader(form, 1, 0x8005, 0xFFFFFFFFu), 20, &l), GvspLeaderStatus::kTooLarge);
}

TEST(GvspPackets, ExpectedPacketIdsFollowTheLeadersHeaderForm) {
    // 640 x 480 depth, usable 1472: 1452 bytes a packet with the 20-byte
    // header (424 payload packets, ids 0 to 425), 1464 with the 8-byte one
    // (420 payload packets, ids 0 to 421).
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0x01100005, 640, 480, 614400, 1472, 20, 1), 426u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0x01100005, 640, 480, 614400, 1472, 8, 1), 422u);
    // 12-bit packed: the count of the 460,800 bytes on the wire.
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0x010C0006, 640, 480, 614400, 1472, 20, 1), 320u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0x010C0047, 640, 480, 614400, 1472, 20, 1), 320u);
    // An odd count: its last sample takes two bytes, 5 x 127 samples in
    // 3 x 317 + 2 = 953 bytes, one more than a packet of 952 holds.
    EXPECT_EQ(FQAPI::GvspFramePayloadBytes(0x010C0006, 5, 127, 1270), 953u);
    EXPECT_EQ(FQAPI::GvspFramePayloadBytes(0x010C0047, 5, 127, 1270), 953u);
    EXPECT_EQ(FQAPI::GvspFramePayloadBytes(0x010C0006, 2, 127, 508), 381u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0x010C0006, 5, 127, 1270, 972, 20, 1), 4u);
    // An exact multiple has no short last packet.
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 1452 * 3, 1472, 20, 0x8002), 5u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 0, 1472, 20, 6), 2u);
    // No payload byte fits: no count (the stream start that found no channel
    // leaves the usable size at -28).
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 100, 20, 20, 1), 0u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 100, 28, 20, 8), 0u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 100, -28, 8, 1), 0u);
}

TEST(GvspPackets, ExpectedPacketIdsOfEncodedColourLeaveOutThePayloadPrefix) {
    // Each encoded colour packet carries 8 prefix bytes before its image
    // bytes: a 1,000,000-byte H.264 frame takes 693 packets of 1444 bytes
    // (20-byte headers), not 689 of 1452, so the map covers every one.
    for (const uint16_t payload_type : {8, 0x4008, 0x8000, 0x8001}) {
        EXPECT_EQ(FQAPI::GvspPacketPayloadBytes(1472, 20, payload_type), 1444u) << payload_type;
        EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 1000000, 1472, 20, payload_type), 695u) << payload_type;
        EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 1456 * 2, 1472, 8, payload_type), 4u) << payload_type;
    }
    // The other kinds carry image bytes only.
    EXPECT_EQ(FQAPI::GvspPacketPayloadBytes(1472, 20, 6), 1452u);
    EXPECT_EQ(FQAPI::ExpectedPacketIds(0, 0, 0, 1000000, 1472, 20, 6), 691u);
    EXPECT_EQ(FQAPI::GvspFramePayloadBytes(0x010C0047, 640, 480, 614400), 460800u);
    EXPECT_EQ(FQAPI::GvspFramePayloadBytes(0x01100005, 640, 480, 614400), 614400u);
}

TEST(GvspPackets, PayloadAndTrailerBodies) {
    Bytes body(8 + 6, 0);
    Put32(body, 4, 2);     // seconds
    Put32(body, 8, 3000);  // nanoseconds, also the first image word
    FQAPI::GvspPayload p;
    ASSERT_TRUE(FQAPI::ParseGvspPayload(body.data(), body.size(), 0x8000, &p));
    EXPECT_EQ(p.bytes, body.data() + 8);
    EXPECT_EQ(p.size, 6u);
    EXPECT_TRUE(p.has_sensor_time);
    EXPECT_EQ(p.sensor_time_us, 2000003u);
    // A last packet shorter than the time words carries bytes but no time.
    ASSERT_TRUE(FQAPI::ParseGvspPayload(body.data(), 10, 8, &p));
    EXPECT_EQ(p.size, 2u);
    EXPECT_FALSE(p.has_sensor_time);
    EXPECT_FALSE(FQAPI::ParseGvspPayload(body.data(), 7, 0x4008, &p));
    // Other kinds: the whole body.
    ASSERT_TRUE(FQAPI::ParseGvspPayload(body.data(), 3, 1, &p));
    EXPECT_EQ(p.bytes, body.data());
    EXPECT_EQ(p.size, 3u);

    uint16_t end = 0;
    const Bytes trailer = Trailer(Form{true, 0}, 1, 5, 0x8002);
    ASSERT_TRUE(FQAPI::ParseGvspTrailer(trailer.data() + 20, trailer.size() - 20, &end));
    EXPECT_EQ(end, 0x8002);
    EXPECT_FALSE(FQAPI::ParseGvspTrailer(trailer.data() + 20, 3, &end));
}

// ---- frame stores -------------------------------------------------------------

TEST(FrameStore, RingBuffersAndPacketMap) {
    FQAPI::TImgData store;
    EXPECT_EQ(store.newest_index(), -1);
    EXPECT_EQ(store.push_frame(480, 640, 614400, 1, 1, 0x01100005, 426), 0);
    EXPECT_EQ(store.newest_index(), 0);
    const FQAPI::Data& first = store.Entry(0);
    EXPECT_EQ(first.buf_size, 614400u);
    EXPECT_EQ(first.PacketIds(), 426u);
    EXPECT_EQ(first.MissingPackets(), 425u);  // the leader is marked
    const std::vector<uint64_t> lost = first.CollectLostPackets();
    ASSERT_EQ(lost.size(), 425u);
    EXPECT_EQ(lost.front(), 1u);
    EXPECT_EQ(lost.back(), 425u);

    // Five entries in turn; an equal size keeps the entry's buffer.
    const uint8_t* buffer0 = first.data.get();
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(store.push_frame(480, 640, 614400, 1 + i, 1, 0x01100005, 426), i);
    }
    EXPECT_EQ(store.push_frame(480, 640, 614400, 6, 1, 0x01100005, 426), 0);
    EXPECT_EQ(store.Entry(0).data.get(), buffer0);

    // A smaller packet map is cut to its ids; a held copy keeps the old buffer
    // when the size changes.
    FQAPI::Data held = store.Entry(1);
    store.push_frame(10, 10, 200, 7, 1, 0, 3);
    EXPECT_EQ(store.Entry(1).PacketIds(), 3u);
    EXPECT_EQ(store.Entry(1).buf_size, 200u);
    EXPECT_NE(store.Entry(1).data.get(), held.data.get());
    EXPECT_EQ(held.buf_size, 614400u);
    // Ids beyond the map change nothing.
    store.Entry(1).MarkPacket(3);
    store.Entry(1).MarkPacket(1);
    store.Entry(1).MarkPacket(1);
    EXPECT_EQ(store.Entry(1).MissingPackets(), 1u);
}

TEST(FrameStore, ReaderCopyIsHandedOutOnce) {
    FQAPI::TImgData store;
    const int jpeg = store.push_frame(0, 0, 5000, 1, 6, 0, 6);
    store.Publish(jpeg, 10, 20, 33, 0);
    {
        auto lock = store.Lock();
        ASSERT_EQ(store.ready_index(), jpeg);
        store.TakeLocked(jpeg);
        EXPECT_EQ(store.ready_index(), -1);
        EXPECT_EQ(store.lost_count(), -1);
    }
    uint8_t* data = nullptr;
    uint32_t width = 0, height = 0, format = 0;
    uint16_t payload = 0;
    // A JPEG frame is given as its buffer size by 1.
    ASSERT_TRUE(store.take_latest(&data, &width, &height, &format, &payload));
    EXPECT_EQ(width, 5000u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(payload, 6);
    EXPECT_EQ(data, store.Entry(jpeg).data.get());
    EXPECT_FALSE(store.take_latest(&data, &width, &height, &format, &payload));

    const int image = store.push_frame(4, 8, 64, 2, 1, 0x01100005, 3);
    store.Publish(image, 10, 20, 34, 0);
    {
        auto lock = store.Lock();
        store.TakeLocked(image);
    }
    FQAPI::Data out;
    ASSERT_TRUE(store.take_latest_img(out));
    EXPECT_EQ(out.width, 8u);
    EXPECT_EQ(out.height, 4u);
    EXPECT_EQ(out.leader_word24, 34);
    EXPECT_EQ(out.data.get(), store.Entry(image).data.get());  // shared, not copied

    // After a reset readers get nothing until a new take.
    {
        auto lock = store.Lock();
        store.TakeLocked(image);
    }
    store.reset_frame_ring();
    EXPECT_FALSE(store.take_latest_img(out));
    EXPECT_FLOAT_EQ(store.fps(), 1e-5f);
}

TEST(FrameStore, AReadyEntryThatComesRoundIsNoLongerReady) {
    // Frame 1 complete, frames 2 to 5 lost: the sixth leader reopens the
    // ready entry, which must not be taken half overwritten.
    FQAPI::TImgData store;
    const int first = store.push_frame(1, 2, 4, 1, 1, 0, 3);
    store.Publish(first, 1, 1, 1, 0);
    for (int i = 2; i <= 5; ++i) {
        store.push_frame(1, 2, 4, static_cast<uint64_t>(i), 1, 0, 3);
    }
    {
        auto lock = store.Lock();
        EXPECT_EQ(store.ready_index(), first);
    }
    store.push_frame(1, 2, 4, 6, 1, 0, 3);
    auto lock = store.Lock();
    EXPECT_EQ(store.ready_index(), -1);
    EXPECT_EQ(store.Entry(first).leader_word24, 0);
}

TEST(FrameStore, StoresAndEncodedQueue) {
    FQAPI::FrameStores stores;
    for (const int type : {0, 6, 8, -1}) {
        EXPECT_EQ(stores.GetOrCreate(type), nullptr) << type;
    }
    EXPECT_EQ(stores.Get(1), nullptr);
    FQAPI::TImgData* depth = stores.GetOrCreate(1);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(stores.GetOrCreate(1), depth);
    EXPECT_EQ(stores.Get(1), depth);
    stores.ResetAll();
    EXPECT_FLOAT_EQ(depth->fps(), 1e-5f);

    FQAPI::EncodedColourQueue queue;
    size_t dropped = 0;
    for (size_t i = 0; i < FQAPI::EncodedColourQueue::kLimit + 3; ++i) {
        auto frame = std::make_shared<FQAPI::H264Data>();
        frame->leader_word24 = static_cast<int32_t>(i);
        dropped += queue.Push(frame);
    }
    EXPECT_EQ(dropped, 3u);
    EXPECT_EQ(queue.Size(), FQAPI::EncodedColourQueue::kLimit);
    EXPECT_EQ(queue.Pop()->leader_word24, 3);  // the oldest went first
    queue.Clear();
    EXPECT_EQ(queue.Pop(), nullptr);
}

}  // namespace
