// Reads of the GigE interface's current images: the published depth,
// amplitude and colour images as the last delivery left them, and the
// device layer's newest raw and dToF frames, checked against the sizes the
// camera reported in advance.  The point cloud is made in
// interface_gige_xyz.cpp.
#include <algorithm>
#include <atomic>
#include <string>

#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

constexpr int kDepthImage = WireImageType(ImageKind::kDepth);
constexpr int kAmpImage = WireImageType(ImageKind::kAmplitude);
constexpr int kRawImage = WireImageType(ImageKind::kRaw);
constexpr int kColourImage = WireImageType(ImageKind::kColour);
constexpr int kDtofImage = WireImageType(ImageKind::kDtof);

// Process-wide, one per read: a failure with a message is logged only while
// its flag is set; every successful read sets it again.
std::atomic<bool> g_get_img_data_ok{true};
std::atomic<bool> g_get_img_short_data_ok{true};

// Width x height samples of `per_pixel` each fit in `held`.
bool Fits(int32_t width, int32_t height, size_t per_pixel, size_t held) {
    return width >= 0 && height >= 0 && size_t(width) * size_t(height) * per_pixel <= held;
}

}  // namespace

void InterfaceGige::ImageReadFailure(std::atomic<bool>& ok, const char* op, const std::string& message) {
    const std::string text = std::string(op) + " " + DeviceName() + message;
    SetLastError(text);
    if (ok.exchange(false)) {
        LOG(ERROR) << text;
    }
}

bool InterfaceGige::ReadsAllowed(std::atomic<bool>& ok, const char* op) {
    if (!device_) {
        ImageReadFailure(ok, op, " device is NULL");
        return false;
    }
    if (!frame_fetched_.load()) {
        ImageReadFailure(ok, op, " call ZQ_CMD_GET_NEW_FRAME before this function");
        return false;
    }
    return true;
}

bool InterfaceGige::TakeNewestFrame(int image_type, Data& kept, unsigned char*& data, int& width, int& height) {
    Data newest;
    if (!device_->get_img_data_ex(image_type, newest) || !newest.data) {
        return false;
    }
    // Kept until the next read of the kind, so the frame's buffer outlives a
    // resize of the device layer's ring meanwhile.
    kept = std::move(newest);
    data = kept.data.get();
    width = static_cast<int>(kept.width);
    height = static_cast<int>(kept.height);
    return true;
}

bool InterfaceGige::HasPrereadSize(bool raw, int width, int height) const {
    return static_cast<uint32_t>(width) == (raw ? preread_raw_width_ : preread_dtof_width_).load() &&
           static_cast<uint32_t>(height) == (raw ? preread_raw_height_ : preread_dtof_height_).load();
}

void InterfaceGige::LogSizeMismatch(bool raw, int width, int height) const {
    const char* kind = raw ? "raw" : "dtof";
    LOG(ERROR) << DeviceName() << " " << kind
               << " image error, preget width or height not same as the width or height in real stream.  "
                  "m_image_size."
               << kind << "_width:" << (raw ? preread_raw_width_ : preread_dtof_width_).load()
               << " real width:" << width << " m_image_size." << kind
               << "_height:" << (raw ? preread_raw_height_ : preread_dtof_height_).load() << " real height:" << height;
}

unsigned char* InterfaceGige::PublishedColour(int& width, int& height) {
    MutexLock lock(colour_mutex_);
    const size_t channels = static_cast<size_t>(std::max(processed_colour_.channels, 1));
    width = processed_colour_.width;
    height = processed_colour_.height;
    return Fits(width, height, channels, processed_colour_.bytes) ? processed_colour_.data.get() : nullptr;
}

bool InterfaceGige::GetImgData(unsigned char** data, int& width, int& height, int image_type) {
    if (data == nullptr || !ReadsAllowed(g_get_img_data_ok, "GetImgData")) {
        return false;
    }
    if (image_type == kRawImage || image_type == kDtofImage) {
        const bool raw = image_type == kRawImage;
        bool taken = false;
        {
            MutexLock lock(colour_mutex_);
            taken = TakeNewestFrame(image_type, raw ? raw_record_ : dtof_record_, *data, width, height);
        }
        if (!taken) {
            ImageReadFailure(g_get_img_data_ok, "GetImgData",
                             raw ? "  get raw image failed" : "  get dtof image failed");
            return false;
        }
        if (HasPrereadSize(raw, width, height)) {
            g_get_img_data_ok.store(true);
            return true;
        }
        // The raw line while the read's flag is set; the dToF line at its
        // first two and every 200th occurrence, whatever the flag.
        if (raw ? g_get_img_data_ok.load() : ZQ_LOG_FIRST_N_AND_EVERY(2, 200)) {
            LogSizeMismatch(raw, width, height);
        }
        return false;
    }
    if (image_type == kColourImage) {
        *data = PublishedColour(width, height);
        g_get_img_data_ok.store(true);
        return true;
    }
    unsigned short* samples = nullptr;
    if (!GetImgShortData(&samples, width, height, image_type)) {
        return false;
    }
    *data = reinterpret_cast<unsigned char*>(samples);
    g_get_img_data_ok.store(true);
    return true;
}

bool InterfaceGige::GetImgShortData(unsigned short** data, int& width, int& height, int image_type) {
    if (data == nullptr || !ReadsAllowed(g_get_img_short_data_ok, "GetImgShortData")) {
        return false;
    }
    switch (image_type) {
        case kDepthImage:
        case kAmpImage: {
            MutexLock lock(depth_amp_mutex_);
            // The published image (what the frame record shows) with its own
            // size; the pointer only when the data holds that size.
            const Image16& image = image_type == kDepthImage ? processed_depth_ : processed_amp_;
            width = image.width;
            height = image.height;
            const size_t channels = static_cast<size_t>(std::max(image.channels, 1));
            *data = Fits(width, height, channels, image.samples) ? image.data.get() : nullptr;
            g_get_img_short_data_ok.store(true);
            return true;
        }
        case kColourImage:
            *data = reinterpret_cast<unsigned short*>(PublishedColour(width, height));
            g_get_img_short_data_ok.store(true);
            return true;
        case kRawImage: {
            unsigned char* frame = nullptr;
            bool taken = false;
            {
                MutexLock lock(colour_mutex_);
                taken = TakeNewestFrame(kRawImage, raw_record_, frame, width, height);
            }
            if (!taken) {
                ImageReadFailure(g_get_img_short_data_ok, "GetImgShortData",
                                 "  get_img_data failed, imgtype:" + std::to_string(image_type));
                return false;
            }
            *data = reinterpret_cast<unsigned short*>(frame);
            if (HasPrereadSize(true, width, height)) {
                g_get_img_short_data_ok.store(true);
                return true;
            }
            if (g_get_img_short_data_ok.load()) {
                LogSizeMismatch(true, width, height);
            }
            return false;
        }
        default:
            if (g_get_img_short_data_ok.load()) {
                LOG(ERROR) << DeviceName() << " not support this imgtype:" << image_type;
            }
            return false;
    }
}

void* InterfaceGige::AvoidanceOutput() {
    MutexLock lock(delivery_mutex_);
    return avoidance_ ? &avoidance_->record : nullptr;
}

void* InterfaceGige::AvoidanceOutputN() {
    MutexLock lock(delivery_mutex_);
    return avoidance_n_ ? &avoidance_n_->record : nullptr;
}

void* InterfaceGige::AlgorithmBuffer() {
    MutexLock lock(delivery_mutex_);
    return algorithm_block_ ? algorithm_block_->data() : nullptr;
}

}  // namespace FQAPI
