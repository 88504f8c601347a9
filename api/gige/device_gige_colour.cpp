// The colour path of FQAPI::DeviceGige: the decoder set-up for the camera's
// colour encoding, the colour-decoding thread (encoded queue -> decoder ->
// the decoded list or the new-frame callback, each picture under its own
// frame's labels), and the reader that hands out the newest colour frame of
// either kind (decoded, or the colour store's uncompressed or JPEG frame).
//
// Threads: the receive threads append to the encoded queue (its own mutex)
// and wake the decoding thread when the queue was empty (it pauses only on
// an empty queue, after taking every frame in it); the decoding thread pops,
// decodes outside every lock but the decoder's, and parks the result in the
// decoded list (its mutex); readers take from the list under the same mutex.
// A stream stop begins a new generation of the queue: what the thread took
// before is dropped, never decoded into the next stream or parked after the
// stop emptied the list.
#include <algorithm>
#include <chrono>

#include "api/common/common_net.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/colour_decoder.h"
#include "api/gige/device_gige.h"
#include "api/gige/held_buffers.h"
#include "api/gige/image_part_unpack.h"
#include "api/manager/zq_camera_api_names.h"

namespace FQAPI {

namespace {

constexpr uint16_t kDecodedSlots = 5;
constexpr int kDecoderThreads = 4;
constexpr auto kIdlePause = std::chrono::milliseconds(300);
constexpr uint64_t kDefaultColourPixels = 1920ull * 1080ull;

bool NeedsDecoder(uint32_t encoding) { return encoding != 0 && encoding != 4; }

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

void DeviceGige::DecoderDeleter::operator()(ColourDecoder* decoder) const { delete decoder; }

bool DeviceGige::set_h264_param() {
    const uint32_t encoding = rgb_enc_type_.load();
    if (!stream_enable_[ImageKind::kColour].load() || !NeedsDecoder(encoding)) {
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
        decoder_.reset(new ColourDecoder(kDecoderThreads));
    }
    if (!decoder_->Prepare(encoding)) {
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
        const bool waiting = stream_shared_.encoded.Size() > 0;
        if (waiting) {
            MutexLock lock(decoder_mutex_);
            ready = decoder_ && decoder_->Ready();
        }
        if (!ready) {
            // The pause, which a close ends at once, and so does a frame
            // queued while the queue was empty (one waiting for a decoder
            // not made yet does not end it).
            {
                MutexLock lock(h264_wake_mutex_);
                h264_wake_.wait_for(lock.native(), kIdlePause,
                                    [&] { return !running() || (!waiting && stream_shared_.encoded.Size() > 0); });
            }
            // Nothing came for a whole pause: the stream has gone quiet, and
            // the pictures the decoder holds back are due now.
            if (!waiting && stream_shared_.encoded.Size() == 0 && running()) {
                DrainColourDecoder();
            }
            continue;
        }
        uint64_t generation = 0;
        std::shared_ptr<H264Data> frame = stream_shared_.encoded.Pop(&generation);
        if (!frame) {
            if (ZQ_LOG_EVERY_N(100)) {
                LOG(ERROR) << "[100] prawdata is nullptr when decode";
            }
            continue;
        }
        DecodeColourFrame(frame, generation);
    }
    LOG(INFO) << Tag() << " encode exit";
}

void DeviceGige::WakeColourThread() {
    // Taken and let go before the notify: a pause that has just found the
    // queue empty is waiting by then, so the notify reaches it.
    { MutexLock lock(h264_wake_mutex_); }
    h264_wake_.notify_one();
}

void DeviceGige::DecodeColourFrame(const std::shared_ptr<H264Data>& frame, uint64_t generation) {
    ColourOutput out;
    {
        MutexLock lock(decoder_mutex_);
        if (!decoder_ || generation != stream_shared_.encoded.Generation()) {
            return;  // taken before the stream stopped: not this stream's frame
        }
        decoder_->Decode(*frame, generation, out);
    }
    HandOutColour(out);
}

void DeviceGige::DrainColourDecoder() {
    ColourOutput out;
    {
        MutexLock lock(decoder_mutex_);
        if (!decoder_ || !decoder_->HoldsPictures()) {
            return;
        }
        decoder_->Drain(out);
    }
    HandOutColour(out);
}

void DeviceGige::HandOutColour(const ColourOutput& out) {
    NewFrameFunc callback =
        stream_shared_.frame_push.load() ? stream_shared_.callback.load(std::memory_order_acquire) : nullptr;
    auto current = [this](uint64_t generation) { return generation == stream_shared_.encoded.Generation(); };
    for (const DecodedColour& lost : out.lost) {
        colour_failed_.fetch_add(1);
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(INFO) << "[100] FFmpeg_DecodeEx failed, datalen:" << lost.frame->size;
        }
        if (ZQ_LOG_FIRST_N_AND_EVERY(2, 100)) {
            LOG(WARNING) << Tag() << " image_type: "
                         << "RGB"
                         << " frame_state:" << StateName(ZQ_E_FRAME_LOSS);
        }
        if (callback != nullptr && current(lost.generation)) {
            colour_record_ = frame_in_data_info{};
            colour_record_.img_type = WireImageType(ImageKind::kColour);
            colour_record_.payload_type = lost.frame->payload_type;
            colour_record_.recv_time = lost.frame->recv_time;
            colour_record_.sensor_time = lost.frame->sensor_time;
            colour_record_.leader_word24 = lost.frame->leader_word24;
            colour_record_.data = nullptr;
            callback(ZQ_E_FRAME_LOSS, &colour_record_, stream_shared_.callback_owner.load(std::memory_order_acquire));
            stream_shared_.part_delivered.store(true);
        }
    }
    for (const DecodedColour& picture : out.pictures) {
        const std::shared_ptr<H264Data>& frame = picture.frame;
        colour_decoded_.fetch_add(1);
        if (callback != nullptr) {
            if (!current(picture.generation)) {
                continue;
            }
            // The decoded path writes no element type or channel count: those
            // keep what the last colour part left, as the stream parts do.
            colour_record_.img_type = WireImageType(ImageKind::kColour);
            colour_record_.payload_type = frame->payload_type;
            colour_record_.data_size = frame->size;
            colour_record_.width = static_cast<int32_t>(frame->width);
            colour_record_.height = static_cast<int32_t>(frame->height);
            colour_record_.data = frame->data.get();
            // The picture is never changed once made: the part may share it.
            colour_record_.frame = frame->data;
            colour_record_.frame_bytes = frame->size;
            colour_record_.recv_time = frame->recv_time;
            colour_record_.sensor_time = frame->sensor_time;
            colour_record_.leader_word24 = frame->leader_word24;
            callback(ZQ_SUCCESS, &colour_record_, stream_shared_.callback_owner.load(std::memory_order_acquire));
            stream_shared_.part_delivered.store(true);
            colour_record_.frame.reset();
            colour_record_.frame_bytes = 0;
            continue;
        }
        MutexLock lock(decoded_mutex_);
        // The stop empties the list after it begins the new generation, so a
        // frame of the stopped stream is seen here as such.
        if (!current(picture.generation)) {
            continue;
        }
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
}

bool DeviceGige::get_rgb_data(std::shared_ptr<const H264Data>* out, bool keep) {
    MutexLock reader(current_rgb_mutex_);
    if (!current_rgb_) {
        current_rgb_ = std::make_shared<H264Data>();
    }
    const uint32_t encoding = rgb_enc_type_.load();
    if (DecodedColourEncoding(encoding)) {
        if (out != nullptr) {
            *out = current_rgb_;
        }
        {
            MutexLock lock(decoded_mutex_);
            // The newest decoded frame, whichever slot the ring put it in, and
            // only one newer than the last taken: a frame is taken once, and
            // the older ones beside it are passed over for good.
            size_t best = decoded_list_.size();
            for (size_t i = 0; i < decoded_list_.size(); ++i) {
                if (decoded_list_[i] && decoded_seq_[i] > taken_seq_ &&
                    (best == decoded_list_.size() || decoded_seq_[i] > decoded_seq_[best])) {
                    best = i;
                }
            }
            if (best == decoded_list_.size()) {
                return false;
            }
            if (!keep) {
                taken_seq_ = decoded_seq_[best];
            }
            // Parked frames are never changed: the record shares it.
            current_rgb_ = decoded_list_[best];
        }
        if (out != nullptr) {
            *out = current_rgb_;
        }
        return true;
    }

    TImgData* store = stream_shared_.stores.Get(ImageKind::kColour);
    if (store == nullptr) {
        return false;
    }
    Data frame;
    if (!store->take_latest_img(frame)) {
        return false;
    }
    H264Data record;
    record.width = frame.width;
    record.height = frame.height;
    record.payload_type = frame.payload_type;
    record.sensor_time = frame.sensor_time;
    record.recv_time = frame.recv_time;
    record.pixel_format = static_cast<int32_t>(frame.pixel_format);
    record.leader_word24 = frame.leader_word24;

    uint64_t limit = ColourSizeSetting();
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
    // The store's buffer shared, not copied: the store refills no buffer
    // while a record (or a part taken from it) holds it.
    record.data = std::move(frame.data);
    record.size = static_cast<uint32_t>(size);
    // The record handed out last is rewritten once no caller holds it any
    // more (only current_rgb_ shares it); else a new one.
    if (store_rgb_ && store_rgb_.use_count() == (current_rgb_ == store_rgb_ ? 2 : 1)) {
        AfterTheLastHolder(store_rgb_);
        *store_rgb_ = std::move(record);
    } else {
        store_rgb_ = std::make_shared<H264Data>(std::move(record));
    }
    current_rgb_ = store_rgb_;
    if (out != nullptr) {
        *out = current_rgb_;
    }
    return true;
}

uint64_t DeviceGige::ColourSizeSetting() {
    // Loaded before the settings are read: the same count later means both
    // still hold.
    const uint64_t writes = params_writes();
    if (!colour_size_.read || colour_size_.writes != writes) {
        unsigned int width = 0;
        unsigned int height = 0;
        get_one_param(ZQ_INT_2D_IMAGE_WIDTH, width, true);
        get_one_param(ZQ_INT_2D_IMAGE_HEIGHT, height, true);
        colour_size_ = ColourSize{writes, static_cast<uint64_t>(width) * height, true};
    }
    return colour_size_.pixels;
}

void DeviceGige::clear_h264_queue() {
    // A new generation first: a frame the thread took before is dropped.
    stream_shared_.encoded.Clear();
    {
        // The pictures still held in the decoder are of the stopped stream:
        // they must not come out as the next stream's first frames.
        MutexLock lock(decoder_mutex_);
        if (decoder_) {
            decoder_->Reset();
        }
    }
    std::vector<std::shared_ptr<H264Data>> released;
    {
        MutexLock lock(decoded_mutex_);
        released.swap(decoded_list_);
        decoded_list_.assign(decoded_len_, nullptr);
        decoded_seq_.assign(decoded_len_, 0);
    }
}

}  // namespace FQAPI
