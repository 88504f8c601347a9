// The GigE interface's image part buffers: each depth, amplitude, colour and
// algorithm part is checked against the image sizes the camera reports and
// taken over, one part at a time from the per-part delivery or as a whole
// frame set from the device layer's newest frames.  A depth or amplitude
// part already in 16-bit host samples, and an uncompressed (or decoded)
// colour part, stays in the frame's buffer, shared; packed 12-bit samples
// are widened and JPEG decoded into the interface's own buffers (a new one
// while a frame callback's record still holds the last: its frame must not
// change under it), algorithm parts turned into their records.
//
// Every caller holds the delivery lock, so the buffers' sizes, the decode
// buffer and the algorithm outputs change on one thread at a time; the
// depth/amplitude and colour locks are taken besides for the readers of the
// published images.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/decode/jpeg_turbo.h"
#include "api/gige/held_buffers.h"
#include "api/gige/image_part_unpack.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

// Above this many counted copy failures since the open, a failed part is
// reported as a size error.
constexpr int32_t kPartitionErrorThreshold = 12;

// Process-wide: one log line per run of failures of each mover.
std::atomic<bool> g_partition_depth_ok{true};
std::atomic<bool> g_partition_amp_ok{true};
std::atomic<bool> g_partition_rgb_ok{true};
std::atomic<bool> g_partition_algor_ok{true};

void MoverFailed(std::atomic<bool>& latch, const std::string& text) {
    if (latch.exchange(false)) {
        LOG(ERROR) << text;
    }
}

}  // namespace

ZQ_STATE InterfaceGige::PartitionFailure() const {
    return partition_error_count_.load() > kPartitionErrorThreshold ? ZQ_E_IMAGE_SIZE_ERROR
                                                                    : ZQ_E_IMAGE_PARTITION_ERROR;
}

// ---- one part -------------------------------------------------------------------

bool InterfaceGige::TakeTofPart(bool depth, const std::shared_ptr<uint8_t[]>& frame, const uint8_t* data, size_t bytes,
                                int width, int height, uint32_t pixel_format) {
    if (data == nullptr || width < 1 || height < 1) {
        return false;
    }
    const size_t samples = ImagePartSamples(width, height);
    if (samples == 0) {
        ++partition_error_count_;
        if (ZQ_LOG_EVERY_N(100)) {
            LOG(ERROR) << DeviceName() << "[100] image size [" << width << "," << height
                       << "] out of range. drop it...";
        }
        return false;
    }
    const bool preread = device_ && device_->get_dev_flags().image_size_preread;
    MutexLock lock(depth_amp_mutex_);
    Image16& buffer = depth ? depth_buffer_ : amp_buffer_;
    Image16& unpacked = depth ? depth_unpacked_ : amp_unpacked_;
    if (preread) {
        if (width != tof_width_ || height != tof_height_) {
            ++partition_error_count_;
            if (ZQ_LOG_EVERY_N(100)) {
                LOG(ERROR) << DeviceName() << "[100] real image size [" << width << "," << height
                           << "] not match expected size [" << tof_width_ << " ," << tof_height_ << "]. drop it...";
            }
            return false;
        }
    } else if (!buffer.data || buffer.samples < samples || width != tof_width_ || height != tof_height_) {
        LOG(WARNING) << DeviceName() << (depth ? " init device_tof_width: " : " init amp, device_tof_width: ")
                     << tof_width_ << " device_tof_height:" << tof_height_ << " get depthdata width:" << width
                     << " height:" << height;
        tof_width_ = width;
        tof_height_ = height;
        depth_width_ = width;
        depth_height_ = height;
        // A part of the new size that fails below leaves a zeroed image of it.
        unpacked.data = Zeroed<uint16_t>(samples);
        unpacked.samples = samples;
        buffer = unpacked;
        buffer.width = width;
        buffer.height = height;
    }
    // The store's buffer shared: the samples stay where the stream put them,
    // and the store refills no buffer while the image is held.
    const bool aligned = reinterpret_cast<uintptr_t>(data) % alignof(uint16_t) == 0;
    if (frame && aligned && PartHoldsHostSamples(pixel_format) && bytes / 2 >= samples) {
        buffer.data = std::shared_ptr<uint16_t[]>(frame, reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(data)));
        buffer.samples = bytes / 2;
        buffer.width = width;
        buffer.height = height;
        return true;
    }
    // A reader holding the old frame keeps it; this one goes into a new buffer.
    ReadyToWrite(unpacked.data, unpacked.samples, samples, buffer.data,
                 (depth ? processed_depth_ : processed_amp_).data);
    const UnpackStatus status =
        UnpackMono12Samples(pixel_format, data, bytes, samples, unpacked.data.get(), unpacked.samples);
    // The published depth image may share the buffer just rewritten: a
    // point cloud made of it is out of date.
    processed_depth_number_ += depth ? 1 : 0;
    if (status != UnpackStatus::kOk) {
        ++partition_error_count_;
        if (status == UnpackStatus::kUnsupportedFormat) {
            if (depth ? ZQ_LOG_EVERY_N(2) : ZQ_LOG_EVERY_N(2)) {
                LOG(ERROR) << DeviceName() << " not support this pixel_format:" << pixel_format
                           << (depth ? " when partitionDepth" : " when partitionAmp");
            }
        } else if (ZQ_LOG_EVERY_N(100)) {
            LOG(ERROR) << DeviceName() << "[100] image part of " << bytes << " bytes is short of " << width << "x"
                       << height << " samples of pixel_format:" << pixel_format;
        }
        return false;
    }
    buffer.data = unpacked.data;
    buffer.samples = unpacked.samples;
    buffer.width = width;
    buffer.height = height;
    return true;
}

// The device layer makes every depth and amplitude frame buffer two bytes a
// pixel, whatever the packing: without the store's buffer the part holds
// that many bytes.
bool InterfaceGige::partitionDepth2(const uint8_t* data, int width, int height, uint32_t pixel_format,
                                    uint16_t /*payload_type*/, const std::shared_ptr<uint8_t[]>& frame,
                                    size_t frame_bytes) {
    return TakeTofPart(true, frame, data, frame ? frame_bytes : ImagePartSamples(width, height) * 2, width, height,
                       pixel_format);
}

bool InterfaceGige::partitionAmp2(const uint8_t* data, int width, int height, uint32_t pixel_format,
                                  uint16_t /*payload_type*/, const std::shared_ptr<uint8_t[]>& frame,
                                  size_t frame_bytes) {
    return TakeTofPart(false, frame, data, frame ? frame_bytes : ImagePartSamples(width, height) * 2, width, height,
                       pixel_format);
}

bool InterfaceGige::partitionRgb2(const uint8_t* data, int width, int height, uint32_t size, uint16_t payload_type) {
    return TakeColourPart(nullptr, 0, data, width, height, size, payload_type, colour_element_type_.load());
}

bool InterfaceGige::TakeColourPart(const std::shared_ptr<uint8_t[]>& frame, size_t frame_bytes, const uint8_t* data,
                                   int width, int height, uint32_t size, uint16_t payload_type, int32_t element_type) {
    if (data == nullptr || width < 1 || height < 1 || size == 0) {
        return false;
    }
    const bool preread = device_ && device_->get_dev_flags().image_size_preread;
    const bool jpeg = IsJpegPayload(payload_type);
    int32_t known_width = 0;
    int32_t known_height = 0;
    {
        MutexLock lock(colour_mutex_);
        known_width = rgb_width_;
        known_height = rgb_height_;
    }
    const int channels = colour_channels_.load();
    uint64_t limit = ColourPartLimit(channels, known_width, known_height, payload_type);
    if (!preread && (known_width == 0 || known_height == 0)) {
        // No size known yet: the part's own shape (a JPEG: the cap) bounds it.
        limit = jpeg ? kImagePartMaxBytes : ColourPartLimit(channels, width, height, payload_type);
    }
    if (size > limit) {
        LOG(INFO) << DeviceName() << " rgb size abnormal, rgbsize:" << size;
        ++partition_error_count_;
        return false;
    }

    const uint8_t* source = data;
    size_t bytes = size;
    int32_t image_channels = channels;
    if (jpeg) {
        int decoded_width = 0;
        int decoded_height = 0;
        // The header first: its size is checked and capped before a byte is allocated.
        if (tjpeg_read_size(data, static_cast<int>(size), decoded_width, decoded_height) != 0) {
            if (ZQ_LOG_EVERY_N(50)) {
                LOG(ERROR) << DeviceName() << "[50] tjpeg2rgb_1 error";
            }
            return false;
        }
        if (preread && (decoded_width != known_width || decoded_height != known_height)) {
            ++partition_error_count_;
            if (ZQ_LOG_EVERY_N(50)) {
                LOG(INFO) << DeviceName() << "[50] get new rgb img, but width:" << decoded_width
                          << " outheight:" << decoded_height << " not same as device_rgb_width:" << known_width
                          << " device_rgb_height:" << known_height;
            }
            return false;
        }
        const size_t needed = size_t(decoded_width) * size_t(decoded_height) * 3;
        std::shared_ptr<unsigned char> target;
        {
            // Decoded in place, into a new buffer while a frame callback
            // still holds the picture last decoded there; the check reads
            // the published images, under their lock.
            MutexLock lock(colour_mutex_);
            if (!colour_decoded_.data || colour_decoded_.bytes < needed) {
                LOG(INFO) << DeviceName() << " init decode rgb buff, m_rgbdecodebuf len: " << needed;
            }
            ReadyToWrite(colour_decoded_.data, colour_decoded_.bytes, needed, colour_buffer_.data,
                         processed_colour_.data);
            target = std::shared_ptr<unsigned char>(colour_decoded_.data, colour_decoded_.data.get());
        }
        int decoded_size = 0;
        if (tjpeg2rgb_1(data, static_cast<int>(size), target, colour_decoded_.bytes, decoded_width, decoded_height,
                        decoded_size) < 0) {
            if (ZQ_LOG_EVERY_N(50)) {
                LOG(ERROR) << DeviceName() << "[50] tjpeg2rgb_1 error";
            }
            return false;
        }
        source = colour_decoded_.data.get();
        width = decoded_width;
        height = decoded_height;
        bytes = static_cast<size_t>(decoded_size);
        image_channels = 3;
        element_type = 0;
    } else {
        const size_t sample_bytes = element_type == 2 ? 2 : 1;
        const size_t pixels = size_t(width) * size_t(height);
        if (pixels * sample_bytes > bytes) {
            ++partition_error_count_;
            LOG(INFO) << DeviceName() << " rgb size abnormal, rgbsize:" << size;
            return false;
        }
        if (pixels * sample_bytes * size_t(image_channels) > bytes) {
            image_channels = 1;  // the block never describes more than the part holds
        }
    }

    MutexLock lock(colour_mutex_);
    if (width != rgb_width_ || height != rgb_height_) {
        if (ZQ_LOG_EVERY_N(50)) {
            LOG(INFO) << DeviceName() << "[50] get new rgb img, but width:" << width << " outheight:" << height
                      << " not same as device_rgb_width:" << rgb_width_ << " device_rgb_height:" << rgb_height_;
        }
        if (preread) {
            ++partition_error_count_;
            return false;
        }
        rgb_width_ = width;
        rgb_height_ = height;
        colour_width_ = width;
        colour_height_ = height;
    }
    if (!jpeg && frame && frame_bytes >= bytes) {
        // The frame's buffer shared: the bytes stay where they arrived (or
        // were decoded), and the store refills no buffer while it is held.
        colour_buffer_.data = std::shared_ptr<uint8_t[]>(frame, const_cast<uint8_t*>(source));
        colour_buffer_.bytes = frame_bytes;
    } else if (jpeg) {
        // Decoded in place: the picture becomes the interface's colour
        // buffer, and the last one the buffer the next picture is decoded into.
        std::swap(colour_copied_, colour_decoded_);
        colour_buffer_.data = colour_copied_.data;
        colour_buffer_.bytes = colour_copied_.bytes;
    } else {
        if (!colour_copied_.data || colour_copied_.bytes < bytes) {
            LOG(INFO) << DeviceName() << " init rgb, m_rgbdecodelen: " << colour_copied_.bytes << " rgbsize:" << bytes;
        }
        // A reader holding the old picture keeps it; this one goes into a new buffer.
        ReadyToWrite(colour_copied_.data, colour_copied_.bytes, bytes, colour_buffer_.data, processed_colour_.data);
        std::memcpy(colour_copied_.data.get(), source, bytes);
        colour_buffer_.data = colour_copied_.data;
        colour_buffer_.bytes = colour_copied_.bytes;
    }
    colour_buffer_.width = width;
    colour_buffer_.height = height;
    colour_buffer_.channels = image_channels;
    colour_buffer_.element_type = element_type;
    return true;
}

bool InterfaceGige::partitionAlgor2(const uint8_t* data, int width, int height, uint32_t /*unused*/,
                                    uint16_t payload_type) {
    if (data == nullptr || width < 1 || height < 1) {
        if (ZQ_LOG_EVERY_N(2)) {
            LOG(ERROR) << DeviceName() << "algordata == nullptr || width <= 0 || height <= 0";
        }
        return false;
    }
    const size_t bytes = size_t(width) * size_t(height);
    const int32_t mode = algorithm_mode_.load();
    const bool algorithm_payload = payload_type >= 0x8002 && payload_type <= 0x8005;
    if ((payload_type == 0x8003 || payload_type == 0x8004) && (mode == 2 || mode == 3)) {
        algorithm_block_ = std::make_shared<std::vector<uint8_t>>(data, data + bytes);
        return true;
    }
    if ((payload_type == kPayloadAlgorithmMode1 && mode == 1) ||
        (payload_type == kPayloadAlgorithmMode4 && mode == 4)) {
        bool built = false;
        if (mode == 1) {
            auto record = BuildAvoidanceRecord(data, bytes);
            built = record != nullptr;
            if (built) {
                avoidance_ = std::move(record);
            }
        } else {
            auto record = BuildAvoidanceRecordN(data, bytes);
            built = record != nullptr;
            if (built) {
                avoidance_n_ = std::move(record);
            }
        }
        if (!built) {
            // The camera's counts announce more than the part holds.
            ++partition_error_count_;
            if (ZQ_LOG_EVERY_N(2)) {
                LOG(ERROR) << DeviceName() << " partitionAlgor2 error, counts beyond the part of " << bytes
                           << " bytes, payload:" << payload_type;
            }
        }
        return built;
    }
    ++partition_error_count_;
    if (algorithm_payload) {
        if (ZQ_LOG_EVERY_N(2)) {
            LOG(ERROR) << DeviceName() << " partitionAlgor2 error, m_algor_mode:" << mode
                       << " payload:" << payload_type;
        }
    } else if (ZQ_LOG_EVERY_N(2)) {
        LOG(ERROR) << DeviceName()
                   << " partitionAlgor2 E_IMAGE_TYPE_ALGOR error, not support this payload_type:" << payload_type;
    }
    return false;
}

// ---- the movers of a frame set ----------------------------------------------------

uint32_t InterfaceGige::Cached(int id, bool* ok) {
    unsigned int value = 0;
    DeviceGige* device = device_.get();
    bool read = false;
    if (device != nullptr) {
        read = DeviceGige::param_in_cache(id) ? KeptCached(*device, id, value) : device->get_one_param(id, value, true);
    }
    if (ok != nullptr) {
        *ok = read;
    }
    return read ? value : 0;
}

bool InterfaceGige::KeptCached(DeviceGige& device, int id, unsigned int& value) {
    MutexLock lock(kept_settings_mutex_);
    KeptSettings& kept = kept_settings_;
    // Loaded before any value is read: each one kept is at least as new as
    // this count, so the same count later means it still holds.
    const uint64_t writes = DeviceGige::params_writes();
    if (kept.device != &device || kept.writes != writes) {
        kept.device = &device;
        kept.writes = writes;
        kept.count = 0;
    }
    const auto end = kept.settings.begin() + static_cast<std::ptrdiff_t>(kept.count);
    const auto at = std::find_if(kept.settings.begin(), end, [id](const KeptSetting& s) { return s.id == id; });
    if (at != end) {
        value = at->value;
        return at->found;
    }
    const bool found = device.cached_param(id, value);
    if (kept.count < kept.settings.size()) {
        kept.settings[kept.count++] = KeptSetting{id, value, found};
    }
    return found;
}

// The depth (or amplitude) mover: the newest frame of its kind into its
// buffer, with its times and leader word in the frame record.
bool InterfaceGige::MoveTofFrame(bool depth) {
    std::atomic<bool>& latch = depth ? g_partition_depth_ok : g_partition_amp_ok;
    part_present_[depth ? ImageKind::kDepth : ImageKind::kAmplitude].store(false);
    bool read = false;
    if (Cached(depth ? ZQ_BOOL_ENABLE_3D_DEPTH_STREAM : ZQ_BOOL_ENABLE_3D_AMP_STREAM, &read) == 0 || !read) {
        latch.store(true);
        return read;
    }
    Data frame;
    if (!device_->get_img_data_ex(WireImageType(depth ? ImageKind::kDepth : ImageKind::kAmplitude), frame)) {
        MoverFailed(latch, depth ? "partitionDepth " + DeviceName() + " partion depth error"
                                 : "partitionAmp " + DeviceName() + " partion amp error");
        return false;
    }
    const bool ok = TakeTofPart(depth, frame.data, frame.data.get(), frame.buf_size, static_cast<int>(frame.width),
                                static_cast<int>(frame.height), frame.pixel_format);
    FrameDataInfo& block = depth ? frame_info_.depth_data : frame_info_.amp_data;
    block.sensor_timestamp = frame.sensor_time;
    block.recv_timestamp = frame.recv_time;
    (depth ? frame_ext_info_.depth_leader_word : frame_ext_info_.amp_leader_word) = frame.leader_word24;
    if (depth) {
        frame_info_.frame_state = frame.multi_machine_flag != 0 ? ZQ_E_FRAME_MULTI_MACHINE : ZQ_SUCCESS;
    }
    part_present_[depth ? ImageKind::kDepth : ImageKind::kAmplitude].store(ok);
    latch.store(true);
    return ok;
}

bool InterfaceGige::partitionDepth() { return MoveTofFrame(true); }

bool InterfaceGige::partitionAmp() { return MoveTofFrame(false); }

bool InterfaceGige::partitionRgb() {
    part_present_[ImageKind::kColour].store(false);
    bool read = false;
    if (Cached(ZQ_BOOL_ENABLE_2D_STREAM, &read) == 0 || !read) {
        g_partition_rgb_ok.store(true);
        return read;
    }
    // Held here while it is taken: a fetch on another thread may hand out
    // a newer record meanwhile, never change or free this one.  Its buffer
    // (the store's, or the decoded picture's) is never written again while
    // held, so the part may share it.
    std::shared_ptr<const H264Data> frame;
    if (!device_->get_rgb_data(&frame, false) || !frame) {
        MoverFailed(g_partition_rgb_ok, "partitionRgb " + DeviceName() + "partion rgb error");
        return false;
    }
    int32_t element_type = colour_element_type_.load();
    if (IsUncompressedPayload(frame->payload_type)) {
        element_type = static_cast<uint32_t>(frame->pixel_format) == kPixelFormatMono8 ? 0 : 2;
        colour_element_type_.store(element_type);
    }
    const bool ok = TakeColourPart(frame->data, frame->size, frame->data.get(), static_cast<int>(frame->width),
                                   static_cast<int>(frame->height), frame->size, frame->payload_type, element_type);
    frame_info_.rgb_data.sensor_timestamp = frame->sensor_time;
    frame_info_.rgb_data.recv_timestamp = frame->recv_time;
    frame_ext_info_.rgb_leader_word = frame->leader_word24;
    part_present_[ImageKind::kColour].store(ok);
    g_partition_rgb_ok.store(true);
    return ok;
}

bool InterfaceGige::partitionAlgorEx() {
    if (TypeTraits().algorithm_beside_stream) {
        return true;
    }
    part_present_[ImageKind::kAlgorithm].store(false);
    bool read = false;
    const uint32_t mode = Cached(ZQ_INT_ALGORITHM_MODE, &read);
    if (read) {
        algorithm_mode_.store(static_cast<int32_t>(mode));
    }
    if (!read || mode == 0) {
        g_partition_algor_ok.store(true);
        return read;
    }
    const std::string failure = "partitionAlgorEx " + DeviceName() + " partion app error";
    Data frame;
    if (!device_->get_img_data_ex(WireImageType(ImageKind::kAlgorithm), frame)) {
        MoverFailed(g_partition_algor_ok, failure);
        return false;
    }
    const bool ok = partitionAlgor2(frame.data.get(), static_cast<int>(frame.width), static_cast<int>(frame.height),
                                    frame.pixel_format, frame.payload_type);
    frame_info_.app_data.sensor_timestamp = frame.sensor_time;
    frame_info_.app_data.recv_timestamp = frame.recv_time;
    frame_ext_info_.app_leader_word = frame.leader_word24;
    part_present_[ImageKind::kAlgorithm].store(ok);
    if (ok) {
        g_partition_algor_ok.store(true);
        return true;
    }
    MoverFailed(g_partition_algor_ok, failure);
    return false;
}

bool InterfaceGige::partitionData() {
    MutexLock lock(delivery_mutex_);
    return TakeFrameSet();
}

bool InterfaceGige::TakeFrameSet(bool* nothing_taken) {
    if (!device_) {
        return false;
    }
    const bool depth = partitionDepth();
    const bool amplitude = partitionAmp();
    const bool colour = partitionRgb();
    const bool algorithm = partitionAlgorEx();
    if (nothing_taken != nullptr) {
        bool any = false;
        for (const ImageKind kind :
             {ImageKind::kDepth, ImageKind::kAmplitude, ImageKind::kColour, ImageKind::kAlgorithm}) {
            any = any || part_present_[kind].load();
        }
        *nothing_taken = !any && !(depth && amplitude && colour && algorithm);
    }
    return depth || amplitude || colour || algorithm;
}

void InterfaceGige::ResetFrameBuffers() {
    MutexLock lock(delivery_mutex_);
    SetFrameCallback(nullptr, nullptr);
    frame_info_ = FrameInfo{};
    frame_ext_info_ = FrameExtInfo{};
    dtof_data_info_ = FrameDataInfo{};
    dtof_frame_.reset();
    {
        MutexLock lock(depth_amp_mutex_);
        depth_buffer_ = Image16{};
        amp_buffer_ = Image16{};
        depth_unpacked_ = Image16{};
        amp_unpacked_ = Image16{};
        processed_depth_ = Image16{};
        ++processed_depth_number_;
        processed_amp_ = Image16{};
        depth_result_ = Image16{};
        amp_result_ = Image16{};
        tof_width_ = 0;
        tof_height_ = 0;
    }
    {
        MutexLock lock(colour_mutex_);
        colour_buffer_ = ColourImage{};
        colour_copied_ = ColourImage{};
        processed_colour_ = ColourImage{};
        colour_result_ = ColourImage{};
        rgb_width_ = 0;
        rgb_height_ = 0;
        raw_record_ = Data{};
        dtof_record_ = Data{};
    }
    colour_decoded_ = ColourImage{};
    algorithm_block_.reset();
    avoidance_.reset();
    avoidance_n_.reset();
    preread_raw_width_.store(0);
    preread_raw_height_.store(0);
    preread_dtof_width_.store(0);
    preread_dtof_height_.store(0);
}

}  // namespace FQAPI
