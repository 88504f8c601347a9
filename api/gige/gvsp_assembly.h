// Frame assembly of one GigE stream socket: each datagram the socket's
// receive thread reads goes through `GvspAssembly::deal_gvsp_data`, which
// reads its header, places leader, payload and trailer packets into the frame
// stores, and at the trailer publishes the frame, hands it to the new-frame
// callback, queues it for the colour decoder, or counts it lost.
//
// `GvspStreamShared` is what a device shares with all its stream sockets:
// the stores, the settings the assembly reads and the counters and flags it
// writes.  One `GvspAssembly` per receive thread holds that thread's receive
// state and its own per-part record, so no two threads ever fill one record.
//
// Per datagram: parse, bound-check, one copy into the preallocated entry,
// mark the packet id.  No allocation (a buffer only when a frame's size
// changes), no lock (a store's mutex once per frame), no log line except the
// rate-limited ones.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "api/gige/frame_store.h"
#include "api/gige/gvsp_packets.h"

namespace FQAPI {

// The new-frame callback: code 0 (a complete part) or -19 (a lost part, data
// null), the record (valid during the call), the owner given with it.
using NewFrameFunc = void (*)(int code, frame_in_data_info* info, void* owner);

struct GvspStreamShared {
    GvspStreamShared();

    FrameStores stores;
    EncodedColourQueue encoded;

    // Settings, read per datagram or per frame.
    std::atomic<int> real_data_size{1472};  // gvsp_real_data_size_: read-back packet size - 28
    std::atomic<int> rgb_enc_type{0};        // 1 H.264, 2 HEVC, 3 MJPEG; 0 and 4 need no decoder
    std::atomic<bool> frame_push{false};     // per-part delivery
    std::atomic<NewFrameFunc> callback{nullptr};
    std::atomic<void*> callback_owner{nullptr};

    // Set before the receive threads start, constant while they run.
    int device_type = 0;
    int idle_multiplier = 10;  // 50 for device types 2002 and 4002
    bool firewall_on = false;
    bool user_admin = false;
    std::function<int()> trigger_mode;  // the cached trigger-mode setting; 0 when empty
    std::string camera_tag;             // in front of the log lines

    // Written by the receive threads.
    std::atomic<int> empty_reads{0};
    std::atomic<bool> stream_confirmed{false};  // set by the start once the first frames came
    std::atomic<bool> stream_silent{false};     // read by the heartbeat's stream watch
    std::atomic<bool> part_delivered{false};
    std::array<std::atomic<uint32_t>, kLostFrameCounters> lost_frames;  // by image type

    // clear_buf_data: every store reset and the encoded queue emptied.
    void ClearBuffers();
};

class GvspAssembly {
public:
    explicit GvspAssembly(GvspStreamShared& shared);
    GvspAssembly(const GvspAssembly&) = delete;
    GvspAssembly& operator=(const GvspAssembly&) = delete;

    // One datagram of `len` bytes, or a receive time-out when `data` is null.
    // False for a time-out and for a packet that was rejected or could not be
    // placed (bad length, resent packet, refused leader, trailer without
    // leader, trailer of another payload type, trailer of an unknown block);
    // true otherwise.
    bool deal_gvsp_data(const uint8_t* data, int len);

    // The receive state, for tests and diagnostics.
    uint64_t last_packet_id() const { return last_packet_id_; }
    uint64_t block_id() const { return block_id_; }
    int img_type() const { return img_type_; }
    bool assembling() const { return current_ != nullptr; }

private:
    void OnEmptyRead();
    bool OnLeader(const GvspHeader& header, const uint8_t* body, size_t size);
    bool OnPayload(const GvspHeader& header, const uint8_t* body, size_t size);
    bool OnTrailer(const GvspHeader& header, const uint8_t* body, size_t size);
    // The entry a payload or trailer packet belongs to, making its store
    // current; -1 when no frame of that block is open.
    int Locate(uint64_t block_id);
    void ReportLostPayloadBlock(uint64_t block_id);
    void RefuseLeader(const GvspLeader& leader, GvspLeaderStatus status);
    // push_frame into the type's store, which becomes current; a refused
    // leader when no packet id fits the datagram size.
    bool Open(int image_type, uint32_t height, uint32_t width, uint64_t size, uint64_t block_id,
              uint16_t payload_type, uint32_t pixel_format, size_t header_bytes);
    void WatchInterference(int32_t flag);
    void UpdateRate(int image_type);
    void CountLostFrame(int image_type);
    // The lost-part report of the new-frame callback (-19); true when made.
    bool DeliverLost();
    void Deliver(int code);
    void FinishFrame();
    NewFrameFunc PushCallback() const;

    GvspStreamShared& shared_;
    frame_in_data_info record_;

    // Receive state of this thread.
    uint64_t last_packet_id_ = 0xFFFFFFFFu;
    uint64_t block_id_ = 0xFFFFFFFFu;
    TImgData* current_ = nullptr;
    int current_type_ = 0;  // the image type of `current_`
    int img_type_ = 0;
    uint16_t payload_type_ = 1;
    uint32_t pixel_format_ = 0;
    uint64_t sensor_time_ = 0;
    int32_t leader_word24_ = 0;
    int32_t multi_machine_flag_ = 0;
    // The stores this stream has opened frames in, by image type: only they
    // are searched for a packet of another block.
    std::array<bool, 8> fed_{};

    struct RateWindow {
        int64_t start_ms = 0;
        uint32_t frames = 0;
    };
    std::array<RateWindow, 8> rates_{};  // by image type
};

}  // namespace FQAPI
