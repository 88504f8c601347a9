// The camera's image streams: GVSP datagrams from camera port 3959 to the
// host address and port of each stream channel.  One sender thread per
// camera builds each frame set (every configured kind, frame numbers from 1)
// into reused buffers and sends it in paced batches with sendmmsg.
//
// Driven for now by an explicit configuration (the tests and the benchmark
// set it); the camera's channel registers (0x0D00, 0x0D04, 0x0D18 + 0x40 per
// channel, 0x10000000 to start and stop) map onto the same configuration.
//
// Channels: with `single_channel` every kind goes to channel 0; otherwise
// amplitude and raw to channel 0, depth to 1, colour (any form) to 2,
// algorithm data to 3 and dToF to 4.  A channel whose port is 0 gets nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "emulator/colour_clip.h"
#include "emulator/front_end.h"
#include "emulator/net_util.h"
#include "emulator/wire_gvsp.h"

namespace zqemu {

struct GvspChannel {
    uint32_t ip = 0;  // host address, host byte order
    uint16_t port = 0;
    uint32_t packet_size = 1500;  // IP and UDP headers included; the datagram is 28 bytes less
};

// How the camera misbehaves.  Each fault strikes the frames whose number is a
// multiple of `period` (every frame with 1), of the kind `only_kind` when set.
struct GvspFaults {
    std::optional<uint32_t> drop_packet;       // payload packet k (from 1) is not sent
    bool reorder = false;                      // payload packets 2 and 3 change places
    std::optional<uint32_t> duplicate_packet;  // payload packet k is sent twice
    std::optional<uint32_t> resend_packet;     // payload packet k is sent once more, with the resend status
    bool wrong_trailer = false;                // the trailer names another payload type
    bool drop_leader = false;                  // the leader is not sent
    bool drop_trailer = false;                 // the trailer is not sent
    // The trailer is sent one datagram late: after the next datagram of its
    // channel (the next kind's leader on a shared channel, else the next
    // frame set's first datagram there).
    bool reorder_trailer = false;
    bool truncated = false;             // a 7-byte datagram and one of usable + 1 bytes before the trailer
    std::optional<GvspKind> skew_kind;  // this kind's frame number is off by `skew`
    int32_t skew = 1;
    bool interference = false;   // depth leaders carry the interference flag
    bool absurd_leader = false;  // 8193 x 8192 pixels, 2^40 bytes, or 0xFFFFFFF0 bytes of algorithm data
    bool short_leader = false;   // the leader body ends one byte before its form's last field
    bool silence = false;        // nothing is sent at all
    // After each payload packet, `junk` datagrams that carry no packet: in
    // turn one of no bytes, one of 7, one of 65507 (longer than any host
    // takes) and one of a format that is none of leader, payload and
    // trailer, then from the first again.
    uint32_t junk = 0;
    std::optional<GvspKind> only_kind;
    uint32_t period = 1;
};

struct GvspStreamConfig {
    uint32_t camera_ip = 0;  // the sender binds camera_ip:3959
    std::array<GvspChannel, 5> channels{};
    bool single_channel = false;
    bool extended_ids = true;  // the 20-byte header; false for the 8-byte one
    std::vector<GvspKind> kinds{GvspKind::kDepth, GvspKind::kAmplitude};

    uint32_t width = 640;  // depth, amplitude, raw and dToF
    uint32_t height = 480;
    // Depth and amplitude (the host widens the 12-bit forms), and raw: kPixMono12, kPixMono16,
    // kPixMono8, kPixMono12Packed or kPixMono12p, in the byte layouts of MonoImageBytes.
    uint32_t depth_pixel_format = kPixMono12;
    uint32_t raw_pixel_format = kPixMono12;
    uint32_t colour_width = 640;
    uint32_t colour_height = 480;
    uint16_t colour_payload_type = 1;  // 1 or 0x4001
    uint32_t colour_pixel_format = kPixYuv422;
    uint16_t jpeg_payload_type = 6;
    uint32_t jpeg_bytes = 20000;
    uint16_t encoded_payload_type = 8;
    uint32_t encoded_bytes = 20000;
    // Real pictures for the JPEG and encoded colour kinds: frame n of the
    // stream sends clip frame (n - 1) mod its length (one access unit each).
    // Unset: the byte pattern of jpeg_bytes / encoded_bytes.
    ColourClipPtr jpeg_clip;
    ColourClipPtr encoded_clip;
    // A scene for the depth and amplitude kinds: width x height samples, sent
    // in depth_pixel_format (WriteMonoSamples) in every frame of the kind
    // instead of the pattern (another count: the pattern).
    std::shared_ptr<const std::vector<uint16_t>> depth_image;
    std::shared_ptr<const std::vector<uint16_t>> amplitude_image;
    uint16_t algorithm_payload_type = 0x8002;
    uint32_t algorithm_bytes = 164;

    double fps = 30;          // frame sets per second (free-running)
    bool trigger = false;     // one frame set per Trigger() instead
    uint64_t max_frames = 0;  // stop after this many frame sets; 0 runs until Stop
    // Pacing: bytes per second on the wire; 0 spreads each frame set over
    // half its frame period.
    double rate_bytes_per_second = 0;
    unsigned batch = 32;  // datagrams per sendmmsg

    GvspFaults faults;
};

// The image bytes one frame of `kind` carries under `config`.
size_t GvspFrameBytes(const GvspStreamConfig& config, GvspKind kind);
// The channel `kind` goes to.
int GvspChannelOf(const GvspStreamConfig& config, GvspKind kind);

struct GvspCounters {
    uint64_t frame_sets = 0;  // sent whole
    uint64_t datagrams = 0;
    uint64_t bytes = 0;  // datagram bytes
    uint64_t send_errors = 0;
};

class FrontGvsp final : public FrontEnd {
public:
    explicit FrontGvsp(GvspStreamConfig config, LogSink log = {});
    ~FrontGvsp() override;

    // Binds camera_ip:3959 and starts the sender; throws std::runtime_error
    // when the address cannot be bound.
    void Start() override;
    void Stop() override;
    void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) override;

    // Takes effect from the next frame set.
    void SetConfig(const GvspStreamConfig& config);
    GvspStreamConfig Config() const;
    void SetFaults(const GvspFaults& faults);
    // One frame set in trigger mode.
    void Trigger();

    GvspCounters Counters() const;
    // Waits until `frame_sets` frame sets are out or `timeout` passes.
    bool WaitForFrameSets(uint64_t frame_sets, std::chrono::milliseconds timeout) const;

private:
    struct Datagram {
        size_t head = 0;  // offset in heads_
        size_t head_size = 0;
        const uint8_t* tail = nullptr;  // payload bytes, in a frame buffer
        size_t tail_size = 0;
        int channel = 0;
    };

    void Run();
    void BuildFrameSet(const GvspStreamConfig& config, uint64_t number, std::chrono::nanoseconds since_start);
    // The trailers of reorder_trailer, each after the next datagram of its
    // channel; one with none after it in this frame set waits for the next.
    void DelayTrailers();
    void BuildKind(const GvspStreamConfig& config, GvspKind kind, uint64_t number, uint32_t seconds,
                   uint32_t nanoseconds, size_t buffer);
    uint8_t* NewHead(size_t size, int channel);
    void AddTail(const uint8_t* tail, size_t size);
    bool SendPaced(const GvspStreamConfig& config, double rate);

    LogSink log_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    GvspStreamConfig config_;
    uint64_t triggers_ = 0;
    GvspCounters counters_;
    bool stop_ = false;

    UniqueFd fd_;
    std::thread thread_;
    // The sender thread's own, reused for every frame set.
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint8_t> heads_;
    std::vector<Datagram> datagrams_;
    std::vector<size_t> late_trailers_;  // indexes in datagrams_ of this frame set
    struct HeldTrailer {
        std::vector<uint8_t> bytes;
        int channel = 0;
    };
    std::vector<HeldTrailer> held_trailers_;  // from the frame set before
    std::array<sockaddr_in, 5> to_{};
};

}  // namespace zqemu
