// FQAPI::ColourDecoder: the colour-decoding thread's decoder.  A Video_Decoder
// with frame threads hands a picture out a few units after its own, so each
// unit goes in under a label and every picture comes out with the frame
// number, times and payload type of its own unit, never of the unit that
// pushed it out.  When the stream goes quiet the pictures still held back are
// drained, and the decoder is fed again with the units since the last key
// frame (their pictures dropped), so the stream can go on from where it was.
// From a unit that follows a lost one on, pictures are lost until a key
// picture: the decoder would make them of reference pictures it never had.
//
// Not thread-safe: one owner (the device's decoder mutex).  No socket, no
// lock, no log of its own beyond the decoder's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "api/gige/frame_store.h"

class Video_Decoder;

namespace FQAPI {

// One record out of the decoder: a new one, which the caller may share, and
// the generation of the unit it is of.
struct DecodedColour {
    std::shared_ptr<H264Data> frame;
    uint64_t generation = 0;
};
// What one step of the decoder gave, in the order it came out.
struct ColourOutput {
    std::vector<DecodedColour> pictures;  // decoded BGR: size, width, height, the unit's labels
    std::vector<DecodedColour> lost;      // units whose picture will not come: the labels, no data
};

class ColourDecoder {
public:
    // At most this many units wait for their pictures (frame threads hold
    // back threads - 1); beyond it the oldest is given up as lost, and so is
    // a unit this many units after which no picture of it came.
    static constexpr size_t kPendingLimit = 16;
    // The units kept to feed the decoder again after a drain: those since
    // the last key frame, within these bounds.  A longer run of units
    // without a key frame leaves nothing that could be fed again, so the
    // pictures then stay held back until the next one.  The bytes count
    // what the kept buffers pin (a frame store's buffer has room to spare),
    // not only the units' own bytes.
    static constexpr size_t kKeptUnits = 60;
    static constexpr size_t kKeptBytes = 32u << 20;
    // The store keeps the buffers kept here as spares, and takes them back
    // when a key frame lets them go, so a stream makes no new ones.
    static_assert(kKeptUnits < kSpareBuffers && kKeptBytes <= kSpareBytes,
                  "the colour store's spares hold what the decoder keeps");

    explicit ColourDecoder(int threads);
    ~ColourDecoder();
    ColourDecoder(const ColourDecoder&) = delete;
    ColourDecoder& operator=(const ColourDecoder&) = delete;

    // Ready for the camera's encoding (1 H.264, 2 HEVC, 3 MJPEG), initialised
    // again (and emptied) when it was another; false when it cannot be.
    bool Prepare(uint32_t encoding);
    bool Ready() const;
    // One encoded frame in; what came out of the decoder into `out`.
    void Decode(const H264Data& encoded, uint64_t generation, ColourOutput& out);
    // Whether units decoded are still waiting for their pictures.
    bool HoldsPictures() const { return !pending_.empty(); }
    // The stream went quiet: the pictures held back come out (and the units
    // without one are given up), then the decoder is fed again with the
    // units since the last key frame.  Nothing happens while those are not
    // all kept.
    void Drain(ColourOutput& out);
    // The stream stopped: everything in flight is forgotten.
    void Reset();

private:
    struct Pending {
        int64_t label = 0;
        H264Data unit;  // the unit's labels and size (not its bytes)
        uint64_t generation = 0;
    };
    struct Kept {
        int64_t label = 0;
        std::shared_ptr<uint8_t[]> data;
        uint32_t size = 0;
        uint64_t pinned = 0;  // bytes `data` keeps allocated (size or more)
    };
    // Sends one unit, taking what comes out first when FFmpeg asks for it.
    int Send(const uint8_t* data, uint32_t size, int64_t label, ColourOutput& out);
    // Everything the decoder hands out now.
    void Collect(ColourOutput& out);
    void Keep(const H264Data& encoded, int64_t label);
    void GiveUp(Pending& pending, ColourOutput& out);

    std::unique_ptr<Video_Decoder> decoder_;
    int threads_ = 1;
    int64_t next_label_ = 0;     // units of the stream: 0, 1, 2, ...
    int64_t refeed_label_ = -1;  // units fed again: -1, -2, ... (their pictures are dropped)
    std::deque<Pending> pending_;
    std::deque<Kept> kept_;
    uint64_t kept_bytes_ = 0;  // what kept_ pins: the buffers' whole allocations
    bool kept_whole_ = true;   // kept_ begins at a key frame or at the decoder's start
    // The labels of units that follow a lost one, which no picture has
    // reached yet (pictures leave in their units' order), at most
    // kPendingLimit; and whether one was reached with no key picture since.
    std::deque<int64_t> breaks_;
    bool broken_ = false;
};

}  // namespace FQAPI
