/*
 * Generates short synthetic colour clips in which four coloured quadrants trade colours from frame
 * to frame, so a decoded picture can be told by its colours. MakeColourClip checks the sizes and
 * picks a path: libavcodec for the video codecs, libjpeg for single pictures. Both paths paint
 * through QuadrantOf and ClipColour, so they show the same pattern. Each frame ends up as one byte
 * vector in the clip, in display order, and a failure on either path gives nullopt instead of a
 * shorter clip.
 */
#include "emulator/colour_clip.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace zqemu {

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// BT.601: limited range for the video codecs, full range for JPEG pictures.
Yuv ToYuv(const std::array<uint8_t, 3>& bgr, bool full_range) {
    // Red {40, 50, 200} gives y = 93.7, u = -30.3 and v = 75.8 here. Full range stores that as 94,
    // 98, 204; limited range squeezes it to 96, 101, 195.
    const double b = bgr[0], g = bgr[1], r = bgr[2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double u = (b - y) / 1.772;
    const double v = (r - y) / 1.402;
    auto clamp = [](double x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x + 0.5); };
    if (full_range) {
        return {clamp(y), clamp(u + 128), clamp(v + 128)};
    }
    return {clamp(16 + y * 219 / 255), clamp(128 + u * 224 / 255), clamp(128 + v * 224 / 255)};
}

// Quadrants are numbered 0 and 1 across the top, 2 and 3 across the bottom. In a 640x480 picture,
// pixel (320, 100) is in quadrant 1.
int QuadrantOf(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
}

// The libav free functions want the address of a pointer so they can null it; these deleters give
// them their own copy.
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Appends a copy of every packet that is ready. EAGAIN means the encoder wants another frame and
// EOF that its flush is complete, so both count as success.
bool Drain(AVCodecContext* context, AVPacket* packet, std::vector<std::vector<uint8_t>>& out) {
    for (;;) {
        const int rc = avcodec_receive_packet(context, packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            return false;
        }
        out.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
}

std::optional<ColourClip> EncodeVideo(ColourCodec codec, uint32_t width, uint32_t height, uint32_t frames,
                                      uint32_t gop) {
    const AVCodec* encoder = nullptr;
    switch (codec) {
        case ColourCodec::kH264:
            encoder = avcodec_find_encoder_by_name("libx264");
            break;
        case ColourCodec::kHevc:
            encoder = avcodec_find_encoder_by_name("libx265");
            break;
        default:
            encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
            break;
    }
    // Whether an encoder is found depends on how the linked libavcodec was built.
    if (encoder == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(encoder));
    if (!context) {
        return std::nullopt;
    }
    const bool mjpeg = codec == ColourCodec::kMjpeg;
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->pix_fmt = mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    context->gop_size = static_cast<int>(gop);
    // Without B frames packets leave in display order, so entry n of the clip is picture n.
    context->max_b_frames = 0;
    context->thread_count = 1;
    if (mjpeg) {
        // Fixes the quantiser scale at 2, given in lambda units, in place of a target bit rate.
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * 2;
    } else {
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        if (codec == ColourCodec::kH264) {
            av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        } else {
            // repeat-headers puts the parameter sets in front of each key frame, so decoding can
            // start at any of them.
            av_opt_set(context->priv_data, "x265-params", "log-level=error:bframes=0:repeat-headers=1", 0);
        }
    }
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
        return std::nullopt;
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!frame || !packet) {
        return std::nullopt;
    }
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return std::nullopt;
    }
    ColourClip clip;
    clip.codec = codec;
    clip.width = width;
    clip.height = height;
    for (uint32_t index = 0; index < frames; ++index) {
        // The encoder may still hold a reference to the buffer of the previous frame; painting
        // into it without this call could alter that picture.
        if (av_frame_make_writable(frame.get()) < 0) {
            return std::nullopt;
        }
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const Yuv c = ToYuv(ClipColour(QuadrantOf(x, y, width, height), static_cast<int>(index)), mjpeg);
                // Rows are linesize bytes apart, which can be more than the width because of
                // alignment padding.
                frame->data[0][y * static_cast<uint32_t>(frame->linesize[0]) + x] = c.y;
                // 4:2:0 keeps one chroma pair per 2x2 block, taken here from its top left pixel
                // without averaging.
                if ((x % 2) == 0 && (y % 2) == 0) {
                    frame->data[1][(y / 2) * static_cast<uint32_t>(frame->linesize[1]) + x / 2] = c.u;
                    frame->data[2][(y / 2) * static_cast<uint32_t>(frame->linesize[2]) + x / 2] = c.v;
                }
            }
        }
        // Counted in time_base units of 1/25 s, so frame 25 is at one second.
        frame->pts = index;
        // Key frames at the clip's start and every gop frames.
        frame->pict_type = (index % gop) == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context.get(), frame.get()) < 0 || !Drain(context.get(), packet.get(), clip.frames)) {
            return std::nullopt;
        }
    }
    // A null frame starts the flush, which brings out packets the encoder was still holding back.
    if (avcodec_send_frame(context.get(), nullptr) < 0 || !Drain(context.get(), packet.get(), clip.frames)) {
        return std::nullopt;
    }
    // Callers can match frames to pattern indexes only if each picture gave exactly one packet.
    if (clip.frames.size() != frames) {
        return std::nullopt;
    }
    return clip;
}

// manager must stay the first member: JpegFail casts the library's pointer to it back to the whole
// struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process. This one
// jumps back into EncodeJpeg instead.
void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

void JpegQuiet(j_common_ptr, int) {}

// One baseline JPEG of the pattern, 4:4:4; empty on failure.
std::vector<uint8_t> EncodeJpeg(uint32_t width, uint32_t height, int index) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto bgr = ClipColour(QuadrantOf(x, y, width, height), index);
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            // ClipColour gives blue first, while JCS_RGB expects red first.
            p[0] = bgr[2];
            p[1] = bgr[1];
            p[2] = bgr[0];
        }
    }
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegFail;
    error.manager.emit_message = JpegQuiet;
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    std::vector<uint8_t> result;
    // Reached again with a non-zero value when a libjpeg call below fails, so it has to be set
    // before the first of them.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    // jpeg_set_defaults halves the chroma resolution; factors of 1 for every component undo that,
    // so this has to follow it.
    for (int c = 0; c < info.num_components; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &rgb[static_cast<size_t>(info.next_scanline) * width * 3];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The buffer and its size are final only after jpeg_finish_compress. The library allocates it
    // with malloc and leaves freeing it to the caller.
    result.assign(out, out + out_size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return result;
}

}  // namespace

const char* ColourCodecName(ColourCodec codec) {
    switch (codec) {
        case ColourCodec::kH264:
            return "h264";
        case ColourCodec::kHevc:
            return "hevc";
        case ColourCodec::kMjpeg:
            return "mjpeg";
        case ColourCodec::kJpeg:
            return "jpeg";
    }
    return "?";
}

// Matches exactly, including case, against ColourCodecName; a new codec needs an entry in this
// list as well as a name there.
std::optional<ColourCodec> ParseColourCodec(const std::string& name) {
    for (ColourCodec codec : {ColourCodec::kH264, ColourCodec::kHevc, ColourCodec::kMjpeg, ColourCodec::kJpeg}) {
        if (name == ColourCodecName(codec)) {
            return codec;
        }
    }
    return std::nullopt;
}

// Returns blue, green, red. Colours move on one quadrant per frame: quadrant 0 is red in frame 0,
// green in frame 1, and red again in frame 4. Both arguments must be non-negative.
std::array<uint8_t, 3> ClipColour(int quadrant, int index) {
    static const std::array<uint8_t, 3> kColours[4] = {
        {{40, 50, 200}},   // red
        {{60, 190, 70}},   // green
        {{200, 80, 50}},   // blue
        {{150, 150, 150}}  // grey
    };
    return kColours[static_cast<size_t>((quadrant + index) % 4)];
}

std::optional<ColourClip> MakeColourClip(ColourCodec codec, uint32_t width, uint32_t height, uint32_t frames,
                                         uint32_t gop) {
    // Odd sizes are refused because halved chroma planes need even ones, and a zero gop would
    // divide by zero in EncodeVideo. The checks hold for JPEG too, although it has no use for gop.
    if (width == 0 || height == 0 || (width % 2) != 0 || (height % 2) != 0 || frames == 0 || gop == 0) {
        return std::nullopt;
    }
    if (codec != ColourCodec::kJpeg) {
        // The encoders' statistics would fill the emulator's output.
        if (av_log_get_level() > AV_LOG_ERROR) {
            // The level is process-wide and stays lowered afterwards; a level that is already
            // quieter is kept.
            av_log_set_level(AV_LOG_ERROR);
        }
        return EncodeVideo(codec, width, height, frames, gop);
    }
    ColourClip clip;
    clip.codec = codec;
    clip.width = width;
    clip.height = height;
    for (uint32_t index = 0; index < frames; ++index) {
        clip.frames.push_back(EncodeJpeg(width, height, static_cast<int>(index)));
        if (clip.frames.back().empty()) {
            return std::nullopt;
        }
    }
    return clip;
}

}  // namespace zqemu
