/*
 * Turns compressed access units into packed BGR pictures with libavcodec and libswscale.
 * Initialisation builds the codec context, the frames, the packet, one BGR buffer and a scaler;
 * decoding calls are refused until it has succeeded. A unit goes in through SendPacket, and the
 * decoded picture lands in picture_, from where ConvertPicture scales it into the shared buffer.
 * FFmpeg_DecodeEx pairs one send with one receive, while SendPacket and ReceivePicture let the
 * caller drive the two halves apart. Because one buffer serves every picture, each conversion
 * overwrites the pixels handed out before.
 */
#include "api/ffmpeg/video_decoder.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/sanitizers.h"

namespace {

// Doubles as the list of accepted codecs: kKindNone makes initialisation refuse the codec before
// anything is released.
int KindOf(AVCodecID codec_id) {
    switch (codec_id) {
        case AV_CODEC_ID_H264:
            return Video_Decoder::kKindH264;
        case AV_CODEC_ID_HEVC:
            return Video_Decoder::kKindHevc;
        case AV_CODEC_ID_MJPEG:
            return Video_Decoder::kKindMjpeg;
        default:
            return Video_Decoder::kKindNone;
    }
}

// With both sides at the bound a BGR picture takes 8192 x 8192 x 3 = 201,326,592 bytes, so the
// sizes computed from accepted sides fit an int.
bool SideInRange(int side) { return side >= 1 && side <= Video_Decoder::kMaxSide; }

// FFmpeg's frame threads hand each picture's buffers to the caller through
// atomics inside libavcodec.  That library is not built for ThreadSanitizer,
// which sees the allocation on a worker and the release on the owner but not
// what orders them, and reports a race in FFmpeg's own code.  Builds under
// ThreadSanitizer decode on the owner's thread alone; every other build uses
// the count it is given.
int DecoderThreads(int requested) {
#if defined(ZQ_THREAD_SANITIZER)
    (void)requested;
    return 1;
#else
    return requested;
#endif
}

}  // namespace

Video_Decoder::~Video_Decoder() {
    FFmpeg_DecoderRelease();
    LOG(INFO) << " ~Video_Decoder success";
}

int Video_Decoder::FFmpeg_DecoderInitEx(AVCodecID codec_id, int width, int height, AVPixelFormat in_format,
                                        int threads) {
    int kind = KindOf(codec_id);
    if (kind == kKindNone) {
        LOG(ERROR) << "not support this codec:" << static_cast<int>(codec_id);
        return -1;
    }
    if (!SideInRange(width) || !SideInRange(height) || in_format == AV_PIX_FMT_NONE) {
        LOG(ERROR) << "not support this picwidth:" << width << " in_picheight:" << height
                   << " in_format:" << static_cast<int>(in_format);
        return -1;
    }
    // Comes after the argument checks, so a refused call keeps the working decoder; from here on
    // the old one is gone whatever happens.
    FFmpeg_DecoderRelease();

    codec_ = avcodec_find_decoder(codec_id);
    if (codec_ == nullptr) {
        LOG(ERROR) << "Can not find codec:" << static_cast<int>(codec_id);
        return -2;
    }
    // Release does not reset the kind, so it outlasts both a later failure in this function and a
    // release.
    kind_ = kind;
    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr) {
        LOG(ERROR) << "Failed to alloc codec context";
        FFmpeg_DecoderRelease();
        return -3;
    }
    // Must be set before avcodec_open2, which starts the decoder's threads.
    context_->thread_count = DecoderThreads(threads);
    if (avcodec_open2(context_, codec_, nullptr) < 0) {
        LOG(ERROR) << "Failed to open decoder";
        FFmpeg_DecoderRelease();
        return -4;
    }
    picture_ = av_frame_alloc();
    if (picture_ == nullptr) {
        LOG(ERROR) << "av_frame_alloc m_picture failed";
        FFmpeg_DecoderRelease();
        return -5;
    }
    bgr_frame_ = av_frame_alloc();
    if (bgr_frame_ == nullptr) {
        LOG(ERROR) << "av_frame_alloc m_frameRGB failed";
        FFmpeg_DecoderRelease();
        return -5;
    }
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) {
        LOG(ERROR) << "av_packet_alloc failed";
        FFmpeg_DecoderRelease();
        return -5;
    }

    width_ = width;
    height_ = height;
    // Alignment 1 means no row padding: a row 101 pixels wide takes 303 bytes, not 304.
    bgr_size_ = av_image_get_buffer_size(AV_PIX_FMT_BGR24, width, height, 1);
    bgr_buffer_ = bgr_size_ > 0 ? static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bgr_size_))) : nullptr;
    if (bgr_buffer_ == nullptr) {
        LOG(ERROR) << "av_malloc m_picBuffer failed";
        FFmpeg_DecoderRelease();
        return -6;
    }
    av_image_fill_arrays(bgr_frame_->data, bgr_frame_->linesize, bgr_buffer_, AV_PIX_FMT_BGR24, width, height, 1);

    // in_format is only the caller's expectation; ConvertPicture replaces this scaler when a
    // decoded picture has another format or size.
    if (!MakeScaler(width, height, in_format)) {
        LOG(ERROR) << "sws_getContext failed";
        FFmpeg_DecoderRelease();
        return -2;
    }
    // Set last, since the other methods take this flag as proof that the context, frames, packet
    // and buffer all exist.
    initialised_ = true;
    return 0;
}

// Source and target have the same size, so the scaler only converts the pixel format. The
// remembered width, height and format are the key ConvertPicture compares; clearing them on
// failure goes with the null scaler, and the next picture tries again.
bool Video_Decoder::MakeScaler(int width, int height, AVPixelFormat format) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(width, height, format, width, height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr,
                             nullptr, nullptr);
    if (scaler_ == nullptr) {
        scaler_width_ = 0;
        scaler_height_ = 0;
        scaler_format_ = AV_PIX_FMT_NONE;
        return false;
    }
    scaler_width_ = width;
    scaler_height_ = height;
    scaler_format_ = format;
    return true;
}

int Video_Decoder::FFmpeg_DecodeEx(const uint8_t* data, int len, std::pair<int, int>* size, uint8_t** out,
                                   int* out_len) {
    if (data == nullptr || len < 1 || size == nullptr || out == nullptr || out_len == nullptr) {
        std::fputs("input param illegal\n", stdout);
        return -1;
    }
    *size = {0, 0};
    if (!initialised_) {
        return -1;
    }
    // The label advances even when the send is refused, so labels count the units offered, not the
    // pictures that came out.
    const int sent = SendPacket(data, len, next_label_++);
    if (sent != 0) {
        return sent;
    }
    av_frame_unref(picture_);
    // One receive per send: when the decoder is still holding pictures back, this answers -2
    // although the unit was accepted.
    if (avcodec_receive_frame(context_, picture_) != 0) {
        return -2;
    }
    Picture picture;
    const int converted = ConvertPicture(picture);
    if (converted != 0) {
        return converted;
    }
    *size = {picture.width, picture.height};
    *out = picture.bgr;
    *out_len = picture.bgr_len;
    return 0;
}

int Video_Decoder::SendPacket(const uint8_t* data, int len, int64_t pts) {
    if (data == nullptr || len < 1 || !initialised_) {
        return -1;
    }
    // The packet only points at the caller's bytes: FFmpeg copies what it keeps.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = len;
    packet_->pts = pts;
    packet_->dts = AV_NOPTS_VALUE;
    int result = avcodec_send_packet(context_, packet_);
    // The packet is reused and owns no data, so the borrowed pointer is dropped rather than kept
    // past the call.
    packet_->data = nullptr;
    packet_->size = 0;
    if (result != 0 && ZQ_LOG_EVERY_N(100)) {
        LOG(ERROR) << "[100] Failed to avcodec_send_packet, ret:" << result;
    }
    return result;
}

int Video_Decoder::ReceivePicture(Picture& picture) {
    picture = Picture{};
    if (!initialised_) {
        return -2;
    }
    av_frame_unref(picture_);
    if (avcodec_receive_frame(context_, picture_) != 0) {
        return -2;
    }
    // Both conversion failures become -1, because -2 is reserved here for "no picture" and would
    // end a caller's drain loop early.
    return ConvertPicture(picture) == 0 ? 0 : -1;
}

bool Video_Decoder::FrameThreaded() const {
    return initialised_ && context_->thread_count > 1 && (context_->active_thread_type & FF_THREAD_FRAME) != 0;
}

int Video_Decoder::SendEnd() {
    if (!initialised_) {
        return -1;
    }
    // A null packet starts draining; FFmpeg then refuses further units until the buffers are
    // flushed.
    return avcodec_send_packet(context_, nullptr);
}

// Keeps the open codec, BGR buffer and scaler, so decoding resumes without a new initialisation;
// the label counter runs on too.
void Video_Decoder::Flush() {
    if (initialised_) {
        av_frame_unref(picture_);
        avcodec_flush_buffers(context_);
    }
}

int Video_Decoder::ConvertPicture(Picture& picture) {
    // Clears the frame's pointers but does not free bgr_buffer_, which was allocated separately
    // and is attached again below.
    av_frame_unref(bgr_frame_);
    // Filled in before any check, so a picture that fails below still names its unit.
    picture.pts = picture_->pts;
    picture.key = picture_->key_frame != 0;
    // The picture's own size, not the context's: with frame threads the
    // context can describe another picture than the one handed out, and the
    // buffer must hold what the scaler writes.
    const int width = picture_->width;
    const int height = picture_->height;
    const auto format = static_cast<AVPixelFormat>(picture_->format);
    if (!SideInRange(width) || !SideInRange(height)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
            LOG(ERROR) << "[100] decoded picture size refused, width:" << width << " height:" << height
                       << " max side:" << kMaxSide;
        }
        av_frame_unref(picture_);
        return -1;
    }

    int bgr_size = (width == width_ && height == height_)
                       ? bgr_size_
                       : av_image_get_buffer_size(AV_PIX_FMT_BGR24, width, height, 1);
    // The buffer only grows. With one made for 1920x1080 (6,220,800 bytes), a 1280x720 picture
    // needs 2,764,800 and reuses it, and width_ and height_ stay 1920 and 1080.
    if (bgr_size > bgr_size_) {
        LOG(WARNING) << "ffmpeg pix_fmt:" << static_cast<int>(format) << " get size:" << bgr_size
                     << " m_frameRGBSize:" << bgr_size_ << " old width:" << width_ << " old height:" << height_
                     << " new width:" << width << " new height:" << height;
        av_freep(&bgr_buffer_);
        // No buffer until the new one is there: the next picture starts afresh.
        bgr_size_ = 0;
        // Zeroed together with the size: if the old sides stayed after a failed allocation, a
        // picture of those sides would take bgr_size_ = 0 as its need, skip the allocation and be
        // scaled into a null buffer.
        width_ = 0;
        height_ = 0;
        bgr_buffer_ = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bgr_size)));
        if (bgr_buffer_ == nullptr) {
            LOG(ERROR) << "av_malloc m_picBuffer failed";
            return -1;
        }
        width_ = width;
        height_ = height;
        bgr_size_ = bgr_size;
    }
    if (scaler_ == nullptr || width != scaler_width_ || height != scaler_height_ || format != scaler_format_) {
        if (!MakeScaler(width, height, format)) {
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
                LOG(ERROR) << "[100] sws_getContext failed, pix_fmt:" << static_cast<int>(format) << " width:" << width
                           << " height:" << height;
            }
            return -2;
        }
    }
    // Row pointers and strides are laid out for this picture's width, so a smaller picture is
    // packed at the start of the buffer.
    av_image_fill_arrays(bgr_frame_->data, bgr_frame_->linesize, bgr_buffer_, AV_PIX_FMT_BGR24, width, height, 1);
    sws_scale(scaler_, picture_->data, picture_->linesize, 0, height, bgr_frame_->data, bgr_frame_->linesize);
    picture.width = width;
    picture.height = height;
    picture.bgr = bgr_frame_->data[0];
    // The picture's own byte count, which can be less than the buffer holds.
    picture.bgr_len = bgr_size;
    return 0;
}

// Works on a half-built decoder and may be called repeatedly: the FFmpeg free functions accept
// null and reset the pointer they are given. sws_freeContext takes the pointer by value, so
// scaler_ is cleared by hand. codec_ belongs to FFmpeg and is only forgotten.
void Video_Decoder::FFmpeg_DecoderRelease() {
    avcodec_free_context(&context_);
    codec_ = nullptr;
    av_frame_free(&picture_);
    av_frame_free(&bgr_frame_);
    av_freep(&bgr_buffer_);
    bgr_size_ = 0;
    width_ = 0;
    height_ = 0;
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    scaler_width_ = 0;
    scaler_height_ = 0;
    scaler_format_ = AV_PIX_FMT_NONE;
    av_packet_free(&packet_);
    initialised_ = false;
}
