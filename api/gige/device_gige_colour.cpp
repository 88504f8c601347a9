// The colour path of FQAPI::DeviceGige: the decoder set-up for the camera's
// colour encoding, the colour-decoding thread (encoded queue -> decoder ->
// the decoded list or the new-frame callback), and the reader that hands out
// the newest colour frame of either kind (decoded, or the colour store's
// uncompressed or JPEG frame).
//
// Threads: the receive threads append to the encoded queue (its own mutex);
// the decoding thread pops, decodes outside every lock but the decoder's, and
// parks the result in the decoded list (its mutex); readers take from the
// list under the same mutex.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/ffmpeg/video_decoder.h"
#include "api/gige/device_gige.h"
#include "api/gige/image_part_unpack.h"
#include "api/manager/zq_camera_api_names.h"

namespace FQAPI {

namespace {

constexpr uint16_t kDecodedSlots = 5;
constexpr int kDecoderWidth = 1920;
constexpr int kDecoderHeight = 1080;
constexpr int kDecoderThreads = 4;
constexpr auto kIdlePause = std::chrono::milliseconds(300);
constexpr auto kStopLook = std::chrono::milliseconds(10);
constexpr uint64_t kDefaultColourPixels = 1920ull * 1080ull;

bool NeedsDecoder(uint32_t encoding) { return encoding != 0 && encoding != 4; }

bool DecodedEncoding(uint32_t encoding) { return encoding >= 1 && encoding <= 3; }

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

// The position just after the last JPEG end-of-image marker among the
// positions the camera's last packet covers; 0 when there is none.
size_t JpegEnd(const uint8_t* data, size_t n, int real_data_size) {
    const uint64_t window = static_cast<uint64_t>(std::max(real_data_size, 0)) + 20;
    const size_t lowest = n > window ? static_cast<size_t>(n - window) + 1 : 1;
    for (size_t p = n - 1; p >= lowest; --p) {
        if (data[p] == 0xD9 && data[p - 1] == 0xFF) {
            return p + 1;
        }
        if (p == lowest) {
            break;
        }
    }
    return 0;
}

}  // namespace

void DeviceGige::DecoderDeleter::operator()(Video_Decoder* decoder) const { delete decoder; }

bool DeviceGige::set_h264_param() {
    const uint32_t encoding = rgb_enc_type_.load();
    if (!stream_enable_[0].load() || !NeedsDecoder(encoding)) {
        return true;
    }
    {
        MutexLock lock(decoded_mutex_);
        decoded_len_ = kDecodedSlots;
        decoded_list_.resize(decoded_len_);
        decoded_seq_.resize(decoded_len_, 0);
        if (decoded_pos_ >= decoded_len_) {
            decoded_pos_ = 0;
        }
    }
    MutexLock lock(decoder_mutex_);
    if (!decoder_) {
        decoder_.reset(new Video_Decoder());
    }
    if (!decoder_->IsInitialized() || decoder_->Kind() != DecoderKindOf(encoding)) {
        decoder_->FFmpeg_DecoderInitEx(CodecOf(encoding), kDecoderWidth, kDecoderHeight, AV_PIX_FMT_YUV420P,
                                       kDecoderThreads);
    }
    if (!decoder_->IsInitialized() || decoder_->Kind() != DecoderKindOf(encoding)) {
        LOG(ERROR) << Tag() << " FFmpeg_DecoderInit failed  in set_h264_param, now rgb_enc_type:" << encoding;
        return false;
    }
    return true;
}

void DeviceGige::thread_process_h264(uint64_t run) {
    // A thread released by its own callback (which closed the device) ends
    // at its next look, whatever runs after it.
    auto running = [this, run] { return h264_run_.load() == run; };
    while (running()) {
        bool ready = false;
        if (stream_shared_.encoded.Size() > 0) {
            MutexLock lock(decoder_mutex_);
            ready = decoder_ && decoder_->IsInitialized();
        }
        if (!ready) {
            // The pause, looked at often enough for a prompt close.
            for (auto waited = std::chrono::milliseconds(0); waited < kIdlePause && running(); waited += kStopLook) {
                std::this_thread::sleep_for(kStopLook);
            }
            continue;
        }
        std::shared_ptr<H264Data> frame = stream_shared_.encoded.Pop();
        if (!frame) {
            if (ZQ_LOG_EVERY_N(100)) {
                LOG(ERROR) << "[100] prawdata is nullptr when decode";
            }
            continue;
        }
        DecodeColourFrame(frame);
    }
    LOG(INFO) << Tag() << " encode exit";
}

void DeviceGige::DecodeColourFrame(const std::shared_ptr<H264Data>& frame) {
    NewFrameFunc callback =
        stream_shared_.frame_push.load() ? stream_shared_.callback.load(std::memory_order_acquire) : nullptr;
    int rc = -1;
    std::pair<int, int> size{0, 0};
    uint8_t* bgr = nullptr;
    int bgr_len = 0;
    {
        MutexLock lock(decoder_mutex_);
        if (decoder_ && frame->data && frame->size > 0) {
            rc = decoder_->FFmpeg_DecodeEx(frame->data.get(), static_cast<int>(frame->size), &size, &bgr, &bgr_len);
        }
        if (rc == 0 && bgr != nullptr && bgr_len > 0) {
            // The decoder's buffer is reused by the next decode: copy now.
            std::shared_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(bgr_len)]);
            if (copy) {
                std::memcpy(copy.get(), bgr, static_cast<size_t>(bgr_len));
                frame->data = std::move(copy);
            } else {
                rc = -1;
            }
        }
    }
    if (rc != 0 || bgr == nullptr || bgr_len <= 0) {
        colour_failed_.fetch_add(1);
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(INFO) << "[100] FFmpeg_DecodeEx failed, datalen:" << frame->size;
        }
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(WARNING) << Tag() << " image_type: " << "RGB" << " frame_state:" << StateName(ZQ_E_FRAME_LOSS);
        }
        if (callback != nullptr) {
            colour_record_ = frame_in_data_info{};
            colour_record_.img_type = kImageTypeColour;
            colour_record_.payload_type = frame->payload_type;
            colour_record_.recv_time = frame->recv_time;
            colour_record_.sensor_time = frame->sensor_time;
            colour_record_.leader_word24 = frame->leader_word24;
            colour_record_.data = nullptr;
            callback(ZQ_E_FRAME_LOSS, &colour_record_, stream_shared_.callback_owner.load(std::memory_order_acquire));
            stream_shared_.part_delivered.store(true);
        }
        return;
    }
    frame->decoded = true;
    frame->width = static_cast<uint32_t>(size.first);
    frame->height = static_cast<uint32_t>(size.second);
    frame->size = static_cast<uint32_t>(bgr_len);
    colour_decoded_.fetch_add(1);
    if (callback != nullptr) {
        // The decoded path writes no element type or channel count: those
        // keep what the last colour part left, as the stream parts do.
        colour_record_.img_type = kImageTypeColour;
        colour_record_.payload_type = frame->payload_type;
        colour_record_.data_size = frame->size;
        colour_record_.width = static_cast<int32_t>(frame->width);
        colour_record_.height = static_cast<int32_t>(frame->height);
        colour_record_.data = frame->data.get();
        colour_record_.recv_time = frame->recv_time;
        colour_record_.sensor_time = frame->sensor_time;
        colour_record_.leader_word24 = frame->leader_word24;
        callback(ZQ_SUCCESS, &colour_record_, stream_shared_.callback_owner.load(std::memory_order_acquire));
        stream_shared_.part_delivered.store(true);
        return;
    }
    MutexLock lock(decoded_mutex_);
    if (decoded_list_.size() != decoded_len_) {
        decoded_list_.resize(decoded_len_);
        decoded_seq_.resize(decoded_len_, 0);
    }
    if (decoded_pos_ >= decoded_len_) {
        decoded_pos_ = 0;
    }
    decoded_list_[decoded_pos_] = frame;
    decoded_seq_[decoded_pos_] = ++decode_seq_;
    ++decoded_pos_;
}

bool DeviceGige::get_rgb_data(H264Data** out, bool keep) {
    MutexLock reader(current_rgb_mutex_);
    if (!current_rgb_) {
        current_rgb_ = std::make_shared<H264Data>();
    }
    const uint32_t encoding = rgb_enc_type_.load();
    if (DecodedEncoding(encoding)) {
        if (out != nullptr) {
            *out = current_rgb_.get();
        }
        std::shared_ptr<H264Data> newest;
        {
            MutexLock lock(decoded_mutex_);
            // The newest decoded frame, whichever slot the ring put it in.
            size_t best = decoded_list_.size();
            for (size_t i = 0; i < decoded_list_.size(); ++i) {
                if (decoded_list_[i] && decoded_list_[i]->decoded &&
                    (best == decoded_list_.size() || decoded_seq_[i] > decoded_seq_[best])) {
                    best = i;
                }
            }
            if (best == decoded_list_.size()) {
                return false;
            }
            newest = decoded_list_[best];
            if (!keep) {
                newest->decoded = false;
            }
            // The frame's bytes stay as they are once decoded, so the
            // current record may share them.
            if (current_rgb_->size >= newest->size) {
                current_rgb_ = newest;
            } else {
                auto record = std::make_shared<H264Data>(*newest);
                std::shared_ptr<uint8_t[]> copy(new uint8_t[newest->size]);
                std::memcpy(copy.get(), newest->data.get(), newest->size);
                record->data = std::move(copy);
                current_rgb_ = std::move(record);
            }
        }
        if (out != nullptr) {
            *out = current_rgb_.get();
        }
        return true;
    }

    TImgData* store = stream_shared_.stores.Get(kImageTypeColour);
    if (store == nullptr) {
        return false;
    }
    Data frame;
    if (!store->take_latest_img(frame)) {
        return false;
    }
    if (current_rgb_.use_count() > 1) {
        // Shared with a decoded frame of an earlier encoding: refill a record of our own.
        current_rgb_ = std::make_shared<H264Data>(*current_rgb_);
    }
    H264Data& record = *current_rgb_;
    record.width = frame.width;
    record.height = frame.height;
    record.payload_type = frame.payload_type;
    record.sensor_time = frame.sensor_time;
    record.recv_time = frame.recv_time;
    record.pixel_format = static_cast<int32_t>(frame.pixel_format);
    record.leader_word24 = frame.leader_word24;

    unsigned int set_width = 0;
    unsigned int set_height = 0;
    get_one_param(ZQ_INT_2D_IMAGE_WIDTH, set_width, true);
    get_one_param(ZQ_INT_2D_IMAGE_HEIGHT, set_height, true);
    uint64_t limit = static_cast<uint64_t>(set_width) * set_height;
    if (limit == 0) {
        limit = kDefaultColourPixels;
    }
    uint64_t size = 0;
    if (IsUncompressedPayload(frame.payload_type)) {
        size = static_cast<uint64_t>(frame.width) * frame.height * 2;
        if (frame.width < 1 || frame.height < 1 || size > 2 * limit || size > frame.buf_size) {
            LOG(ERROR) << Tag() << " recv abnormal rgb size:" << size << " max_rgb_size:" << 2 * limit;
            return false;
        }
    } else if (IsJpegPayload(frame.payload_type)) {
        const size_t n = std::min<size_t>(frame.data_len, frame.buf_size);
        if (n == 0 || !frame.data) {
            if (ZQ_LOG_EVERY_N(10)) {
                LOG(ERROR) << Tag() << " 10 recv abnormal jpeg rgb, rgb_data.data_len is 0";
            }
            return false;
        }
        size = n >= 2 ? JpegEnd(frame.data.get(), n, stream_shared_.real_data_size.load()) : 0;
        if (size == 0) {
            if (ZQ_LOG_EVERY_N(10)) {
                LOG(ERROR) << Tag() << " 10 recv abnormal jpeg rgb, not found jpeg eof 0xFFD9,  rgbsize:" << n;
            }
            return false;
        }
        if (size > 3 * limit || (frame.height != 1 && frame.height != 0)) {
            LOG(ERROR) << Tag() << " recv abnormal rgb size:" << size << " max_rgb_size:" << 3 * limit;
            return false;
        }
    } else {
        size = std::min<uint64_t>(frame.data_len, frame.buf_size);
        if (size == 0 || size > 3 * limit) {
            LOG(ERROR) << Tag() << " recv abnormal rgb size:" << size << " max_rgb_size:" << 3 * limit;
            return false;
        }
    }
    if (!record.data || record.size < size) {
        record.data = std::shared_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(size)]);
    }
    record.size = static_cast<uint32_t>(size);
    std::memcpy(record.data.get(), frame.data.get(), static_cast<size_t>(size));
    if (out != nullptr) {
        *out = current_rgb_.get();
    }
    return true;
}

void DeviceGige::clear_h264_queue() {
    stream_shared_.encoded.Clear();
    std::vector<std::shared_ptr<H264Data>> released;
    {
        MutexLock lock(decoded_mutex_);
        released.swap(decoded_list_);
        decoded_list_.assign(decoded_len_, nullptr);
        decoded_seq_.assign(decoded_len_, 0);
    }
}

}  // namespace FQAPI
