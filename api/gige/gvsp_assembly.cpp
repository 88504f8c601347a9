#include "api/gige/gvsp_assembly.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "api/common/common_net.h"
#include "include/zq_camera_api.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/image_part_unpack.h"

namespace FQAPI {

namespace {

constexpr uint64_t kNoPacket = 0xFFFFFFFFu;
constexpr int kColourDevice4002 = 4002;

// Process-wide, as the camera family has always kept them: the interference
// watch over every depth stream and the block last reported lost.  Atomic,
// so receive threads of several cameras may meet here.
std::atomic<bool> g_interference{false};
std::atomic<int> g_cleanDepthLeaders{0};
std::atomic<uint64_t> g_lastLostBlock{~uint64_t{0}};

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsUncompressedColour(uint16_t payload_type) { return payload_type == 1 || payload_type == 0x4001; }

const char* LeaderRefusal(GvspLeaderStatus status) {
    switch (status) {
        case GvspLeaderStatus::kShortBody: return "short leader body";
        case GvspLeaderStatus::kTooLarge: return "leader size over 8192 x 8192 pixels or 64 MiB";
        case GvspLeaderStatus::kNoPixels: return "leader without pixels";
        case GvspLeaderStatus::kOk: break;
    }
    return "no packet count or buffer for the leader";
}

}  // namespace

GvspStreamShared::GvspStreamShared() {
    for (auto& counter : lost_frames) {
        counter.store(0, std::memory_order_relaxed);
    }
}

void GvspStreamShared::ClearBuffers() {
    stores.ResetAll();
    encoded.Clear();
}

GvspAssembly::GvspAssembly(GvspStreamShared& shared) : shared_(shared) {}

NewFrameFunc GvspAssembly::PushCallback() const {
    return shared_.frame_push.load(std::memory_order_relaxed) ? shared_.callback.load(std::memory_order_acquire)
                                                                : nullptr;
}

bool GvspAssembly::deal_gvsp_data(const uint8_t* data, int len) {
    if (data == nullptr) {
        OnEmptyRead();
        return false;
    }
    // A plain store, and only when needed: every datagram passes here, and a
    // read-modify-write would bounce the line between the device's threads.
    if (shared_.empty_reads.load(std::memory_order_relaxed) != 0) {
        shared_.empty_reads.store(0, std::memory_order_relaxed);
    }
    GvspHeader header;
    if (len < static_cast<int>(kGvspStandardHeaderBytes) ||
        len > shared_.real_data_size.load(std::memory_order_relaxed) ||
        !ParseGvspHeader(data, static_cast<size_t>(len), &header)) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(ERROR) << shared_.camera_tag << " pdata len error, len:" << len;
        } else if (hit % 100 == 0) {
            LOG(ERROR) << shared_.camera_tag << "[100] pdata len error, len:" << len;
        }
        return false;
    }
    if (header.status == kGvspStatusResend) {
        // The host never asks for resends, so no frame waits for one.
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(INFO) << shared_.camera_tag << " recv resend packet, block_id:" << header.block_id
                      << " cur_packet_id:" << header.packet_id;
            LOG(ERROR) << shared_.camera_tag << " recv resend packet, but need_resend_imgdata is nullptr";
        }
        return false;
    }
    const uint8_t* body = data + header.header_bytes;
    const size_t size = static_cast<size_t>(len) - header.header_bytes;
    switch (header.format) {
        case GvspFormat::kLeader: return OnLeader(header, body, size);
        case GvspFormat::kPayload: return OnPayload(header, body, size);
        case GvspFormat::kTrailer: return OnTrailer(header, body, size);
        case GvspFormat::kOther: break;
    }
    return true;
}

void GvspAssembly::OnEmptyRead() {
    const int count = shared_.empty_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count <= 3 * shared_.idle_multiplier || !shared_.stream_confirmed.load(std::memory_order_relaxed)) {
        return;
    }
    if (shared_.firewall_on && !shared_.user_admin) {
        if (ZQ_LOG_FIRST_N(2)) {
            LOG(ERROR) << shared_.camera_tag
                       << " data empty... please close the firewall or use admin user run the application";
        }
    } else {
        const int mode = shared_.trigger_mode ? shared_.trigger_mode() : 0;
        if (mode != 0) {
            shared_.empty_reads.store(0, std::memory_order_relaxed);
            const uint64_t hit = ZQ_LOG_HIT_COUNT();
            if (hit <= 2) {
                LOG(WARNING) << shared_.camera_tag << " not recv stream data, current trigger mode::" << mode;
            }
            if (hit % 500 == 0) {
                LOG(WARNING) << shared_.camera_tag << "[500] not recv stream data, current trigger mode:" << mode;
            }
        } else {
            const uint64_t hit = ZQ_LOG_HIT_COUNT();
            if (hit <= 2) {
                LOG(WARNING) << shared_.camera_tag
                             << " data empty... maybe all stream disenabled or need reconnect, socket error count:"
                             << count;
            }
            if (hit % 300 == 0) {
                LOG(ERROR) << shared_.camera_tag
                           << "[300] data empty... maybe all stream disenabled or need reconnect, socket error count:"
                           << count;
            }
        }
    }
    shared_.stream_silent.store(true, std::memory_order_relaxed);
}

// ---- leader -----------------------------------------------------------------

bool GvspAssembly::OnLeader(const GvspHeader& header, const uint8_t* body, size_t size) {
    last_packet_id_ = header.packet_id;
    block_id_ = header.block_id;
    GvspLeader leader;
    const GvspLeaderStatus status = ParseGvspLeader(body, size, &leader);
    if (size >= 4) {
        payload_type_ = leader.payload_type;
    }
    if (status != GvspLeaderStatus::kOk) {
        RefuseLeader(leader, status);
        return false;
    }
    switch (leader.form) {
        case GvspLeaderForm::kJpeg:
            sensor_time_ = leader.sensor_time_us;
            leader_word24_ = leader.leader_word24;
            return Open(kImageTypeColour, 0, 0, leader.frame_bytes, header.block_id, leader.payload_type, 0,
                        header.header_bytes);
        case GvspLeaderForm::kEncoded:
            return Open(kImageTypeColour, 0, 0, leader.frame_bytes, header.block_id, leader.payload_type, 0,
                        header.header_bytes);
        case GvspLeaderForm::kAlgorithm:
            sensor_time_ = leader.sensor_time_us;
            return Open(kImageTypeAlgorithm, 0, 0, leader.frame_bytes, header.block_id, leader.payload_type, 0,
                        header.header_bytes);
        case GvspLeaderForm::kImage:
            break;
    }
    pixel_format_ = leader.pixel_format;
    sensor_time_ = leader.sensor_time_us;
    img_type_ = leader.image_type;
    leader_word24_ = leader.leader_word24;
    if (img_type_ == kImageTypeDepth) {
        multi_machine_flag_ = leader.multi_machine_flag;
        WatchInterference(leader.multi_machine_flag);
    }
    if (!ImageTypeHasStore(img_type_) || img_type_ == kImageTypeAlgorithm) {
        current_ = nullptr;  // no store: its packets are dropped, its trailer has no leader
        return true;
    }
    return Open(img_type_, leader.height, leader.width, leader.frame_bytes, header.block_id, leader.payload_type,
                leader.pixel_format, header.header_bytes);
}

bool GvspAssembly::Open(int image_type, uint32_t height, uint32_t width, uint64_t size, uint64_t block_id,
                        uint16_t payload_type, uint32_t pixel_format, size_t header_bytes) {
    img_type_ = image_type;
    const uint64_t ids =
        ExpectedPacketIds(pixel_format, width, height, size, shared_.real_data_size.load(std::memory_order_relaxed),
                          header_bytes, payload_type);
    TImgData* store = ids == 0 ? nullptr : shared_.stores.GetOrCreate(image_type);
    if (store == nullptr || store->push_frame(height, width, size, block_id, payload_type, pixel_format, ids) < 0) {
        GvspLeader leader;
        leader.image_type = static_cast<uint16_t>(image_type);
        leader.payload_type = payload_type;
        leader.frame_bytes = size;
        RefuseLeader(leader, GvspLeaderStatus::kOk);
        return false;
    }
    current_ = store;
    current_type_ = image_type;
    fed_[static_cast<size_t>(image_type)] = true;
    return true;
}

void GvspAssembly::RefuseLeader(const GvspLeader& leader, GvspLeaderStatus status) {
    // Nothing of this frame is placed: its payload packets are dropped and
    // its trailer finds no leader.
    current_ = nullptr;
    last_packet_id_ = kNoPacket;
    img_type_ = leader.image_type;
    const uint64_t hit = ZQ_LOG_HIT_COUNT();
    if (hit <= 2 || hit % 100 == 0) {
        LOG(ERROR) << shared_.camera_tag << (hit <= 2 ? "" : "[100]") << " refuse stream leader, "
                   << LeaderRefusal(status) << ", img_type:" << leader.image_type << " payload_type:"
                   << leader.payload_type << " width:" << leader.width << " height:" << leader.height
                   << " size:" << leader.frame_bytes << " block_id:" << block_id_;
    }
    if (!ImageTypeHasStore(img_type_)) {
        return;
    }
    CountLostFrame(img_type_);
    DeliverLost();
}

void GvspAssembly::WatchInterference(int32_t flag) {
    if (flag != 0) {
        if (!g_interference.exchange(true)) {
            LOG(WARNING) << " detect multi machine interference, data maybe not correct";
        }
        g_cleanDepthLeaders.store(0, std::memory_order_relaxed);
        return;
    }
    const int clean = g_cleanDepthLeaders.load(std::memory_order_relaxed);
    if (clean < 4) {
        g_cleanDepthLeaders.store(clean + 1, std::memory_order_relaxed);
        return;
    }
    g_cleanDepthLeaders.store(0, std::memory_order_relaxed);
    if (g_interference.exchange(false)) {
        LOG(WARNING) << " multi machine interference end";
    }
}

// ---- payload ----------------------------------------------------------------

int GvspAssembly::Locate(uint64_t block_id) {
    if (block_id == block_id_) {
        return current_->newest_index();
    }
    // Only the first store this stream feeds is searched, in the order the
    // camera family has always used.
    for (const int type : {kImageTypeDepth, kImageTypeAmplitude, kImageTypeRaw, kImageTypeColour, kImageTypeDtof}) {
        TImgData* store = fed_[static_cast<size_t>(type)] ? shared_.stores.Get(type) : nullptr;
        if (store == nullptr) {
            continue;
        }
        const int index = store->FindBlock(block_id);
        if (index >= 0) {
            current_ = store;
            current_type_ = type;
        }
        return index;
    }
    return -1;
}

void GvspAssembly::ReportLostPayloadBlock(uint64_t block_id) {
    if (img_type_ == 0 || g_lastLostBlock.exchange(block_id, std::memory_order_relaxed) == block_id) {
        return;
    }
    current_->CountLost();
    if (PushCallback() != nullptr) {
        CountLostFrame(img_type_);
        DeliverLost();
    }
}

bool GvspAssembly::OnPayload(const GvspHeader& header, const uint8_t* body, size_t size) {
    if (current_ == nullptr) {
        return false;
    }
    const int index = Locate(header.block_id);
    if (index < 0) {
        ReportLostPayloadBlock(header.block_id);
        return true;
    }
    GvspPayload payload;
    if (!ParseGvspPayload(body, size, payload_type_, &payload)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(WARNING) << shared_.camera_tag << " short encoded payload packet, len:" << size
                         << " cur_packet_id:" << header.packet_id;
        }
        return false;
    }
    if (payload.has_sensor_time) {
        sensor_time_ = payload.sensor_time_us;
    }
    Data& entry = current_->Entry(index);
    const uint64_t length = payload.size;
    if (entry.data_len + length > entry.buf_size || last_packet_id_ >= header.packet_id) {
        return true;  // a duplicate, or late behind a later packet of this frame
    }
    const uint64_t per_packet = GvspPacketPayloadBytes(shared_.real_data_size.load(std::memory_order_relaxed),
                                                       header.header_bytes, payload_type_);
    const uint64_t offset = per_packet * (header.packet_id - 1);
    if (offset + length > entry.buf_size) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(WARNING) << shared_.camera_tag << " do nothing, recv error packet...";
        } else if (hit % 100 == 0) {
            LOG(WARNING) << shared_.camera_tag << "[100] do nothing, recv error packet...last_packet_id:"
                         << last_packet_id_ << " cur_packet_id:" << header.packet_id << " pbufindex:" << offset
                         << " dataItem.buf_size:" << entry.buf_size
                         << " gvsp_real_data_size_:" << shared_.real_data_size.load() << " payload_type:"
                         << payload_type_;
        }
        return true;
    }
    if (length > 0) {
        std::memcpy(entry.data.get() + offset, payload.bytes, length);
    }
    entry.data_len += static_cast<uint32_t>(length);
    ++last_packet_id_;
    entry.MarkPacket(header.packet_id);
    return true;
}

// ---- trailer ----------------------------------------------------------------

bool GvspAssembly::OnTrailer(const GvspHeader& header, const uint8_t* body, size_t size) {
    uint16_t end_payload_type = 0;
    if (!ParseGvspTrailer(body, size, &end_payload_type)) {
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(ERROR) << shared_.camera_tag << " short trailer packet, len:" << size
                       << " cur_block_id:" << header.block_id;
        }
        return false;
    }
    if (current_ == nullptr) {
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(ERROR) << shared_.camera_tag << " not recv image header when recv PACK_END";
        } else if (hit % 100 == 0) {
            LOG(ERROR) << shared_.camera_tag << "[100] not recv image header when recv PACK_END "
                       << " cur_block_id:" << header.block_id << " packet_id:" << header.packet_id;
        }
        return false;
    }
    if (img_type_ != 0 && payload_type_ != end_payload_type) {
        CountLostFrame(img_type_);
        const uint64_t hit = ZQ_LOG_HIT_COUNT();
        if (hit <= 2) {
            LOG(ERROR) << shared_.camera_tag << " end packet error...when recv PACK_END";
        } else if (hit % 100 == 0) {
            LOG(ERROR) << shared_.camera_tag << "[100] end packet error...when recv PACK_END, block_id:" << block_id_
                       << " cur_block_id:" << header.block_id << " payload_type:" << payload_type_
                       << " end_payload_type:" << end_payload_type;
        }
        return false;
    }
    const int index = Locate(header.block_id);
    if (index < 0 || current_->Entry(index).PacketIds() == 0) {
        return false;
    }
    Data& entry = current_->Entry(index);
    entry.MarkPacket(entry.PacketIds() - 1);  // the trailer's place, whatever id it carries
    const bool missing = entry.MissingPackets() > 0;
    if (missing && !(img_type_ == kImageTypeColour && shared_.device_type == kColourDevice4002)) {
        if (img_type_ != 0 && PushCallback() != nullptr) {
            CountLostFrame(img_type_);
            DeliverLost();
        }
        return true;  // not published; the receive state stays until the next leader
    }
    UpdateRate(current_type_);
    if (IsEncodedColourPayload(payload_type_)) {
        const int encoding = shared_.rgb_enc_type.load(std::memory_order_relaxed);
        if (encoding < 1 || encoding > 3) {
            const uint64_t hit = ZQ_LOG_HIT_COUNT();
            if (hit <= 2) {
                LOG(ERROR) << shared_.camera_tag << "  device_info_.rgb_enc_type:" << encoding
                           << " different recv payload_type:" << payload_type_ << " lost it...";
            } else if (hit % 100 == 0) {
                LOG(ERROR) << shared_.camera_tag << "[100] device_info_.rgb_enc_type:" << encoding
                           << " different recv payload_type:" << payload_type_ << " lost it...";
            }
            return true;
        }
        auto frame = std::make_shared<H264Data>();
        frame->payload_type = payload_type_;
        frame->size = entry.data_len;
        frame->data = std::shared_ptr<uint8_t[]>(new uint8_t[entry.data_len > 0 ? entry.data_len : 1]);
        std::memcpy(frame->data.get(), entry.data.get(), entry.data_len);
        frame->recv_time = static_cast<uint64_t>(get_time_us());
        frame->sensor_time = sensor_time_;
        frame->leader_word24 = leader_word24_;
        if (shared_.encoded.Push(std::move(frame)) > 0) {
            CountLostFrame(kImageTypeColour);  // the oldest waiting frame made room
        }
    } else if (img_type_ != 0 && PushCallback() != nullptr) {
        record_.img_type = img_type_;
        record_.payload_type = payload_type_;
        record_.data_size = pixel_format_;
        record_.width = static_cast<int32_t>(entry.width != 0 ? entry.width : entry.buf_size);
        record_.height = static_cast<int32_t>(entry.height != 0 ? entry.height : 1);
        if (img_type_ == kImageTypeColour) {
            const bool uncompressed = IsUncompressedColour(payload_type_);
            record_.channels = uncompressed ? 1 : 3;
            record_.elem_type = uncompressed && pixel_format_ != kPixelFormatMono8 ? 2 : 0;
            record_.data_size = static_cast<uint32_t>(static_cast<uint64_t>(record_.width) *
                                                      static_cast<uint64_t>(record_.height) * (uncompressed ? 2 : 1));
            if (entry.data_len != entry.buf_size) {
                CountLostFrame(kImageTypeColour);
            }
        }
        record_.sensor_time = sensor_time_;
        record_.recv_time = static_cast<uint64_t>(get_time_us());
        record_.data = entry.data.get();
        record_.leader_word24 = leader_word24_;
        record_.multi_machine_flag = multi_machine_flag_;
        if (img_type_ == kImageTypeDepth || img_type_ == kImageTypeAlgorithm) {
            LOG(INFO) << shared_.camera_tag << " recv new frame, img_type:" << img_type_
                      << " sensor_time:" << record_.sensor_time << " recv_time:" << record_.recv_time
                      << " delay_time:"
                      << static_cast<int64_t>(record_.recv_time) - static_cast<int64_t>(record_.sensor_time);
        }
        Deliver(0);
    } else {
        current_->Publish(index, sensor_time_, static_cast<uint64_t>(get_time_us()), leader_word24_,
                          multi_machine_flag_);
    }
    FinishFrame();
    return true;
}

void GvspAssembly::FinishFrame() {
    current_ = nullptr;
    last_packet_id_ = kNoPacket;
}

void GvspAssembly::UpdateRate(int image_type) {
    if (image_type == kImageTypeAlgorithm || image_type < 0 || image_type >= static_cast<int>(rates_.size())) {
        return;
    }
    TImgData* store = shared_.stores.Get(image_type);
    if (store == nullptr) {
        return;
    }
    RateWindow& window = rates_[static_cast<size_t>(image_type)];
    const int64_t now = SteadyMs();
    if (now - window.start_ms >= 1000) {
        store->set_fps(static_cast<float>(window.frames));
        window.frames = 0;
        window.start_ms = now;
    }
    ++window.frames;
}

void GvspAssembly::CountLostFrame(int image_type) {
    if (image_type >= 0 && image_type < kLostFrameCounters) {
        shared_.lost_frames[static_cast<size_t>(image_type)].fetch_add(1, std::memory_order_relaxed);
    }
}

bool GvspAssembly::DeliverLost() {
    if (PushCallback() == nullptr) {
        return false;
    }
    record_.img_type = img_type_;
    record_.payload_type = payload_type_;
    record_.data_size = pixel_format_;
    record_.sensor_time = sensor_time_;
    record_.recv_time = static_cast<uint64_t>(get_time_us());
    record_.data = nullptr;
    record_.leader_word24 = leader_word24_;
    record_.multi_machine_flag = multi_machine_flag_;
    Deliver(ZQ_E_FRAME_LOSS);
    return true;
}

void GvspAssembly::Deliver(int code) {
    if (NewFrameFunc callback = PushCallback()) {
        callback(code, &record_, shared_.callback_owner.load(std::memory_order_acquire));
        shared_.part_delivered.exchange(true);
    }
}

}  // namespace FQAPI
