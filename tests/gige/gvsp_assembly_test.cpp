// The frame assembly of one stream socket fed datagram sequences that the
// tests write from the byte layouts: complete frames of every kind in both
// header forms, lost, reordered, duplicated, resent and truncated packets,
// trailers of another payload type, refused leaders, the interference flag,
// the 4002 colour exception, and what push and pull mode count and deliver;
// and the same sequences read as a socket that scatters each expected
// payload packet straight into its frame reads them, with the same results.
#include "api/gige/gvsp_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gige/gvsp_test_packets.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

namespace {

using namespace gvsptest;
using FQAPI::GvspAssembly;
using FQAPI::GvspStreamShared;

constexpr int kUsable = 1472;

struct Delivery {
    int code = 0;
    FQAPI::frame_in_data_info info;
    Bytes bytes;  // what data pointed at, as many bytes as the part holds
};

class Assembly : public ::testing::Test {
protected:
    Assembly() : assembly_(shared_) { shared_.camera_tag = "camera_test"; }

    static void Record(int code, FQAPI::frame_in_data_info* info, void* owner) {
        auto* self = static_cast<Assembly*>(owner);
        Delivery d;
        d.code = code;
        d.info = *info;
        if (info->data != nullptr) {
            const size_t n = info->img_type == 4 ? info->data_size
                                                 : static_cast<size_t>(info->width) *
                                                       static_cast<size_t>(info->height) * (self->sample_bytes_);
            d.bytes.assign(info->data, info->data + n);
        }
        self->deliveries_.push_back(d);
    }

    void PushMode() { PushModeOn(shared_); }
    void PushModeOn(GvspStreamShared& shared) {
        shared.callback_owner.store(this);
        shared.callback.store(&Assembly::Record);
        shared.frame_push.store(true);
    }
    static std::vector<bool> FeedTo(GvspAssembly& assembly, const std::vector<Bytes>& datagrams) {
        std::vector<bool> results;
        for (const Bytes& d : datagrams) {
            results.push_back(assembly.deal_gvsp_data(d.data(), static_cast<int>(d.size())));
        }
        return results;
    }

    // Feeds every datagram; the results in order.
    std::vector<bool> Feed(const std::vector<Bytes>& datagrams) { return FeedTo(assembly_, datagrams); }
    bool FeedOne(const Bytes& d) { return assembly_.deal_gvsp_data(d.data(), static_cast<int>(d.size())); }

    // The published frame of a store, taken as the synchronised fetch takes it.
    bool TakeReady(int type, FQAPI::Data& out) {
        FQAPI::TImgData* store = shared_.stores.Get(type);
        return store != nullptr && store->TakeReady() && store->take_latest_img(out);
    }

    // Feeds `datagrams` to a fresh device in pull mode, then in push mode.
    void InBothModes(const std::vector<Bytes>& datagrams,
                     const std::function<void(bool push, GvspStreamShared&, const std::vector<bool>&)>& check) {
        for (const bool push : {false, true}) {
            SCOPED_TRACE(push ? "push" : "pull");
            GvspStreamShared shared;
            GvspAssembly assembly(shared);
            if (push) {
                PushModeOn(shared);
            }
            deliveries_.clear();
            check(push, shared, FeedTo(assembly, datagrams));
        }
    }
    static bool Published(GvspStreamShared& shared, int type) {
        FQAPI::TImgData* store = shared.stores.Get(type);
        auto lock = store->Lock();
        return store->ready_index() >= 0;
    }

    uint32_t Lost(int type) const { return shared_.lost_frames[static_cast<size_t>(type)].load(); }

    std::vector<Bytes> DepthFrame(const Form& form, uint64_t block, uint32_t number, uint32_t width = 64,
                                  uint32_t height = 48, uint32_t interference = 0) {
        Image image;
        image.width = width;
        image.height = height;
        image.frame_number = number;
        image.interference = interference;
        return Frame(form, block, ImageLeader(form, block, image), Pattern(size_t{width} * height * 2, number), 1,
                     kUsable);
    }

    GvspStreamShared shared_;
    GvspAssembly assembly_;
    std::vector<Delivery> deliveries_;
    size_t sample_bytes_ = 2;
};

TEST_F(Assembly, CompleteFramePublishedInPullMode) {
    const Form form{true, 0};
    const auto frame = DepthFrame(form, 5, 100, 64, 48);
    ASSERT_GT(frame.size(), 4u);  // several payload packets
    for (bool result : Feed(frame)) {
        EXPECT_TRUE(result);
    }
    EXPECT_EQ(assembly_.open_frames(), 0u);
    FQAPI::Data out;
    ASSERT_TRUE(TakeReady(1, out));
    EXPECT_EQ(out.width, 64u);
    EXPECT_EQ(out.height, 48u);
    EXPECT_EQ(out.block_id, 5u);
    EXPECT_EQ(out.leader_word24, 100);
    EXPECT_EQ(out.sensor_time, 7000250u);
    EXPECT_GT(out.recv_time, 0u);
    EXPECT_EQ(out.data_len, out.buf_size);
    const Bytes expected = Pattern(64 * 48 * 2, 100);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data.get()));
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_FALSE(shared_.part_delivered.load());
}

TEST_F(Assembly, CompleteFrameDeliveredInPushMode) {
    PushMode();
    const Form form{true, 0};
    Feed(DepthFrame(form, 1, 42, 64, 48, 0));
    ASSERT_EQ(deliveries_.size(), 1u);
    const Delivery& d = deliveries_[0];
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.info.img_type, 1);
    EXPECT_EQ(d.info.payload_type, 1);
    EXPECT_EQ(d.info.data_size, 0x01100005u);  // the pixel format, for non-colour parts
    EXPECT_EQ(d.info.width, 64);
    EXPECT_EQ(d.info.height, 48);
    EXPECT_EQ(d.info.leader_word24, 42);
    EXPECT_EQ(d.info.sensor_time, 7000250u);
    EXPECT_EQ(d.bytes, Pattern(64 * 48 * 2, 42));
    EXPECT_TRUE(shared_.part_delivered.load());
    // Push mode does not publish.
    FQAPI::Data out;
    EXPECT_FALSE(TakeReady(1, out));
}

TEST_F(Assembly, StandardHeaderCameraCompletesMultiPacketFrames) {
    // The expected packet count follows the leader's own header form: a
    // camera with 8-byte headers sends 420 payload packets for 640 x 480
    // depth, and the frame is complete (counted for 20-byte headers it would
    // wait for ids that never come and be lost).
    PushMode();
    const Form form{false, 0};
    const auto frame = DepthFrame(form, 65535, 9, 640, 480);
    EXPECT_EQ(frame.size(), 422u);
    Feed(frame);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_EQ(deliveries_[0].bytes, Pattern(640 * 480 * 2, 9));
    EXPECT_EQ(Lost(1), 0u);
}

TEST_F(Assembly, ExtendedIdsPlaceByThe32BitPacketIdAndMatchThe64BitBlock) {
    PushMode();
    const Form form{true, 0};
    const uint64_t block = 0x123456789ABCull;
    auto frame = DepthFrame(form, block, 3, 640, 480);
    EXPECT_EQ(frame.size(), 426u);
    Feed(frame);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_EQ(deliveries_[0].bytes, Pattern(640 * 480 * 2, 3));
}

TEST_F(Assembly, LostPacketCountedInBothModesAndReportedInPushMode) {
    const Form form{true, 0};
    auto frame = DepthFrame(form, 2, 7);
    frame.erase(frame.begin() + 2);  // payload packet 2
    InBothModes(frame, [&](bool push, GvspStreamShared& shared, const std::vector<bool>& results) {
        for (bool result : results) {
            EXPECT_TRUE(result);
        }
        EXPECT_FALSE(Published(shared, 1));
        EXPECT_EQ(shared.lost_frames[1].load(), 1u);
        if (push) {
            ASSERT_EQ(deliveries_.size(), 1u);
            EXPECT_EQ(deliveries_[0].code, -19);
            EXPECT_EQ(deliveries_[0].info.data, nullptr);
            EXPECT_EQ(deliveries_[0].info.img_type, 1);
            EXPECT_EQ(deliveries_[0].info.leader_word24, 7);
            EXPECT_TRUE(shared.part_delivered.load());
        } else {
            EXPECT_TRUE(deliveries_.empty());
        }
    });
}

TEST_F(Assembly, PacketsOutOfOrderLoseTheFrame) {
    // 1, 3, 2: packet 2 comes after the in-order counter passed it.
    PushMode();
    const Form form{true, 0};
    auto frame = DepthFrame(form, 4, 1);
    std::swap(frame[2], frame[3]);
    Feed(frame);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, -19);
}

TEST_F(Assembly, DuplicatesAreDroppedAndTheFrameCompletes) {
    PushMode();
    const Form form{true, 0};
    auto frame = DepthFrame(form, 4, 1);
    const size_t last_payload = frame.size() - 2;
    std::vector<Bytes> with_duplicates;
    for (size_t i = 0; i < frame.size(); ++i) {
        with_duplicates.push_back(frame[i]);
        if (i == 1 || i == last_payload) {
            Bytes copy = frame[i];
            std::fill(copy.begin() + 20, copy.end(), 0xEE);  // a duplicate must not overwrite
            with_duplicates.push_back(copy);
        }
    }
    for (bool result : Feed(with_duplicates)) {
        EXPECT_TRUE(result);
    }
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_EQ(deliveries_[0].bytes, Pattern(64 * 48 * 2, 1));
}

TEST_F(Assembly, TrailerOfAnotherPayloadTypeIsLostInBothModes) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    const Form form{true, 0};
    auto frame = DepthFrame(form, 3, 5);
    frame.back() = Trailer(form, 3, frame.size() - 1, 0x4001);
    // The right trailer coming after it finds the frame settled.
    frame.push_back(Trailer(form, 3, frame.size() - 1, 1));
    zqtest::LogCapture log;
    InBothModes(frame, [&](bool push, GvspStreamShared& shared, const std::vector<bool>& results) {
        EXPECT_FALSE(results[results.size() - 2]);
        EXPECT_EQ(shared.lost_frames[1].load(), 1u);
        ASSERT_EQ(deliveries_.size(), push ? 1u : 0u);  // lost, as every frame not delivered whole
        if (push) {
            EXPECT_EQ(deliveries_[0].code, -19);
            EXPECT_EQ(deliveries_[0].info.img_type, 1);
            EXPECT_EQ(deliveries_[0].info.leader_word24, 5);
        }
        EXPECT_TRUE(log.Contains(el::Level::Error, " end packet error...when recv PACK_END"));
        EXPECT_FALSE(Published(shared, 1));
    });
}

TEST_F(Assembly, ResentPacketsAreRejected) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    zqtest::LogCapture log;
    PushMode();
    const Form form{true, 0};
    auto frame = DepthFrame(form, 8, 2);
    Bytes resent = frame[3];
    resent[0] = 0x01;  // status 0x0100
    resent[1] = 0x00;
    frame.insert(frame.begin() + 4, resent);
    const std::vector<bool> results = Feed(frame);
    EXPECT_FALSE(results[4]);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_TRUE(log.Contains(el::Level::Error, " recv resend packet, but need_resend_imgdata is nullptr"));
}

TEST_F(Assembly, TruncatedAndOversizedDatagramsAreRejected) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    zqtest::LogCapture log;
    PushMode();
    const Form form{true, 0};
    auto frame = DepthFrame(form, 8, 2);
    // A first silent wait leaves the counter above zero; any datagram resets it.
    EXPECT_FALSE(assembly_.deal_gvsp_data(nullptr, 0));
    EXPECT_EQ(shared_.empty_reads.load(), 1);
    // Each bad datagram in a heap block of exactly its bytes.
    const Bytes seven(frame[1].begin(), frame[1].begin() + 7);
    EXPECT_FALSE(FeedOne(seven));
    EXPECT_EQ(shared_.empty_reads.load(), 0);
    const Bytes nineteen(frame[1].begin(), frame[1].begin() + 19);  // extended-id form needs 20
    EXPECT_FALSE(FeedOne(nineteen));
    Bytes over(static_cast<size_t>(kUsable) + 1, 0);
    std::copy(frame[1].begin(), frame[1].begin() + 20, over.begin());
    EXPECT_FALSE(FeedOne(over));
    EXPECT_TRUE(log.Contains(el::Level::Error, " pdata len error, len:7"));
    EXPECT_TRUE(log.Contains(el::Level::Error, " pdata len error, len:19"));
    // A trailer too short for its end payload type.
    const Bytes short_trailer(frame.back().begin(), frame.back().begin() + 23);
    // None of it disturbed the frame.
    std::vector<Bytes> rest = frame;
    rest.insert(rest.end() - 1, short_trailer);
    Feed(rest);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_EQ(deliveries_[0].bytes, Pattern(64 * 48 * 2, 2));
}

TEST_F(Assembly, AbsurdAndShortLeadersAreRefusedWithoutAStore) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    const Form form{true, 0};
    zqtest::LogCapture log;
    Image huge;
    huge.width = 8193;
    huge.height = 8192;
    Image short_raw;
    short_raw.image_type = 3;
    const std::vector<Bytes> leaders = {
        ImageLeader(form, 1, huge),
        ImageLeader(form, 2, short_raw, 27),
        JpegLeader(form, 3, 6, uint64_t{1} << 40, 1),
        EncodedLeader(form, 4, 8, 100, 11),
        AlgorithmLeader(form, 5, 0x8004, 0xFFFFFFF0u),
    };
    for (const Bytes& leader : leaders) {
        EXPECT_FALSE(FeedOne(leader));
        // Its payload is dropped and its trailer has no leader.
        const Bytes payload = Payload(form, leader[15], 1, Pattern(100, 0).data(), 100);
        EXPECT_FALSE(FeedOne(payload));
        EXPECT_FALSE(FeedOne(Trailer(form, leader[15], 2, 1)));
    }
    for (const int type : {1, 3, 4, 5}) {
        EXPECT_EQ(shared_.stores.Get(type), nullptr) << type;  // nothing allocated
    }
    EXPECT_EQ(Lost(1), 1u);
    EXPECT_EQ(Lost(3), 1u);
    EXPECT_EQ(Lost(4), 2u);
    EXPECT_EQ(Lost(5), 1u);
    EXPECT_TRUE(log.Contains(el::Level::Error, " refuse stream leader, "));
    // The next good frame assembles.
    PushMode();
    Feed(DepthFrame(form, 6, 6));
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
}

TEST_F(Assembly, RefusedLeaderIsReportedLostInPushMode) {
    PushMode();
    const Form form{false, 0};
    Image huge;
    huge.image_type = 2;
    huge.width = 100000;
    EXPECT_FALSE(FeedOne(ImageLeader(form, 1, huge)));
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, -19);
    EXPECT_EQ(deliveries_[0].info.img_type, 2);
}

TEST_F(Assembly, ImageTypesWithoutAStoreAreDropped) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    const Form form{true, 0};
    zqtest::LogCapture log;
    for (const uint16_t type : {0, 5, 6, 9}) {
        Image image;
        image.image_type = type;
        const auto frame = Frame(form, 1, ImageLeader(form, 1, image), Pattern(64 * 8 * 2, 0), 1, kUsable);
        const std::vector<bool> results = Feed(frame);
        EXPECT_TRUE(results.front()) << type;
        EXPECT_FALSE(results[1]) << type;
        EXPECT_FALSE(results.back()) << type;
    }
    EXPECT_TRUE(log.Contains(el::Level::Error, " not recv image header when recv PACK_END"));
    EXPECT_EQ(shared_.stores.Get(5), nullptr);
}

TEST_F(Assembly, InterferenceFlagAndItsEnd) {
    zqtest::LogCapture log;
    PushMode();
    const Form form{true, 0};
    Feed(DepthFrame(form, 1, 1, 64, 48, 1));
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].info.multi_machine_flag, 1);
    EXPECT_EQ(log.Count(el::Level::Warning, " detect multi machine interference, data maybe not correct"), 1);
    Feed(DepthFrame(form, 2, 2, 64, 48, 1));
    EXPECT_EQ(log.Count(el::Level::Warning, " detect multi machine interference, data maybe not correct"), 1);
    for (uint32_t i = 0; i < 4; ++i) {
        Feed(DepthFrame(form, 3 + i, 3 + i));
    }
    EXPECT_EQ(log.Count(el::Level::Warning, " multi machine interference end"), 0);
    Feed(DepthFrame(form, 7, 7));  // the fifth clean leader
    EXPECT_EQ(log.Count(el::Level::Warning, " multi machine interference end"), 1);
    for (uint32_t i = 0; i < 6; ++i) {
        Feed(DepthFrame(form, 8 + i, 8 + i));
    }
    EXPECT_EQ(log.Count(el::Level::Warning, " multi machine interference end"), 1);
    EXPECT_EQ(deliveries_.back().info.multi_machine_flag, 0);
}

TEST_F(Assembly, ColourWithMissingPacketsOnDevice4002IsComplete) {
    const Form form{true, 0};
    for (const int device : {4002, 1001}) {
        SCOPED_TRACE(device);
        GvspStreamShared shared;
        shared.device_type = device;
        PushModeOn(shared);
        GvspAssembly assembly(shared);
        deliveries_.clear();
        Image colour;
        colour.image_type = 4;
        colour.payload_type = 1;
        colour.pixel_format = 0x01080001;  // Mono8
        auto frame = Frame(form, 1, ImageLeader(form, 1, colour), Pattern(64 * 8 * 2, 1), 1, kUsable);
        ASSERT_GE(frame.size(), 3u);
        frame.erase(frame.begin() + 1);
        FeedTo(assembly, frame);
        ASSERT_EQ(deliveries_.size(), 1u);
        if (device == 4002) {
            EXPECT_EQ(deliveries_[0].code, 0);
            EXPECT_EQ(deliveries_[0].info.channels, 1);
            EXPECT_EQ(deliveries_[0].info.elem_type, 0);
            EXPECT_EQ(deliveries_[0].info.data_size, 64u * 8 * 2);
            EXPECT_EQ(shared.lost_frames[4].load(), 1u);  // short of its buffer: counted
        } else {
            EXPECT_EQ(deliveries_[0].code, -19);
        }
    }
}

TEST_F(Assembly, JpegColourPart) {
    PushMode();
    const Form form{true, 0};
    const Bytes jpeg = Pattern(3000, 5);
    Feed(Frame(form, 1, JpegLeader(form, 1, 0x4006, jpeg.size(), 55), jpeg, 0x4006, kUsable));
    ASSERT_EQ(deliveries_.size(), 1u);
    const Delivery& d = deliveries_[0];
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.info.img_type, 4);
    EXPECT_EQ(d.info.width, 3000);  // the buffer size by 1
    EXPECT_EQ(d.info.height, 1);
    EXPECT_EQ(d.info.channels, 3);
    EXPECT_EQ(d.info.elem_type, 0);
    EXPECT_EQ(d.info.data_size, 3000u);
    EXPECT_EQ(d.info.leader_word24, 55);
    EXPECT_EQ(d.info.sensor_time, 3000005u);
    EXPECT_EQ(d.bytes, jpeg);
}

TEST_F(Assembly, AShortPacketAmidAFrameOfAnnouncedSizeLosesIt) {
    // Every packet id came, but the second packet is short: the frame's
    // bytes would have a hole where its rest belonged and lack their end.
    const Form form{true, 0};
    const Bytes bytes = Pattern(4000, 6);  // packets of 1452: ids 1 to 3
    const std::vector<Bytes> leaders = {JpegLeader(form, 1, 0x4006, bytes.size(), 66),
                                        AlgorithmLeader(form, 1, 0x8002, static_cast<uint32_t>(bytes.size()))};
    for (const Bytes& leader : leaders) {
        const uint16_t payload_type =
            static_cast<uint16_t>(leader[form.HeaderBytes() + 2] << 8 | leader[form.HeaderBytes() + 3]);
        SCOPED_TRACE(payload_type);
        const std::vector<Bytes> stream = {
            leader, Payload(form, 1, 1, bytes.data(), 1452), Payload(form, 1, 2, bytes.data() + 1452, 1000),
            Payload(form, 1, 3, bytes.data() + 2904, 1096), Trailer(form, 1, 4, payload_type)};
        const int type = payload_type == 0x8002 ? 5 : 4;
        InBothModes(stream, [&](bool push, GvspStreamShared& shared, const std::vector<bool>&) {
            for (const Delivery& d : deliveries_) {
                EXPECT_NE(d.code, 0) << "handed out";
            }
            if (!push) {
                EXPECT_FALSE(Published(shared, type));
            }
            EXPECT_EQ(shared.lost_frames[static_cast<size_t>(type)].load(), 1u);
        });
    }
}

TEST_F(Assembly, EncodedColourIsQueuedOnlyForADecodingCamera) {
    const Form form{true, 0};
    zqtest::LogCapture log;
    const Bytes h264 = Pattern(5000, 2);
    const auto frame = Frame(form, 1, EncodedLeader(form, 1, 0x8000, h264.size()), h264, 0x8000, kUsable, true);
    shared_.rgb_enc_type.store(0);
    Feed(frame);
    EXPECT_EQ(shared_.encoded.Size(), 0u);
    EXPECT_TRUE(log.Contains(el::Level::Error, " lost it..."));

    shared_.rgb_enc_type.store(1);
    Feed(frame);
    ASSERT_EQ(shared_.encoded.Size(), 1u);
    auto queued = shared_.encoded.Pop();
    EXPECT_EQ(queued->payload_type, 0x8000);
    EXPECT_EQ(queued->size, h264.size());
    EXPECT_TRUE(std::equal(h264.begin(), h264.end(), queued->data.get()));
    // The time of the last packet's prefix: 11 s and the first image word in ns.
    const uint32_t first_word = (uint32_t{h264[h264.size() - h264.size() % 1444]} << 24) |
                                (uint32_t{h264[h264.size() - h264.size() % 1444 + 1]} << 16) |
                                (uint32_t{h264[h264.size() - h264.size() % 1444 + 2]} << 8) |
                                h264[h264.size() - h264.size() % 1444 + 3];
    EXPECT_EQ(queued->sensor_time, 11000000u + first_word / 1000);
}

// The decoder gets each encoded frame in the store's own buffer, not a
// copy; the store refills a buffer only once the decoder let go of it, so
// a frame still held keeps its bytes, and frames whose sizes differ a
// little refill the buffers they find: after the first round no buffer is
// made but the one that replaces the held frame's.
TEST_F(Assembly, EncodedColourIsHandedOverInTheFramesOwnBuffer) {
    const Form form{true, 0};
    shared_.rgb_enc_type.store(1);
    std::shared_ptr<FQAPI::H264Data> held;
    Bytes held_bytes;
    std::set<const uint8_t*> buffers;
    for (uint64_t block = 1; block <= 16; ++block) {
        SCOPED_TRACE(block);
        const Bytes h264 = Pattern(5000 + 300 * (block % 3), static_cast<uint32_t>(block));
        Feed(Frame(form, block, EncodedLeader(form, block, 0x8000, h264.size()), h264, 0x8000, kUsable, true));
        ASSERT_EQ(shared_.encoded.Size(), 1u);
        auto queued = shared_.encoded.Pop();
        FQAPI::TImgData* store = shared_.stores.Get(4);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(queued->data.get(), store->Entry(store->newest_index()).data.get());
        ASSERT_EQ(queued->size, h264.size());
        EXPECT_TRUE(std::equal(h264.begin(), h264.end(), queued->data.get()));
        buffers.insert(queued->data.get());
        if (block == 1) {
            held = queued;
            held_bytes = h264;
        }
    }
    // The held one, and one that every later frame takes again once the
    // decoder has let go of it (the buffer retired last).
    EXPECT_EQ(buffers.size(), 2u);
    EXPECT_TRUE(std::equal(held_bytes.begin(), held_bytes.end(), held->data.get()));
}

// The decoding thread pauses only on an empty queue and takes every frame
// before it pauses again: only a frame queued into an empty queue wakes it.
TEST_F(Assembly, OnlyAFrameQueuedIntoAnEmptyQueueWakesTheDecoder) {
    const Form form{true, 0};
    shared_.rgb_enc_type.store(1);
    int wakes = 0;
    shared_.colour_queued = [&] { ++wakes; };
    const Bytes h264 = Pattern(3000, 4);
    auto queue = [&](uint64_t block) {
        Feed(Frame(form, block, EncodedLeader(form, block, 0x8000, h264.size()), h264, 0x8000, kUsable, true));
    };
    for (uint64_t block = 1; block <= 3; ++block) {
        queue(block);
    }
    EXPECT_EQ(shared_.encoded.Size(), 3u);
    EXPECT_EQ(wakes, 1);
    while (shared_.encoded.Pop()) {
    }
    queue(4);
    queue(5);
    EXPECT_EQ(wakes, 2);
}

TEST_F(Assembly, EncodedColourMissingATailPacketIsLost) {
    // 1,000,000 bytes of H.264 in 693 packets of 1444 image bytes: without
    // the second-to-last one the frame is not whole, in either header form.
    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "20-byte headers" : "8-byte headers");
        const Form form{extended, 0};
        const Bytes h264 = Pattern(1000000, 6);
        const auto whole = Frame(form, 1, EncodedLeader(form, 1, 8, h264.size()), h264, 8, kUsable, true);
        auto cut = Frame(form, 2, EncodedLeader(form, 2, 8, h264.size()), h264, 8, kUsable, true);
        ASSERT_EQ(cut.size(), extended ? 695u : 689u);  // leader, 693 or 687 payload packets, trailer
        cut.erase(cut.end() - 3);
        for (const bool push : {true, false}) {
            SCOPED_TRACE(push ? "push" : "pull");
            GvspStreamShared shared;
            shared.rgb_enc_type.store(1);
            if (push) {
                PushModeOn(shared);
            }
            deliveries_.clear();
            GvspAssembly assembly(shared);
            FeedTo(assembly, whole);
            FeedTo(assembly, cut);
            ASSERT_EQ(shared.encoded.Size(), 1u);
            auto queued = shared.encoded.Pop();
            EXPECT_EQ(queued->size, h264.size());
            EXPECT_TRUE(std::equal(h264.begin(), h264.end(), queued->data.get()));
            EXPECT_EQ(shared.lost_frames[4].load(), 1u);
            ASSERT_EQ(deliveries_.size(), push ? 1u : 0u);
            if (push) {
                EXPECT_EQ(deliveries_[0].code, -19);
                EXPECT_EQ(deliveries_[0].info.img_type, 4);
                EXPECT_EQ(deliveries_[0].info.payload_type, 8);
            }
        }
    }
}

TEST_F(Assembly, ATrailerLateBehindAnotherKindsLeaderEndsItsOwnFrame) {
    // Depth block 9, amplitude block 10 on one socket, the depth trailer one
    // datagram late: each frame is handed out whole under its own type and
    // number, and nothing is lost.
    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "20-byte headers" : "8-byte headers");
        const Form form{extended, 0};
        auto depth = DepthFrame(form, 9, 9);
        Image amp;
        amp.image_type = 2;
        amp.width = 64;
        amp.height = 48;
        amp.frame_number = 10;
        const auto amplitude = Frame(form, 10, ImageLeader(form, 10, amp), Pattern(64 * 48 * 2, 110), 1, kUsable);
        std::vector<Bytes> stream(depth.begin(), depth.end() - 1);
        stream.push_back(amplitude.front());
        stream.push_back(depth.back());
        stream.insert(stream.end(), amplitude.begin() + 1, amplitude.end());
        InBothModes(stream, [&](bool push, GvspStreamShared& shared, const std::vector<bool>& results) {
            EXPECT_TRUE(results[depth.size()]) << "the late trailer";
            if (push) {
                ASSERT_EQ(deliveries_.size(), 2u);
                EXPECT_EQ(deliveries_[0].code, 0);
                EXPECT_EQ(deliveries_[0].info.img_type, 1);
                EXPECT_EQ(deliveries_[0].info.leader_word24, 9);
                EXPECT_EQ(deliveries_[0].bytes, Pattern(64 * 48 * 2, 9));
                EXPECT_EQ(deliveries_[1].code, 0);
                EXPECT_EQ(deliveries_[1].info.img_type, 2);
                EXPECT_EQ(deliveries_[1].info.leader_word24, 10);
                EXPECT_EQ(deliveries_[1].bytes, Pattern(64 * 48 * 2, 110));
            }
            EXPECT_EQ(shared.lost_frames[1].load(), 0u);
            EXPECT_EQ(shared.lost_frames[2].load(), 0u);
        });
        // Pull mode: each store publishes its own frame under its own number.
        GvspStreamShared shared;
        GvspAssembly assembly(shared);
        FeedTo(assembly, std::vector<Bytes>(stream.begin(), stream.begin() + static_cast<long>(depth.size()) + 1));
        FQAPI::Data out;
        FQAPI::TImgData* store = shared.stores.Get(1);
        ASSERT_TRUE(store != nullptr && store->TakeReady() && store->take_latest_img(out));
        EXPECT_EQ(out.leader_word24, 9);
        EXPECT_TRUE(std::equal(out.data.get(), out.data.get() + out.buf_size, Pattern(64 * 48 * 2, 9).begin()));
        EXPECT_EQ(shared.stores.Get(2)->ready_index(), -1);
        FeedTo(assembly, std::vector<Bytes>(stream.begin() + static_cast<long>(depth.size()) + 1, stream.end()));
        store = shared.stores.Get(2);
        ASSERT_TRUE(store->TakeReady() && store->take_latest_img(out));
        EXPECT_EQ(out.leader_word24, 10);
        EXPECT_TRUE(std::equal(out.data.get(), out.data.get() + out.buf_size, Pattern(64 * 48 * 2, 110).begin()));
    }
}

TEST_F(Assembly, APacketTwoOpenFramesOfOneBlockWaitForGoesToNeither) {
    // Depth and amplitude of one block on one socket, the depth frame's last
    // payload packet late behind the amplitude frame's others: payload
    // packets carry no kind, so either frame could take it.  Neither frame
    // may come out whole with the other's bytes; both are counted lost.
    for (const bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "20-byte headers" : "8-byte headers");
        const Form form{extended, 0};
        const auto depth = DepthFrame(form, 9, 9);
        Image amp;
        amp.image_type = 2;
        amp.height = 48;
        amp.frame_number = 9;
        const auto amplitude = Frame(form, 9, ImageLeader(form, 9, amp), Pattern(64 * 48 * 2, 109), 1, kUsable);
        ASSERT_EQ(depth.size(), amplitude.size());
        const size_t last = depth.size() - 2;  // the last payload packet
        std::vector<Bytes> stream(depth.begin(), depth.begin() + static_cast<long>(last));
        stream.insert(stream.end(), amplitude.begin(), amplitude.begin() + static_cast<long>(last));
        stream.push_back(depth[last]);
        stream.push_back(amplitude[last]);
        stream.push_back(amplitude.back());
        stream.push_back(depth.back());
        InBothModes(stream, [&](bool push, GvspStreamShared& shared, const std::vector<bool>&) {
            for (const Delivery& d : deliveries_) {
                EXPECT_NE(d.code, 0) << "handed out, type " << d.info.img_type;
            }
            if (!push) {
                EXPECT_FALSE(Published(shared, 1));
                EXPECT_FALSE(Published(shared, 2));
            }
            EXPECT_EQ(shared.lost_frames[1].load(), 1u);
            EXPECT_EQ(shared.lost_frames[2].load(), 1u);
        });
    }
}

TEST_F(Assembly, AlgorithmDataGoesToItsStore) {
    const Form form{true, 0};
    const Bytes data = Pattern(2000, 3);
    Feed(Frame(form, 1, AlgorithmLeader(form, 1, 0x8002, static_cast<uint32_t>(data.size())), data, 0x8002, kUsable));
    FQAPI::Data out;
    ASSERT_TRUE(TakeReady(5, out));
    EXPECT_EQ(out.width, 2000u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.sensor_time, 9000001u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.data.get()));
}

TEST_F(Assembly, TwelveBitPackedFrameCompletesWithItsWireBytes) {
    PushMode();
    const Form form{true, 0};
    Image raw;
    raw.image_type = 3;
    raw.pixel_format = 0x010C0006;
    raw.width = 640;
    raw.height = 480;
    const Bytes wire = Pattern(640 * 480 * 3 / 2, 4);
    const auto frame = Frame(form, 1, ImageLeader(form, 1, raw), wire, 1, kUsable);
    EXPECT_EQ(frame.size(), 320u);
    Feed(frame);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, 0);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), deliveries_[0].bytes.begin()));
}

TEST_F(Assembly, PayloadPacketsBeyondTheirPlaceLoseTheFrameInsteadOfLeavingAHole) {
    // Byte counts that add up to the frame's size while a place is left
    // unwritten: the frame must not come out whole with what the buffer held.
    struct Case {
        const char* name;
        uint32_t pixel_format;
        bool payload_extended;        // the leader is always in the 20-byte form
        std::vector<size_t> lengths;  // of payload packets 1, 2, ...
    };
    // 64 x 48: 6144 bytes unpacked, 4608 packed; 1452 bytes a packet after a
    // 20-byte header, 1464 after an 8-byte one.
    const Case cases[] = {
        {"packed: a short first packet, a last one past the payload", 0x010C0006, true, {1352, 1452, 1452, 352}},
        {"unpacked: packets of the other header form, longer than their place",
         0x01100005,
         false,
         {1464, 1464, 1464, 1464, 288}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GvspStreamShared shared;
        GvspAssembly assembly(shared);
        const Form leader_form{true, 0};
        const Form payload_form{c.payload_extended, 0};
        Image image;
        image.pixel_format = c.pixel_format;
        image.height = 48;
        image.frame_number = 2;
        std::vector<Bytes> stream{ImageLeader(leader_form, 2, image)};
        const Bytes bytes = Pattern(8192, 2);
        uint64_t id = 1;
        size_t at = 0;
        for (const size_t length : c.lengths) {
            stream.push_back(Payload(payload_form, 2, id++, bytes.data() + at, length));
            at += length;
        }
        const size_t expected_ids = c.pixel_format == 0x01100005 ? 7 : 6;  // the leader's count
        stream.push_back(Trailer(leader_form, 2, expected_ids - 1, 1));
        FeedTo(assembly, stream);
        FQAPI::TImgData* store = shared.stores.Get(1);
        ASSERT_NE(store, nullptr);
        EXPECT_FALSE(store->TakeReady()) << "published with a hole";
        EXPECT_EQ(shared.lost_frames[1].load(), 1u);
    }
}

TEST_F(Assembly, PayloadOfAnUnknownBlockIsReportedOncePerBlock) {
    PushMode();
    const Form form{true, 0};
    auto frame = DepthFrame(form, 20, 1);
    Feed({frame[0], frame[1]});
    const Bytes stray = Payload(form, 999, 2, Pattern(10, 0).data(), 10);
    EXPECT_TRUE(FeedOne(stray));
    EXPECT_TRUE(FeedOne(stray));
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].code, -19);
    EXPECT_EQ(Lost(1), 1u);
    // The frame goes on.
    Feed(std::vector<Bytes>(frame.begin() + 2, frame.end()));
    ASSERT_EQ(deliveries_.size(), 2u);
    EXPECT_EQ(deliveries_[1].code, 0);
}

TEST_F(Assembly, AStreamSearchesOnlyTheStoresItFeeds) {
    // Two sockets of one device: depth on one, amplitude on the other.  An
    // amplitude packet of an older block finds nothing in the depth store,
    // even where depth has a frame of that block number.
    PushMode();
    const Form form{true, 0};
    GvspAssembly depth_stream(shared_);
    FeedTo(depth_stream, DepthFrame(form, 6, 6));
    const Bytes depth_before(shared_.stores.Get(1)->Entry(0).data.get(),
                             shared_.stores.Get(1)->Entry(0).data.get() + 64 * 48 * 2);
    Image amp;
    amp.image_type = 2;
    auto amp_frame = Frame(form, 7, ImageLeader(form, 7, amp), Pattern(64 * 8 * 2, 7), 1, kUsable);
    Feed({amp_frame[0]});
    const Bytes stale = Payload(form, 6, 1, Pattern(200, 99).data(), 200);
    EXPECT_TRUE(FeedOne(stale));
    const Bytes depth_after(shared_.stores.Get(1)->Entry(0).data.get(),
                            shared_.stores.Get(1)->Entry(0).data.get() + 64 * 48 * 2);
    EXPECT_EQ(depth_before, depth_after);
}

TEST_F(Assembly, SilentStream) {
    ZQ_TEST_IN_FRESH_PROCESS();  // its lines are the process's first two of their kind
    zqtest::LogCapture log;
    shared_.idle_multiplier = 2;
    // Not yet confirmed: silence is only counted.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(assembly_.deal_gvsp_data(nullptr, 0));
    }
    EXPECT_FALSE(shared_.stream_silent.load());
    shared_.stream_confirmed.store(true);
    EXPECT_FALSE(assembly_.deal_gvsp_data(nullptr, 0));
    EXPECT_TRUE(shared_.stream_silent.load());
    EXPECT_TRUE(log.Contains(el::Level::Warning,
                             " data empty... maybe all stream disenabled or need reconnect, socket error count:11"));

    // In trigger mode the counter starts again each time the hint is given:
    // every 3 x limit + 1 time-outs.
    int mode = 1;
    shared_.trigger_mode = [&mode] { return mode; };
    shared_.empty_reads.store(0);
    for (int i = 0; i < 7; ++i) {
        assembly_.deal_gvsp_data(nullptr, 0);
    }
    EXPECT_EQ(shared_.empty_reads.load(), 0);
    EXPECT_EQ(log.Count(el::Level::Warning, " not recv stream data, current trigger mode::1"), 1);
    for (int i = 0; i < 7; ++i) {
        assembly_.deal_gvsp_data(nullptr, 0);
    }
    EXPECT_EQ(log.Count(el::Level::Warning, " not recv stream data, current trigger mode::1"), 2);

    // The firewall hint instead when the firewall is on for a plain user.
    shared_.firewall_on = true;
    shared_.empty_reads.store(6);
    assembly_.deal_gvsp_data(nullptr, 0);
    EXPECT_TRUE(log.Contains(el::Level::Error, " please close the firewall or use admin user run the application"));
}

TEST_F(Assembly, UsableSizeOfAStartWithoutChannelsRejectsEverything) {
    shared_.real_data_size.store(-28);
    const Form form{true, 0};
    for (bool result : Feed(DepthFrame(form, 1, 1))) {
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(shared_.stores.Get(1), nullptr);
}

TEST_F(Assembly, EachAssemblyFillsItsOwnRecord) {
    // Two streams of one device deliver through one callback: each record is
    // the stream's own, so one delivery never rewrites another's record.
    PushMode();
    const Form form{true, 0};
    GvspAssembly other(shared_);
    std::vector<const FQAPI::frame_in_data_info*> records;
    shared_.callback.store([](int, FQAPI::frame_in_data_info* info, void* owner) {
        static_cast<std::vector<const FQAPI::frame_in_data_info*>*>(owner)->push_back(info);
    });
    shared_.callback_owner.store(&records);
    Feed(DepthFrame(form, 1, 1));
    Image amp;
    amp.image_type = 2;
    FeedTo(other, Frame(form, 1, ImageLeader(form, 1, amp), Pattern(64 * 8 * 2, 1), 1, kUsable));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0], records[1]);
    EXPECT_EQ(records[0]->img_type, 1);
    EXPECT_EQ(records[1]->img_type, 2);
}

TEST_F(Assembly, AStoreIsFilledByOneAssemblyOfAStartAndALaterStartTakesItOver) {
    // A camera sending depth on two channels: the second socket's frames
    // would be written into the store's entries beside the first's (on two
    // threads at once), and five of them come round to the entry the first
    // is still filling.  They are refused and counted lost instead, and the
    // first socket's frame comes out whole under its own number.
    const Form form{true, 0};
    const auto first = DepthFrame(form, 1, 1);
    Feed(std::vector<Bytes>(first.begin(), first.end() - 2));
    {
        GvspAssembly second(shared_);
        for (uint32_t n = 0; n < 5; ++n) {
            const auto frame = DepthFrame(form, 20 + n, 20 + n);
            EXPECT_FALSE(FeedTo(second, frame).front()) << "leader " << n;
        }
    }
    EXPECT_EQ(Lost(1), 5u);
    Feed(std::vector<Bytes>(first.end() - 2, first.end()));
    FQAPI::Data out;
    ASSERT_TRUE(TakeReady(1, out));
    EXPECT_EQ(out.leader_word24, 1);
    const Bytes expected = Pattern(64 * 48 * 2, 1);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data.get()));

    // The next start's assembly takes the store over while this start's
    // may still be ending, which then feeds it no more.
    shared_.NewStart();
    GvspAssembly next(shared_);
    FeedTo(next, DepthFrame(form, 30, 30));
    ASSERT_TRUE(TakeReady(1, out));
    EXPECT_EQ(out.leader_word24, 30);
    EXPECT_FALSE(Feed(DepthFrame(form, 2, 2)).front());
    EXPECT_EQ(Lost(1), 6u);
}

TEST_F(Assembly, AStreamStoppedAndStartedFromItsCallbackLeavesTheNextStartsStoresAlone) {
    // The first lost report's callback stops and starts the stream: the next
    // start's assembly fills the depth store on its own thread at once (five
    // frames, round the whole ring), while this start's call returns.  It
    // then reports, counts, delivers and touches nothing more: neither the
    // frame whose trailer came nor the other one left open.
    const Form form{true, 0};
    struct Case {
        const char* name;
        bool trailer;  // the newer frame's trailer comes (else the stream falls silent)
    };
    for (const Case& c : {Case{"older frame lost at a trailer", true}, Case{"open frames lost at silence", false}}) {
        SCOPED_TRACE(c.name);
        GvspStreamShared shared;
        GvspAssembly assembly(shared);
        struct Restart {
            GvspStreamShared* shared = nullptr;
            std::function<std::vector<Bytes>(uint64_t)> frame;
            std::thread::id old_thread;
            bool started = false;
            int old_calls_after = 0;  // on the old receive thread, after the start
            std::unique_ptr<GvspAssembly> next;
            std::thread next_thread;
            std::atomic<int> next_delivered{0};
        } restart;
        restart.shared = &shared;
        restart.frame = [this, &form](uint64_t n) { return DepthFrame(form, n, static_cast<uint32_t>(n)); };
        restart.old_thread = std::this_thread::get_id();
        shared.callback_owner.store(&restart);
        shared.callback.store([](int code, FQAPI::frame_in_data_info*, void* owner) {
            auto* r = static_cast<Restart*>(owner);
            if (std::this_thread::get_id() != r->old_thread) {
                r->next_delivered += code == 0 ? 1 : 0;
                return;
            }
            if (r->started) {
                ++r->old_calls_after;
                return;
            }
            r->started = true;
            r->shared->NewStart();
            r->next = std::make_unique<GvspAssembly>(*r->shared);
            r->next_thread = std::thread([r] {
                for (uint64_t n = 100; n < 105; ++n) {
                    for (const Bytes& d : r->frame(n)) {
                        r->next->deal_gvsp_data(d.data(), static_cast<int>(d.size()));
                    }
                }
            });
        });
        shared.frame_push.store(true);

        const auto older = DepthFrame(form, 1, 1);
        const auto newer = DepthFrame(form, 2, 2);
        FeedTo(assembly, std::vector<Bytes>(older.begin(), older.end() - 1));
        FeedTo(assembly, std::vector<Bytes>(newer.begin(), newer.end() - 1));
        if (c.trailer) {
            FeedTo(assembly, {newer.back()});
        } else {
            for (int i = 0; i < GvspAssembly::kSilentWaitsToLose; ++i) {
                assembly.deal_gvsp_data(nullptr, 0);
            }
        }
        ASSERT_TRUE(restart.started);
        restart.next_thread.join();
        EXPECT_EQ(restart.old_calls_after, 0);
        EXPECT_EQ(assembly.open_frames(), 0u);
        EXPECT_EQ(shared.lost_frames[1].load(), 1u);  // the one reported before the start
        EXPECT_EQ(restart.next_delivered.load(), 5);
        // More of the old stream's packets place nothing.
        EXPECT_FALSE(FeedTo(assembly, DepthFrame(form, 3, 3)).front());
        EXPECT_EQ(restart.old_calls_after, 0);
        EXPECT_EQ(shared.lost_frames[1].load(), 1u);
    }
}

TEST_F(Assembly, PushedFramesLetGoOfShareOneBufferAndAKeptOneIsLeftAlone) {
    // A callback that keeps nothing: each frame goes into the buffer the one
    // before let go of (still in the cache), not round five entries.  One
    // that keeps a part: the next frames go elsewhere, the kept bytes stay.
    struct Keeper {
        std::vector<const uint8_t*> at;
        std::vector<Bytes> bytes;
        std::shared_ptr<uint8_t[]> kept;
        size_t keep = 2;
        static void Take(int code, FQAPI::frame_in_data_info* info, void* owner) {
            auto* self = static_cast<Keeper*>(owner);
            ASSERT_EQ(code, 0);
            if (self->at.size() == self->keep) {
                self->kept = info->frame;
            }
            self->at.push_back(info->data);
            self->bytes.emplace_back(info->data, info->data + 64 * 48 * 2);
        }
    };
    Keeper keeper;
    shared_.callback_owner.store(&keeper);
    shared_.callback.store(&Keeper::Take);
    shared_.frame_push.store(true);
    const Form form{true, 0};
    for (uint32_t number = 1; number <= 7; ++number) {
        Feed(DepthFrame(form, number, number));
    }
    ASSERT_EQ(keeper.at.size(), 7u);
    for (size_t i = 0; i < keeper.at.size(); ++i) {
        EXPECT_EQ(keeper.bytes[i], Pattern(64 * 48 * 2, static_cast<uint32_t>(i + 1))) << i;
    }
    EXPECT_EQ(keeper.at[1], keeper.at[0]);
    EXPECT_EQ(keeper.at[2], keeper.at[0]);
    EXPECT_NE(keeper.at[3], keeper.at[2]);  // frame 3's buffer is kept
    for (size_t i = 4; i < keeper.at.size(); ++i) {
        EXPECT_EQ(keeper.at[i], keeper.at[3]) << i;
    }
    ASSERT_EQ(keeper.kept.get(), keeper.at[2]);
    const Bytes third = Pattern(64 * 48 * 2, 3);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), keeper.kept.get()));
}

// --- Payloads read straight into their frame ----------------------------------

// What a receive thread with a placement does with `datagrams`, in reads of
// up to `batch`: each predicted datagram's header into a buffer of its own
// and its body at its place (as the kernel writes them, all before any is
// looked at), then each taken where it lies until the first the assembly
// refuses; that one and the rest of the read go whole through
// deal_gvsp_data.  How many were taken in place.
size_t FeedScattered(GvspAssembly& assembly, const std::vector<Bytes>& datagrams, size_t batch) {
    size_t taken = 0;
    for (size_t start = 0; start < datagrams.size(); start += batch) {
        const size_t end = std::min(datagrams.size(), start + batch);
        GvspAssembly::PayloadPlace places[GvspAssembly::kMaxPlaces];
        const unsigned aimed = assembly.PredictPayloads(places, static_cast<unsigned>(end - start));
        std::vector<Bytes> heads;
        for (unsigned i = 0; i < aimed; ++i) {
            const Bytes& d = datagrams[start + i];
            const size_t head = std::min(d.size(), places[i].head);
            heads.emplace_back(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(head));
            const size_t placed = std::min(d.size() - head, places[i].room);
            std::copy(d.begin() + static_cast<std::ptrdiff_t>(head),
                      d.begin() + static_cast<std::ptrdiff_t>(head + placed), places[i].at);
        }
        bool taking = true;
        for (size_t i = start; i < end; ++i) {
            const unsigned index = static_cast<unsigned>(i - start);
            const int len = static_cast<int>(datagrams[i].size());
            if (taking && index < aimed && assembly.TakePlacedPayload(index, heads[index].data(), len)) {
                ++taken;
                continue;
            }
            taking = false;
            assembly.deal_gvsp_data(datagrams[i].data(), len);
        }
    }
    return taken;
}

struct ScatterCase {
    const char* name;
    std::function<std::vector<Bytes>()> datagrams;
};

TEST_F(Assembly, PayloadsReadIntoTheirFrameGiveWhatTheCopyGives) {
    const Form extended{true, 0};
    const Form standard{false, 0};
    const auto frame = [&](const Form& form, uint64_t block, uint32_t number) {
        return DepthFrame(form, block, number, 640, 48);
    };
    const auto two = [&](std::vector<Bytes> a, const std::vector<Bytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const ScatterCase cases[] = {
        {"whole frames, extended ids", [&] { return two(frame(extended, 1, 1), frame(extended, 2, 2)); }},
        {"whole frames, standard ids", [&] { return two(frame(standard, 1, 1), frame(standard, 2, 2)); }},
        {"a lost payload packet, then a whole frame",
         [&] {
             auto a = frame(extended, 1, 1);
             a.erase(a.begin() + 5);
             return two(a, frame(extended, 2, 2));
         }},
        {"two packets swapped",
         [&] {
             auto a = frame(extended, 1, 1);
             std::swap(a[3], a[4]);
             return two(a, frame(extended, 2, 2));
         }},
        {"a duplicate of another body",
         [&] {
             auto a = frame(extended, 1, 1);
             Bytes copy = a[2];
             std::fill(copy.begin() + 20, copy.end(), 0xEE);
             a.insert(a.begin() + 3, copy);
             return two(a, frame(extended, 2, 2));
         }},
        {"a lost trailer, then the next frame",
         [&] {
             auto a = frame(extended, 1, 1);
             a.pop_back();
             return two(a, frame(extended, 2, 2));
         }},
        {"a packet of another block amid the frame",
         [&] {
             auto a = frame(extended, 1, 1);
             a.insert(a.begin() + 4, Payload(extended, 9, 1, Pattern(1000, 3).data(), 1000));
             return two(a, frame(extended, 2, 2));
         }},
        {"an oversized and a short payload packet",
         [&] {
             auto a = frame(extended, 1, 1);
             a[3].resize(kUsable + 1, 0x11);
             a[6].resize(a[6].size() - 100);
             return two(a, frame(extended, 2, 2));
         }},
    };
    for (const ScatterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> datagrams = c.datagrams();
        std::vector<std::vector<Delivery>> seen;
        std::vector<uint32_t> lost;
        for (const size_t batch : {size_t{0}, size_t{1}, size_t{7}, size_t{32}}) {
            GvspStreamShared shared;
            GvspAssembly assembly(shared);
            PushModeOn(shared);
            deliveries_.clear();
            if (batch == 0) {
                FeedTo(assembly, datagrams);  // the copy
            } else {
                EXPECT_GT(FeedScattered(assembly, datagrams, batch), 0u) << batch;
            }
            seen.push_back(deliveries_);
            lost.push_back(shared.lost_frames[1].load());
            EXPECT_EQ(assembly.open_frames(), 0u);
        }
        for (size_t run = 1; run < seen.size(); ++run) {
            EXPECT_EQ(lost[run], lost[0]) << run;
            ASSERT_EQ(seen[run].size(), seen[0].size()) << run;
            for (size_t i = 0; i < seen[0].size(); ++i) {
                EXPECT_EQ(seen[run][i].code, seen[0][i].code) << run << " " << i;
                EXPECT_EQ(seen[run][i].info.leader_word24, seen[0][i].info.leader_word24) << run << " " << i;
                EXPECT_TRUE(seen[run][i].bytes == seen[0][i].bytes) << run << " " << i;
            }
        }
    }
}

TEST_F(Assembly, NothingIsPredictedWithoutAnOpenFrameOrForAnEncodedKind) {
    GvspAssembly::PayloadPlace places[GvspAssembly::kMaxPlaces];
    EXPECT_EQ(assembly_.PredictPayloads(places, GvspAssembly::kMaxPlaces), 0u);
    EXPECT_FALSE(assembly_.TakePlacedPayload(0, nullptr, 0));
    const Form form{true, 0};
    const auto frame = DepthFrame(form, 1, 1, 64, 48);
    FeedOne(frame[0]);  // the leader
    const unsigned aimed = assembly_.PredictPayloads(places, GvspAssembly::kMaxPlaces);
    EXPECT_EQ(aimed, frame.size() - 2);  // every payload packet, not the trailer
    EXPECT_EQ(places[0].head, 20u);
    // A datagram other than the one predicted is refused, a second take too.
    EXPECT_FALSE(assembly_.TakePlacedPayload(1, frame[1].data(), static_cast<int>(frame[1].size())));
    EXPECT_FALSE(assembly_.TakePlacedPayload(aimed, frame[1].data(), static_cast<int>(frame[1].size())));
}

}  // namespace
