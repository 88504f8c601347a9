#include "api/gige/colour_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

#include "api/ffmpeg/video_decoder.h"

namespace FQAPI {

namespace {

constexpr int kDecoderWidth = 1920;
constexpr int kDecoderHeight = 1080;

int DecoderKindOf(uint32_t encoding) {
    switch (encoding) {
        case 2:
            return Video_Decoder::kKindHevc;
        case 3:
            return Video_Decoder::kKindMjpeg;
        default:
            return Video_Decoder::kKindH264;
    }
}

AVCodecID CodecOf(uint32_t encoding) {
    switch (encoding) {
        case 2:
            return AV_CODEC_ID_HEVC;
        case 3:
            return AV_CODEC_ID_MJPEG;
        default:
            return AV_CODEC_ID_H264;
    }
}

// A record with the labels of the unit `encoded`: frame number, times,
// payload type and pixel format.
std::shared_ptr<H264Data> Labelled(const H264Data& encoded) {
    auto frame = std::make_shared<H264Data>();
    frame->payload_type = encoded.payload_type;
    frame->recv_time = encoded.recv_time;
    frame->sensor_time = encoded.sensor_time;
    frame->pixel_format = encoded.pixel_format;
    frame->leader_word24 = encoded.leader_word24;
    return frame;
}

}  // namespace

ColourDecoder::ColourDecoder(int threads) : threads_(threads) {}

ColourDecoder::~ColourDecoder() = default;

bool ColourDecoder::Prepare(uint32_t encoding) {
    const int kind = DecoderKindOf(encoding);
    if (!decoder_) {
        decoder_ = std::make_unique<Video_Decoder>();
    }
    if (!decoder_->IsInitialized() || decoder_->Kind() != kind) {
        decoder_->FFmpeg_DecoderInitEx(CodecOf(encoding), kDecoderWidth, kDecoderHeight, AV_PIX_FMT_YUV420P, threads_);
        pending_.clear();
        kept_.clear();
        kept_bytes_ = 0;
        kept_whole_ = true;
        breaks_.clear();
        broken_ = false;
    }
    return decoder_->IsInitialized() && decoder_->Kind() == kind;
}

bool ColourDecoder::Ready() const { return decoder_ && decoder_->IsInitialized(); }

void ColourDecoder::Decode(const H264Data& encoded, uint64_t generation, ColourOutput& out) {
    Pending unit{next_label_++, encoded, generation};
    unit.unit.data.reset();  // only the labels are needed of it
    if (encoded.follows_loss) {
        if (breaks_.size() >= kPendingLimit) {
            // Long past, as pending units are: count it as reached.
            breaks_.pop_front();
            broken_ = true;
        }
        breaks_.push_back(unit.label);
    }
    if (!Ready() || !encoded.data || encoded.size == 0) {
        GiveUp(unit, out);
        return;
    }
    Keep(encoded, unit.label);
    pending_.push_back(unit);
    // With frame threads a failure is an earlier unit's, which the pending
    // bound or a drain gives up in its turn: this one went in and is waited
    // for, unless FFmpeg had no room for it.
    const int sent = Send(encoded.data.get(), encoded.size, unit.label, out);
    if (sent != 0 && (sent == AVERROR(EAGAIN) || !decoder_->FrameThreaded())) {
        // Refused: it never went in, so it is neither waited for nor fed again.
        pending_.pop_back();
        if (!kept_.empty() && kept_.back().label == unit.label) {
            kept_bytes_ -= kept_.back().pinned;
            kept_.pop_back();
        }
        GiveUp(unit, out);
    }
    Collect(out);
    // The oldest unit goes when too many wait, and also when as many units
    // came after it: a unit that failed on a frame thread is never named.
    while (!pending_.empty() && (pending_.size() > kPendingLimit ||
                                 pending_.front().label + static_cast<int64_t>(kPendingLimit) < next_label_)) {
        GiveUp(pending_.front(), out);
        pending_.pop_front();
    }
}

void ColourDecoder::Drain(ColourOutput& out) {
    if (!Ready() || pending_.empty() || !kept_whole_) {
        return;
    }
    (void)decoder_->SendEnd();
    Collect(out);
    for (Pending& unit : pending_) {
        GiveUp(unit, out);
    }
    pending_.clear();
    decoder_->Flush();
    // The reference pictures are gone with the flush: the units since the
    // last key frame build them again.
    for (const Kept& unit : kept_) {
        (void)Send(unit.data.get(), unit.size, refeed_label_--, out);
        Collect(out);
    }
}

void ColourDecoder::Reset() {
    if (decoder_) {
        decoder_->Flush();
    }
    pending_.clear();
    kept_.clear();
    kept_bytes_ = 0;
    kept_whole_ = true;
    breaks_.clear();
    broken_ = false;
}

int ColourDecoder::Send(const uint8_t* data, uint32_t size, int64_t label, ColourOutput& out) {
    const int len = static_cast<int>(std::min<uint32_t>(size, INT32_MAX));
    int result = decoder_->SendPacket(data, len, label);
    if (result == AVERROR(EAGAIN)) {
        // The decoder wants its pictures taken first.
        Collect(out);
        result = decoder_->SendPacket(data, len, label);
    }
    return result;
}

void ColourDecoder::Collect(ColourOutput& out) {
    Video_Decoder::Picture picture;
    for (int result = decoder_->ReceivePicture(picture); result != -2; result = decoder_->ReceivePicture(picture)) {
        if (picture.pts < 0) {
            continue;  // a unit fed again: its picture went out before
        }
        while (!breaks_.empty() && breaks_.front() <= picture.pts) {
            breaks_.pop_front();
            broken_ = true;
        }
        if (picture.key) {
            broken_ = false;  // whole again from here
        }
        const auto unit =
            std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.label == picture.pts; });
        if (unit == pending_.end()) {
            continue;  // given up already
        }
        if (broken_) {
            GiveUp(*unit, out);
            pending_.erase(unit);
            continue;
        }
        if (result == 0 && picture.key) {
            // Decoding can begin again here: what came before is not needed.
            while (!kept_.empty() && kept_.front().label < picture.pts) {
                kept_bytes_ -= kept_.front().pinned;
                kept_.pop_front();
            }
            kept_whole_ = !kept_.empty() && kept_.front().label == picture.pts;
        }
        std::shared_ptr<uint8_t[]> bgr;
        if (result == 0 && picture.bgr != nullptr && picture.bgr_len > 0) {
            // The decoder's buffer is reused by the next picture: copied now.
            bgr.reset(new (std::nothrow) uint8_t[static_cast<size_t>(picture.bgr_len)]);
        }
        if (!bgr) {
            GiveUp(*unit, out);
            pending_.erase(unit);
            continue;
        }
        std::memcpy(bgr.get(), picture.bgr, static_cast<size_t>(picture.bgr_len));
        std::shared_ptr<H264Data> frame = Labelled(unit->unit);
        frame->decoded = true;
        frame->width = static_cast<uint32_t>(picture.width);
        frame->height = static_cast<uint32_t>(picture.height);
        frame->size = static_cast<uint32_t>(picture.bgr_len);
        frame->data = std::move(bgr);
        out.pictures.push_back({std::move(frame), unit->generation});
        pending_.erase(unit);
    }
}

void ColourDecoder::Keep(const H264Data& encoded, int64_t label) {
    const uint64_t pinned = std::max<uint64_t>(encoded.capacity, encoded.size);
    kept_.push_back({label, encoded.data, encoded.size, pinned});
    kept_bytes_ += pinned;
    while (kept_.size() > kKeptUnits || kept_bytes_ > kKeptBytes) {
        kept_bytes_ -= kept_.front().pinned;
        kept_.pop_front();
        kept_whole_ = false;
    }
}

void ColourDecoder::GiveUp(Pending& unit, ColourOutput& out) {
    std::shared_ptr<H264Data> frame = Labelled(unit.unit);
    frame->size = unit.unit.size;  // the encoded bytes, for the loss report
    out.lost.push_back({std::move(frame), unit.generation});
}

}  // namespace FQAPI
