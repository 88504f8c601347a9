// One FFmpeg video decoder (H.264, HEVC or MJPEG) and the scaler that turns
// each decoded picture into packed 8-bit BGR, three bytes per pixel, rows
// without padding.  The colour-decoding thread of a camera owns one and
// feeds it one complete access unit per call.  Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <utility>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class Video_Decoder {
public:
    // The decoder kinds, numbered like the camera's colour encoding.
    static constexpr int kKindNone = 0;
    static constexpr int kKindH264 = 1;
    static constexpr int kKindHevc = 2;
    static constexpr int kKindMjpeg = 3;
    // Pictures wider or taller than this are refused: the camera's stream
    // decides the size, and the BGR buffer must stay bounded.
    static constexpr int kMaxSide = 8192;

    Video_Decoder() = default;
    ~Video_Decoder();
    Video_Decoder(const Video_Decoder&) = delete;
    Video_Decoder& operator=(const Video_Decoder&) = delete;

    // 0, or -1 codec or size not supported, -2 decoder or scaler not found or
    // made, -3 no codec context, -4 the decoder did not open, -5 no frame,
    // -6 no BGR buffer.  A refused codec or size leaves an earlier
    // initialisation as it was; every other failure leaves the decoder not
    // initialised.
    int FFmpeg_DecoderInitEx(AVCodecID codec_id, int width, int height, AVPixelFormat in_format, int threads);

    // Decodes one access unit.  On 0, `size` holds the picture's width and
    // height, `*out` points at its BGR bytes (the decoder's, valid until the
    // next decode or release) and `*out_len` is their number.  -1 bad
    // arguments, a picture larger than kMaxSide or a BGR buffer that cannot
    // grow; -2 no picture (also while the decoder still needs data) or no
    // scaler for it; another negative value is FFmpeg's refusal of the packet.
    // The decoder stays usable after a failure.  With frame threads a
    // picture comes out up to threads - 1 calls after its own unit; the
    // calls below tell which unit each picture is of.
    int FFmpeg_DecodeEx(const uint8_t* data, int len, std::pair<int, int>* size, uint8_t** out, int* out_len);

    // One picture as it leaves the decoder.
    struct Picture {
        int width = 0;
        int height = 0;
        uint8_t* bgr = nullptr;  // the decoder's: valid until the next receive, decode or release
        int bgr_len = 0;
        int64_t pts = 0;   // the label of the access unit it was decoded from
        bool key = false;  // decoding can begin again at its unit
    };
    // Hands one access unit to the decoder under the label `pts`; FFmpeg
    // gives each picture the label of its own unit, across frame threads
    // too.  0, -1 bad arguments or not initialised, or FFmpeg's refusal.
    // With frame threads a refusal is FFmpeg's report of an earlier unit's
    // failure (see FrameThreaded): this unit went in all the same.
    int SendPacket(const uint8_t* data, int len, int64_t pts);
    // Whether units are decoded on frame threads: a failure then comes out
    // a few units later, on another unit's send, and names no unit.
    bool FrameThreaded() const;
    // The next picture the decoder hands out.  0: `picture` holds it.  -2:
    // none now (it needs more units, or a drain is over).  -1: a picture came
    // out that cannot be handed over (larger than kMaxSide, no BGR buffer or
    // no scaler for it); `picture.pts` names its unit.
    int ReceivePicture(Picture& picture);
    // The end of a stream: every picture held back comes out through
    // ReceivePicture until it answers -2.  Flush before the next unit.
    int SendEnd();
    // Forgets what is in flight (pictures held back, reference pictures):
    // the next unit begins a stream.
    void Flush();

    // Frees everything; the decoder is then not initialised.
    void FFmpeg_DecoderRelease();

    bool IsInitialized() const { return initialised_; }
    // kKindH264, kKindHevc, kKindMjpeg, or kKindNone before the first
    // successful codec lookup.
    int Kind() const { return kind_; }
    // The BGR buffer's size: from initialisation, grown by larger pictures.
    int BufferWidth() const { return width_; }
    int BufferHeight() const { return height_; }
    int BufferSize() const { return bgr_size_; }

private:
    bool MakeScaler(int width, int height, AVPixelFormat format);
    // The decoded picture into BGR: 0, -1 size or buffer, -2 no scaler.
    int ConvertPicture(Picture& picture);

    bool initialised_ = false;
    int kind_ = kKindNone;
    int width_ = 0;
    int height_ = 0;
    int bgr_size_ = 0;
    uint8_t* bgr_buffer_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* bgr_frame_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int scaler_width_ = 0;
    int scaler_height_ = 0;
    AVPixelFormat scaler_format_ = AV_PIX_FMT_NONE;
    AVCodecContext* context_ = nullptr;
    const AVCodec* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t next_label_ = 0;  // what FFmpeg_DecodeEx labels its units with
};
