// Every frame the assembly hands out is the frame it says it is, and every
// frame that does not come whole is counted lost once.  One table: for each
// image kind, a stream of four frame sets of that kind and a companion kind
// (depth, or amplitude beside depth), with one fault on the kind's second
// frame (a packet missing, sent twice or late, or the whole frame gone), in
// both header forms, on one socket whose kinds share block ids (the camera
// numbers frame sets), on one socket with a block id per frame, and on two
// sockets; in push and in pull mode.  Each delivered or published frame is
// checked against what was sent (type, frame number, bytes), and the lost
// counters and -19 reports against what the fault lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/gige/gvsp_assembly.h"
#include "include/zq_camera_api.h"
#include "tests/gige/gvsp_test_packets.h"

namespace {

using namespace gvsptest;
using FQAPI::GvspAssembly;
using FQAPI::GvspStreamShared;

constexpr int kUsable = 1472;
constexpr uint32_t kSets = 4;
constexpr uint32_t kFaultedSet = 2;

// What one image kind sends.
struct Kind {
    const char* name;
    int type;               // the store's image type
    uint16_t payload_type;  // of the leader and the trailer
    enum Form { kImage, kJpeg, kEncoded, kAlgorithm } form;
    uint32_t pixel_format = 0x01100005;
    size_t bytes = 64 * 40 * 2;  // on the wire
};

const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"depth", 1, 1, Kind::kImage},
        {"amplitude", 2, 1, Kind::kImage},
        {"raw 12-bit packed", 3, 1, Kind::kImage, 0x010C0006, 64 * 40 * 3 / 2},
        {"colour", 4, 1, Kind::kImage, 0x01080001},
        {"JPEG colour", 4, 0x4006, Kind::kJpeg, 0, 4000},
        {"H.264 colour", 4, 8, Kind::kEncoded, 0, 4000},
        {"algorithm data", 5, 0x8002, Kind::kAlgorithm, 0, 4000},
        {"dToF", 7, 1, Kind::kImage},
    };
    return kinds;
}

// Encoded colour and algorithm leaders carry no frame number.
bool Numbered(const Kind& kind) { return kind.form == Kind::kImage || kind.form == Kind::kJpeg; }

// A frame's bytes differ by kind and frame number, so a frame under another
// one's label shows.
Bytes FrameBytes(const Kind& kind, uint32_t number) {
    return Pattern(kind.bytes, number * 16 + static_cast<uint32_t>(kind.type) * 3 + kind.form);
}

Bytes Leader(const Form& form, uint64_t block, const Kind& kind, uint32_t number) {
    switch (kind.form) {
        case Kind::kJpeg:
            return JpegLeader(form, block, kind.payload_type, kind.bytes, number);
        case Kind::kEncoded:
            return EncodedLeader(form, block, kind.payload_type, kind.bytes);
        case Kind::kAlgorithm:
            return AlgorithmLeader(form, block, kind.payload_type, static_cast<uint32_t>(kind.bytes));
        case Kind::kImage:
            break;
    }
    Image image;
    image.image_type = static_cast<uint16_t>(kind.type);
    image.payload_type = kind.payload_type;
    image.pixel_format = kind.pixel_format;
    image.width = 64;
    image.height = 40;
    image.frame_number = number;
    return ImageLeader(form, block, image);
}

std::vector<Bytes> FrameDatagrams(const Form& form, uint64_t block, const Kind& kind, uint32_t number) {
    return Frame(form, block, Leader(form, block, kind, number), FrameBytes(kind, number), kind.payload_type, kUsable,
                 kind.form == Kind::kEncoded);
}

enum class Fault {
    kNone,
    kNoLeader,
    kNoPayload,
    kNoTrailer,
    kWholeFrame,
    kSwappedPayloads,
    kTwiceLeader,
    kTwicePayload,
    kTwiceTrailer,
    kLateTrailer,
};

struct FaultCase {
    const char* name;
    Fault fault;
};

const std::vector<FaultCase>& Faults() {
    static const std::vector<FaultCase> faults = {
        {"none", Fault::kNone},
        {"leader missing", Fault::kNoLeader},
        {"payload packet missing", Fault::kNoPayload},
        {"trailer missing", Fault::kNoTrailer},
        {"whole frame missing", Fault::kWholeFrame},
        {"payload packets swapped", Fault::kSwappedPayloads},
        {"leader twice", Fault::kTwiceLeader},
        {"payload packet twice", Fault::kTwicePayload},
        {"trailer twice", Fault::kTwiceTrailer},
        {"trailer one datagram late", Fault::kLateTrailer},
    };
    return faults;
}

bool Loses(Fault fault) {
    switch (fault) {
        case Fault::kNoLeader:
        case Fault::kNoPayload:
        case Fault::kNoTrailer:
        case Fault::kWholeFrame:
        case Fault::kSwappedPayloads:
            return true;
        default:
            return false;
    }
}

enum class Layout {
    kSharedBlockIds,  // one socket; both kinds of a frame set carry its number as block id
    kOwnBlockIds,     // one socket; every frame a block id of its own
    kTwoSockets,      // one socket per kind, each numbering its frames
};

struct Datagram {
    int socket = 0;
    Bytes bytes;
};

// Frame sets 1 to kSets of `kind` then `companion`; `fault` strikes the
// kind's frame of kFaultedSet.
std::vector<Datagram> Stream(Layout layout, const Form& form, const Kind& kind, const Kind& companion, Fault fault) {
    std::vector<Datagram> out;
    // Where a late trailer waits: sent after the next datagram of its socket.
    bool late_waiting = false;
    Datagram late;
    auto send = [&](int socket, Bytes bytes) {
        out.push_back({socket, std::move(bytes)});
        if (late_waiting && late.socket == socket) {
            out.push_back(late);
            late_waiting = false;
        }
    };
    for (uint32_t set = 1; set <= kSets; ++set) {
        for (int which = 0; which < 2; ++which) {
            const Kind& k = which == 0 ? kind : companion;
            const int socket = layout == Layout::kTwoSockets ? which : 0;
            const uint64_t block =
                layout == Layout::kOwnBlockIds ? 100 + 2 * set + static_cast<uint64_t>(which) : 100 + set;
            std::vector<Bytes> frame = FrameDatagrams(form, block, k, set);
            const bool faulted = which == 0 && set == kFaultedSet;
            for (size_t i = 0; i < frame.size(); ++i) {
                const bool leader = i == 0;
                const bool trailer = i + 1 == frame.size();
                if (faulted) {
                    if ((fault == Fault::kNoLeader && leader) || (fault == Fault::kNoTrailer && trailer) ||
                        (fault == Fault::kNoPayload && i == 2) || fault == Fault::kWholeFrame) {
                        continue;
                    }
                    if (fault == Fault::kSwappedPayloads && i == 1 && frame.size() > 3) {
                        std::swap(frame[1], frame[2]);
                    }
                    if (fault == Fault::kLateTrailer && trailer) {
                        late = {socket, frame[i]};
                        late_waiting = true;
                        continue;
                    }
                }
                send(socket, frame[i]);
                if (faulted && ((fault == Fault::kTwiceLeader && leader) || (fault == Fault::kTwicePayload && i == 1) ||
                                (fault == Fault::kTwiceTrailer && trailer))) {
                    send(socket, frame[i]);
                }
            }
        }
    }
    return out;
}

// A frame handed out: delivered to the callback, published in its store or
// queued for the colour decoder.
struct Out {
    int code = 0;
    int type = 0;
    int32_t number = 0;
    Bytes bytes;
};

struct Host {
    GvspStreamShared shared;
    std::vector<Out> out;

    static void OnPart(int code, FQAPI::frame_in_data_info* info, void* owner) {
        Out part;
        part.code = code;
        part.type = info->img_type;
        part.number = info->leader_word24;
        if (info->data != nullptr) {
            // Colour: data_size bytes; images two bytes a pixel; the rest width (its bytes) x 1.
            const bool image = info->payload_type == 1 || info->payload_type == 0x4001;
            const size_t n = info->img_type == 4 ? info->data_size
                                                 : static_cast<size_t>(info->width) *
                                                       static_cast<size_t>(info->height) * (image ? 2 : 1);
            part.bytes.assign(info->data, info->data + n);
        }
        static_cast<Host*>(owner)->out.push_back(std::move(part));
    }

    // Pull mode: what each store published, taken as the synchronised fetch takes it.
    void TakePublished() {
        for (const int type : {1, 2, 3, 4, 5, 7}) {
            FQAPI::TImgData* store = shared.stores.Get(type);
            FQAPI::Data frame;
            if (store != nullptr && store->TakeReady() && store->take_latest_img(frame)) {
                out.push_back(
                    {0, type, frame.leader_word24, Bytes(frame.data.get(), frame.data.get() + frame.buf_size)});
            }
        }
    }
    void TakeQueued() {
        while (auto colour = shared.encoded.Pop()) {
            out.push_back({0, 4, colour->leader_word24, Bytes(colour->data.get(), colour->data.get() + colour->size)});
        }
    }
};

// What the bytes of a handed-out frame of `kind` are: the frame number whose
// bytes they are, or 0 for none.
uint32_t NumberOfBytes(const Kind& kind, const Bytes& bytes, uint32_t sets = kSets) {
    for (uint32_t n = 1; n <= sets; ++n) {
        const Bytes expected = FrameBytes(kind, n);
        if (bytes.size() >= expected.size() && std::equal(expected.begin(), expected.end(), bytes.begin())) {
            return n;
        }
    }
    return 0;
}

// The host of one case: frames published (pull) or each part to its
// callback (push).
Host& Prepared(Host& host, bool push) {
    host.shared.camera_tag = "camera_loss_test";
    host.shared.rgb_enc_type.store(1);
    if (push) {
        host.shared.callback_owner.store(&host);
        host.shared.callback.store(&Host::OnPart);
        host.shared.frame_push.store(true);
    }
    return host;
}

void RunTable(Layout layout) {
    for (const Kind& kind : Kinds()) {
        const Kind& companion = Kinds()[kind.type == 1 ? 1 : 0];
        for (const FaultCase& fault : Faults()) {
            for (const bool extended : {true, false}) {
                for (const bool push : {true, false}) {
                    SCOPED_TRACE(std::string(kind.name) + ", " + fault.name + (extended ? ", 20-byte" : ", 8-byte") +
                                 (push ? " headers, push" : " headers, pull"));
                    Host host;
                    Prepared(host, push);
                    GvspAssembly sockets[2] = {GvspAssembly(host.shared), GvspAssembly(host.shared)};
                    for (const Datagram& d : Stream(layout, Form{extended, 0}, kind, companion, fault.fault)) {
                        sockets[d.socket].deal_gvsp_data(d.bytes.data(), static_cast<int>(d.bytes.size()));
                        if (!push) {
                            host.TakePublished();
                        }
                        host.TakeQueued();
                    }
                    // Silent waits: what is still open will not be finished.
                    for (GvspAssembly& socket : sockets) {
                        for (int wait = 0; wait < GvspAssembly::kSilentWaitsToLose; ++wait) {
                            socket.deal_gvsp_data(nullptr, 0);
                        }
                        EXPECT_EQ(socket.open_frames(), 0u);
                    }

                    // Handed out: every frame but the one the fault loses,
                    // once each, under its own type and number.
                    std::map<std::pair<int, uint32_t>, int> handed;
                    std::map<int, int> reported;  // -19 by type
                    std::vector<int32_t> reported_numbers;
                    for (const Out& o : host.out) {
                        if (o.code == ZQ_E_FRAME_LOSS) {
                            ++reported[o.type];
                            reported_numbers.push_back(o.number);
                            continue;
                        }
                        ASSERT_EQ(o.code, 0);
                        const Kind& of = o.type == kind.type ? kind : companion;
                        ASSERT_TRUE(o.type == kind.type || o.type == companion.type) << o.type;
                        const uint32_t number = NumberOfBytes(of, o.bytes);
                        EXPECT_NE(number, 0u) << "type " << o.type << " frame " << o.number << ": bytes of no frame";
                        if (Numbered(of)) {
                            EXPECT_EQ(static_cast<uint32_t>(o.number), number) << "type " << o.type;
                        }
                        ++handed[{o.type, number}];
                    }
                    const bool lost = Loses(fault.fault);
                    for (uint32_t set = 1; set <= kSets; ++set) {
                        const bool gone = lost && set == kFaultedSet;
                        EXPECT_EQ(handed[std::make_pair(kind.type, set)], gone ? 0 : 1) << kind.name << " " << set;
                        EXPECT_EQ(handed[std::make_pair(companion.type, set)], 1) << companion.name << " " << set;
                    }

                    // Lost: once, under its kind wherever a packet of it (or
                    // its stream) tells the kind.
                    int lost_type = kind.type;
                    if (layout != Layout::kTwoSockets &&
                        (fault.fault == Fault::kNoLeader ||
                         (fault.fault == Fault::kWholeFrame && layout == Layout::kOwnBlockIds))) {
                        lost_type = 0;  // a stream of two kinds, and nothing of the frame names its kind
                    }
                    for (int type = 0; type < 8; ++type) {
                        const uint32_t expected = lost && type == lost_type ? 1u : 0u;
                        EXPECT_EQ(host.shared.lost_frames[static_cast<size_t>(type)].load(), expected)
                            << "lost frames of type " << type;
                        EXPECT_EQ(reported[type], push ? static_cast<int>(expected) : 0) << "-19 of type " << type;
                    }
                    // A lost frame's number is its own, or 0 when its leader did not come.
                    if (push && lost && Numbered(kind) && !reported_numbers.empty()) {
                        const bool leader_came = fault.fault != Fault::kNoLeader && fault.fault != Fault::kWholeFrame;
                        EXPECT_EQ(reported_numbers[0], leader_came ? static_cast<int32_t>(kFaultedSet) : 0);
                    }
                }
            }
        }
    }
}

TEST(AssemblyLoss, OneSocketWhoseKindsShareBlockIds) { RunTable(Layout::kSharedBlockIds); }

TEST(AssemblyLoss, OneSocketWithABlockIdPerFrame) { RunTable(Layout::kOwnBlockIds); }

TEST(AssemblyLoss, TwoSockets) { RunTable(Layout::kTwoSockets); }

// ---- kinds that stop, trailers that come late --------------------------------

// A datagram of a one-socket stream and the frame it is of.
struct Sent {
    Bytes bytes;
    size_t kind = 0;  // in the stream's kinds
    uint32_t set = 0;
    bool leader = false;
};

constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

// When a frame's datagrams after its leader are sent: datagram `j` of
// `count` (1 its first payload packet, count - 1 its trailer) right after
// this many leaders of the stream's other kinds have come since its own
// (0: in its place), or kNever.
using Schedule = std::function<uint32_t(size_t j, size_t count)>;

// Frame sets 1 to `sets` of `kinds` in turn, on one socket; a kind sends the
// frame of a set only where `sends` says so, and the frames `late` gives a
// schedule are sent by it (what is due after the stream's last leader at
// its end).  Block ids: the set's number for every kind of it, or one per
// frame in the order of their leaders.
std::vector<Sent> OneSocket(Layout layout, const Form& form, const std::vector<Kind>& kinds, uint32_t sets,
                            const std::function<bool(size_t kind, uint32_t set)>& sends,
                            const std::function<Schedule(size_t kind, uint32_t set)>& late) {
    struct Waiting {
        size_t kind = 0;
        uint32_t leaders = 0;                         // of other kinds since its own
        std::vector<std::pair<uint32_t, Sent>> rest;  // when each is due
    };
    std::vector<Sent> out;
    std::vector<Waiting> waiting;
    uint64_t next_block = 100;
    for (uint32_t set = 1; set <= sets; ++set) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (!sends(k, set)) {
                continue;
            }
            const uint64_t block = layout == Layout::kSharedBlockIds ? 100 + set : next_block++;
            const std::vector<Bytes> frame = FrameDatagrams(form, block, kinds[k], set);
            for (Waiting& w : waiting) {
                w.leaders += w.kind != k ? 1 : 0;
            }
            out.push_back({frame[0], k, set, true});
            const Schedule schedule = late(k, set);
            Waiting own{k, 0, {}};
            for (size_t j = 1; j < frame.size(); ++j) {
                const uint32_t at = schedule ? schedule(j, frame.size()) : 0;
                if (at != kNever) {
                    own.rest.push_back({at, Sent{frame[j], k, set, false}});
                }
            }
            waiting.push_back(std::move(own));
            for (Waiting& w : waiting) {
                while (!w.rest.empty() && w.rest.front().first <= w.leaders) {
                    out.push_back(std::move(w.rest.front().second));
                    w.rest.erase(w.rest.begin());
                }
            }
        }
    }
    for (Waiting& w : waiting) {
        for (auto& due : w.rest) {
            out.push_back(std::move(due.second));
        }
    }
    return out;
}

void FeedOne(Host& host, GvspAssembly& socket, const Sent& d, bool push) {
    socket.deal_gvsp_data(d.bytes.data(), static_cast<int>(d.bytes.size()));
    if (!push) {
        host.TakePublished();
    }
    host.TakeQueued();
}

// Every frame `whole` names handed out once under its own type and number,
// and nothing else handed out.
void ExpectHandedOnce(const Host& host, const std::vector<Kind>& kinds, uint32_t sets,
                      const std::function<bool(size_t kind, uint32_t set)>& whole) {
    std::map<std::pair<size_t, uint32_t>, int> handed;
    for (const Out& o : host.out) {
        if (o.code != 0) {
            continue;
        }
        const auto of = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.type == o.type; });
        ASSERT_NE(of, kinds.end()) << "handed out, type " << o.type;
        const uint32_t number = NumberOfBytes(*of, o.bytes, sets);
        EXPECT_NE(number, 0u) << "type " << o.type << " frame " << o.number << ": bytes of no frame";
        if (Numbered(*of)) {
            EXPECT_EQ(static_cast<uint32_t>(o.number), number) << "type " << o.type;
        }
        ++handed[{static_cast<size_t>(of - kinds.begin()), number}];
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
        for (uint32_t set = 1; set <= sets; ++set) {
            EXPECT_EQ(handed[std::make_pair(k, set)], whole(k, set) ? 1 : 0) << kinds[k].name << " " << set;
        }
    }
}

std::map<int, int> Reported(const Host& host) {
    std::map<int, int> reported;  // -19 by type
    for (const Out& o : host.out) {
        if (o.code == ZQ_E_FRAME_LOSS) {
            ++reported[o.type];
        }
    }
    return reported;
}

// A kind turned off (or no longer sent) right after a frame whose trailer,
// or whose trailer and last payload packets, never came, while another kind
// streams on over the same socket: no newer frame of its store opens and the
// socket never falls silent, yet the frame is counted lost, once, as the
// bound of later leaders of the other kind is reached.
TEST(AssemblyLoss, AFrameWithoutItsTrailerWhoseKindStopsIsLostWhileAnotherKindStreamsOn) {
    constexpr uint32_t kStopsAfter = 2;
    constexpr uint32_t kSetsSent = kStopsAfter + GvspAssembly::kLeadersToLose + 2;
    for (const Layout layout : {Layout::kSharedBlockIds, Layout::kOwnBlockIds}) {
        for (const Kind& kind : Kinds()) {
            // The stopping kind last of each set: a frame of its block id
            // after the cut one would wait for the same packet ids, and
            // those packets could be either's (both are lost then).
            const std::vector<Kind> kinds = {Kinds()[kind.type == 1 ? 1 : 0], kind};
            for (const bool payload_cut : {false, true}) {
                for (const bool extended : {true, false}) {
                    for (const bool push : {true, false}) {
                        SCOPED_TRACE(
                            std::string(kind.name) +
                            (layout == Layout::kSharedBlockIds ? ", shared block ids" : ", own block ids") +
                            (payload_cut ? ", its last payload packets and trailer missing" : ", its trailer missing") +
                            (extended ? ", 20-byte" : ", 8-byte") + (push ? " headers, push" : " headers, pull"));
                        Host host;
                        Prepared(host, push);
                        GvspAssembly socket(host.shared);
                        const auto sends = [](size_t k, uint32_t set) { return k == 0 || set <= kStopsAfter; };
                        const auto late = [payload_cut](size_t k, uint32_t set) -> Schedule {
                            if (k != 1 || set != kStopsAfter) {
                                return nullptr;
                            }
                            return [payload_cut](size_t j, size_t count) {
                                return j + 1 == count || (payload_cut && j >= 2) ? kNever : 0;
                            };
                        };
                        bool cut_open = false;
                        uint32_t leaders_after = 0;  // of the other kind since the cut frame's
                        for (const Sent& d : OneSocket(layout, Form{extended, 0}, kinds, kSetsSent, sends, late)) {
                            FeedOne(host, socket, d, push);
                            if (d.leader && d.kind == 1 && d.set == kStopsAfter) {
                                cut_open = true;
                            } else if (d.leader && d.kind == 0 && cut_open) {
                                ++leaders_after;
                            }
                            const uint32_t expected = leaders_after >= GvspAssembly::kLeadersToLose ? 1u : 0u;
                            ASSERT_EQ(host.shared.lost_frames[static_cast<size_t>(kind.type)].load(), expected)
                                << "after " << leaders_after << " leaders of " << kinds[0].name;
                        }
                        ASSERT_GT(leaders_after, GvspAssembly::kLeadersToLose);
                        EXPECT_EQ(socket.open_frames(), 0u);  // no silent wait needed
                        const std::map<int, int> reported = Reported(host);
                        for (int type = 0; type < 8; ++type) {
                            const uint32_t expected = type == kind.type ? 1u : 0u;
                            EXPECT_EQ(host.shared.lost_frames[static_cast<size_t>(type)].load(), expected)
                                << "lost frames of type " << type;
                            EXPECT_EQ(reported.count(type) != 0 ? reported.at(type) : 0,
                                      push ? static_cast<int>(expected) : 0)
                                << "-19 of type " << type;
                        }
                        ExpectHandedOnce(host, kinds, kSetsSent,
                                         [](size_t k, uint32_t set) { return k == 0 || set < kStopsAfter; });
                    }
                }
            }
        }
    }
}

// Kinds of one socket that go on, each frame whole but late: a kind's
// trailers behind the next leader, behind the rest of its frame set, or
// behind the leaders of two sets of the other kinds (as late as its store's
// open limit lets any frame be), or one frame whose every packet comes only
// after the bound less one leaders of other kinds.  Nothing is lost, however
// many leaders came while it was open.
TEST(AssemblyLoss, KindsOfOneSocketWithLateTrailersOrTricklingPacketsLoseNothing) {
    const Kind& colour_image = Kinds()[3];
    const Kind& encoded_colour = Kinds()[5];
    constexpr uint32_t kTrickles = 2;  // the set of the one trickling frame, its kind's last
    constexpr uint32_t kBetween = GvspAssembly::kLeadersToLose - 1;
    struct Case {
        const char* name;
        uint32_t trailer_after;  // leaders of other kinds; 0: every packet kBetween after the one before
    };
    for (const Kind* colour : {&colour_image, &encoded_colour}) {
        const std::vector<Kind> kinds = {Kinds()[0], Kinds()[1], Kinds()[2], *colour, Kinds()[6], Kinds()[7]};
        const uint32_t others = static_cast<uint32_t>(kinds.size()) - 1;
        static_assert(GvspAssembly::kOpenFramesPerStore == 2, "two sets' leaders: what its store's limit lets");
        const Case cases[] = {
            {"trailers behind the next leader", 1},
            {"trailers behind their set", others},
            {"trailers behind two sets", 2 * others},
            {"one frame's packets trickling", 0},
        };
        for (const Case& c : cases) {
            const bool trickle = c.trailer_after == 0;
            const uint32_t sets = trickle ? 16 : 6;
            for (size_t late_kind = 0; late_kind < kinds.size(); ++late_kind) {
                for (const Layout layout : {Layout::kSharedBlockIds, Layout::kOwnBlockIds}) {
                    // Packets held back behind another kind's frame of their
                    // block could be either's (they carry no kind): where
                    // kinds share block ids, the set's last kind trickles.
                    if (trickle && layout == Layout::kSharedBlockIds && late_kind + 1 != kinds.size()) {
                        continue;
                    }
                    for (const bool extended : {true, false}) {
                        for (const bool push : {true, false}) {
                            SCOPED_TRACE(
                                std::string(c.name) + ", " + kinds[late_kind].name + ", " + colour->name +
                                (layout == Layout::kSharedBlockIds ? ", shared block ids" : ", own block ids") +
                                (extended ? ", 20-byte" : ", 8-byte") + (push ? " headers, push" : " headers, pull"));
                            Host host;
                            Prepared(host, push);
                            GvspAssembly socket(host.shared);
                            const auto sends = [&](size_t k, uint32_t set) {
                                return !trickle || k != late_kind || set <= kTrickles;
                            };
                            const auto late = [&](size_t k, uint32_t set) -> Schedule {
                                if (k != late_kind || (trickle && set != kTrickles)) {
                                    return nullptr;
                                }
                                if (trickle) {
                                    return [](size_t j, size_t) { return static_cast<uint32_t>(j) * kBetween; };
                                }
                                const uint32_t after = c.trailer_after;
                                return [after](size_t j, size_t count) { return j + 1 == count ? after : 0u; };
                            };
                            for (const Sent& d : OneSocket(layout, Form{extended, 0}, kinds, sets, sends, late)) {
                                FeedOne(host, socket, d, push);
                            }
                            EXPECT_EQ(socket.open_frames(), 0u);
                            for (int type = 0; type < 8; ++type) {
                                EXPECT_EQ(host.shared.lost_frames[static_cast<size_t>(type)].load(), 0u)
                                    << "lost frames of type " << type;
                            }
                            EXPECT_EQ(Reported(host), (std::map<int, int>{})) << "a -19";
                            ExpectHandedOnce(host, kinds, sets, sends);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

// The heartbeat's stream watch takes the counts while receive threads go on
// counting: every frame counted is in exactly one take (or still counted).
TEST(AssemblyLoss, TakenCountsMissNoFrameCountedMeanwhile) {
    FQAPI::GvspStreamShared shared;
    constexpr int kCounters = 2;
    constexpr uint32_t kPerCounter = 200000;
    std::array<uint64_t, kCounters> taken{};
    std::atomic<int> counting{kCounters};
    std::vector<std::thread> receivers;
    for (int type = 1; type <= kCounters; ++type) {
        receivers.emplace_back([&shared, &counting, type] {
            for (uint32_t i = 0; i < kPerCounter; ++i) {
                shared.lost_frames[static_cast<size_t>(type)].fetch_add(1, std::memory_order_relaxed);
            }
            counting.fetch_sub(1);
        });
    }
    // Bounded by the receivers' own end: they count a fixed number.
    while (counting.load() > 0) {
        const auto counts = shared.TakeLostFrames();
        for (int type = 1; type <= kCounters; ++type) {
            taken[static_cast<size_t>(type - 1)] += counts[static_cast<size_t>(type)];
        }
    }
    for (std::thread& receiver : receivers) {
        receiver.join();
    }
    const auto rest = shared.TakeLostFrames();
    for (int type = 1; type <= kCounters; ++type) {
        EXPECT_EQ(taken[static_cast<size_t>(type - 1)] + rest[static_cast<size_t>(type)], kPerCounter) << type;
    }
}
