// The pointer features of the second family: every image is fetched over the
// command channel on request, each part at most once per new frame; the
// calibration records; the frame record that the data thread hands to the
// frame callback.
#include <cstring>
#include <memory>
#include <new>

#include "api/common/callback_scope.h"
#include "api/common/common_net.h"
#include "api/common/logging.h"
#include "api/decode/jpeg_turbo.h"
#include "api/tovrik/interface_tovrik.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

namespace {

// For these ids GetPtrValue() takes *value as input too: it is the caller's buffer, so it must not
// be cleared on entry.
bool IsImageInfo(int id) {
    return id == ZQ_PTR_DEPTH_IMAGE_INFO || id == ZQ_PTR_AMP_IMAGE_INFO || id == ZQ_PTR_RGB_IMAGE_INFO;
}

constexpr int kExtrinsicsId = 6007;  // has no name of its own

}  // namespace

// A second registration replaces the first. Function and user pointer change under one lock, so
// FrameCallback() cannot return one of them with the other's predecessor.
bool InterfaceTovrik::RegistCallback(ZqFrameCallback callback, void* user) {
    MutexLock lock(frame_cb_mutex_);
    frame_cb_ = callback;
    frame_cb_user_ = user;
    return true;
}

void InterfaceTovrik::UnRegistCallback() {
    MutexLock lock(frame_cb_mutex_);
    frame_cb_ = nullptr;
    frame_cb_user_ = nullptr;
}

// Hands out a copy, so the callback can be run without holding the lock. A pair taken just before
// UnRegistCallback() is still in its holder's hands afterwards.
std::pair<ZqFrameCallback, void*> InterfaceTovrik::FrameCallback() {
    MutexLock lock(frame_cb_mutex_);
    return {frame_cb_, frame_cb_user_};
}

// Gives 0 for an id without a record. The caller must hold the API lock, as the table is searched
// without taking one.
int64_t InterfaceTovrik::CapabilityMax(int id) {
    const auto found = int_capability_.find(id);
    return found == int_capability_.end() ? 0 : found->second.max_value;
}

// Callers pass 0 bytes when a side or channel count is unusable, so that case is refused here
// along with an image too large. An image that fills the buffer exactly still fits.
ZQ_STATE InterfaceTovrik::ImageFits(const char* name, uint64_t bytes, size_t capacity) {
    if (bytes == 0 || bytes > capacity) {
        LOG(ERROR) << DeviceName() << " " << name << " size " << bytes << " does not fit its buffer of " << capacity
                   << ", value is illegal";
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    return ZQ_SUCCESS;
}

// The same four steps as ReadSteps(), but the id goes out without the read offset. The caller
// holds the command lock and has checked that the destination takes this many bytes.
ZQ_STATE InterfaceTovrik::DataFetch(int id, char* destination, uint64_t bytes) {
    ZQ_STATE result = SendCmd(id);
    if (result == ZQ_SUCCESS) {
        result = RevCmd();
    }
    if (result == ZQ_SUCCESS) {
        result = SendCmd(kTovrikNull);
    }
    if (result == ZQ_SUCCESS) {
        result = RevData(destination, static_cast<long>(bytes), kDataLimitMs);
    }
    return result;
}

// The count may be at most kTovrikExtrinsicsCount, the size of both local arrays, and the caller
// holds the command lock.
ZQ_STATE InterfaceTovrik::CalibrationFetch(int id, float* out, size_t count) {
    char doubles[8 * kTovrikExtrinsicsCount] = {};
    // The camera answers the id at once with the doubles, no status first.
    ZQ_STATE result = SendCmd(id);
    if (result == ZQ_SUCCESS) {
        result = RevData(doubles, static_cast<long>(8 * count), kDataLimitMs);
    }
    if (result == ZQ_SUCCESS) {
        // Written only when they changed: a record handed out earlier may be
        // being read on another thread, and stays as it is meanwhile.
        float values[kTovrikExtrinsicsCount] = {};
        DecodeTovrikDoubles(doubles, count, values);
        // Compared as bytes, so a NaN with the same bits counts as unchanged.
        if (std::memcmp(values, out, count * sizeof(float)) != 0) {
            std::memcpy(out, values, count * sizeof(float));
        }
    }
    return result;
}

// Sorts the ids into those that nest further fetches and those with one exchange of their own,
// which share the checks at the start and the hand-out at the end. The order matters: the
// delivering callback is served before any lock, the frame record even when admission failed, and
// an unknown id is refused before the admission result counts.
ZQ_STATE InterfaceTovrik::GetPtrValue(int id, void** value) {
    if (value == nullptr) {
        return ZQ_E_INPUT_ILLEGAL;
    }
    // From inside this device's frame callback: the record it is handed, as
    // it is (fetching again would clear the parts it holds).
    if (id == ZQ_PTR_FRAME_DATA) {
        if (void* delivering = CallbackScope::FrameOf(this)) {
            *value = delivering;
            // No lock has been taken yet, so the callback gets its record without waiting for a
            // fetch on another thread.
            return static_cast<ZQ_STATE>(static_cast<FrameInfo*>(delivering)->frame_state);
        }
    }
    const FeatureName feature(id);
    const char* name = feature.text();
    LOG(WARNING) << DeviceName() << "Get " << name;
    const bool info_id = IsImageInfo(id);
    // Callers rely on this null: it is what they find after a failure, and also when a part was
    // already fetched for this frame.
    if (!info_id) {
        *value = nullptr;
    }
    // Taken before the API lock, so the logged time includes the wait for it.
    const Clock::time_point start = Clock::now();
    TovrikApiLock api(api_mutex_);

    // The record, XYZ and colour run nested fetches, which are admitted on
    // their own; every other id keeps the command lock for its exchange.
    std::unique_lock<std::mutex> lease;
    const bool nests = id == ZQ_PTR_FRAME_DATA || id == ZQ_PTR_XYZ_DATA || id == ZQ_PTR_2D_IMAGE_DATA;
    // A std::mutex cannot be taken twice by one thread, so keeping a lease here would block the
    // nested calls; check() admits them without one.
    const ZQ_STATE admitted = nests ? check(id, true) : Admit(id, lease);
    if (id == ZQ_PTR_FRAME_DATA) {
        // Goes on even when admission failed, because the record has to carry that result in its
        // frame_state.
        return FrameRecord(value, admitted);
    }
    const bool known = id == ZQ_PTR_2D_IMAGE_DATA || id == ZQ_PTR_3D_AMP_DATA || id == ZQ_PTR_3D_DEPTH_DATA ||
                       id == ZQ_PTR_XYZ_DATA || id == ZQ_PTR_2D_INTRIC_PARAM || id == ZQ_PTR_3D_INTRIC_PARAM ||
                       id == kExtrinsicsId || id == ZQ_PTR_RAW_DATA || info_id;
    if (!known) {
        // An unknown id may have been admitted with the lock; it is given back before the warning
        // is written.
        if (lease.owns_lock()) {
            lease.unlock();
        }
        LOG(WARNING) << name;
        return ZQ_E_NOT_SUPPORT;
    }
    // A closed or reconnecting camera gets nothing on its socket.
    if (admitted != ZQ_SUCCESS) {
        return admitted;
    }
    if (id == ZQ_PTR_2D_IMAGE_DATA) {
        // GetColor() admits itself and takes the API lock a second time on this thread.
        return GetColor(reinterpret_cast<unsigned char**>(value), true);
    }
    if (id == ZQ_PTR_XYZ_DATA) {
        return GetXYZ(reinterpret_cast<float**>(value));
    }

    void* destination = nullptr;
    ZQ_STATE result = ZQ_SUCCESS;
    // Each case leaves a destination and a result for the common end below. A case that returns
    // early does so before any traffic, and the lease is then released by its destructor.
    switch (id) {
        case ZQ_PTR_2D_INTRIC_PARAM:
        case ZQ_PTR_3D_INTRIC_PARAM:
        case kExtrinsicsId: {
            float* out = id == ZQ_PTR_2D_INTRIC_PARAM   ? intrinsics_2d_.data()
                         : id == ZQ_PTR_3D_INTRIC_PARAM ? intrinsics_3d_.data()
                                                        : extrinsics_.data();
            // The pointer leads to the interface's own array, not to a copy, so a later fetch with
            // other numbers shows through it.
            result = CalibrationFetch(id, out, id == kExtrinsicsId ? kTovrikExtrinsicsCount : kTovrikIntrinsicsCount);
            destination = out;
            break;
        }
        case ZQ_PTR_3D_AMP_DATA:
        case ZQ_PTR_3D_DEPTH_DATA: {
            const bool depth = id == ZQ_PTR_3D_DEPTH_DATA;
            // A part already fetched for this frame: nothing, and no traffic.
            if (FetchedInThisFrame(depth ? kDepthPart : kAmpPart)) {
                // Success with *value still null: a caller has to look at the pointer as well as
                // at the code.
                return ZQ_SUCCESS;
            }
            // The byte count asked of the camera follows from these copies, so they have to match
            // its present settings; that is why features that change the sizes read them back.
            const int64_t width = copies_.width;
            const int64_t height = copies_.height;
            const bool sides = TovrikSideUsable(width, CapabilityMax(ZQ_INT_3D_IMAGE_WIDTH)) &&
                               TovrikSideUsable(height, CapabilityMax(ZQ_INT_3D_IMAGE_HEIGHT));
            // The depth image does not use the amplitude's channel count, so an unusable count
            // stops only the amplitude.
            const bool channels = depth || TovrikChannelsUsable(copies_.amp_channels);
            const uint64_t bytes =
                sides && channels ? TovrikImageBytes(width, height, depth ? 4 : copies_.amp_channels) : 0;
            // The depth buffer counts floats and the amplitude buffer bytes; both become bytes
            // here, to compare with an image of 4 bytes per depth pixel or one per amplitude
            // channel.
            const size_t capacity = depth ? images_->depth.size() * sizeof(float) : images_->amp.size();
            result = ImageFits(name, bytes, capacity);
            if (depth) {
                depth_result_ = result;  // the cloud of this frame is made only of a depth that came
            }
            if (result != ZQ_SUCCESS) {
                return result;
            }
            destination = depth ? static_cast<void*>(images_->depth.data()) : static_cast<void*>(images_->amp.data());
            if (depth) {
                // Cleared before the fetch, so the old cloud does not count as made even when the
                // new depth fails to arrive.
                images_->cloud_made = false;
            }
            result = DataFetch(id, static_cast<char*>(destination), bytes);
            if (depth) {
                // Replaces the result of the size check by that of the transfer, so either failure
                // is remembered for the cloud.
                depth_result_ = result;
            }
            break;
        }
        // Not limited to once per frame: each call that passes the checks fetches the raw image
        // again into the same buffer.
        case ZQ_PTR_RAW_DATA: {
            const int64_t width = copies_.raw_width;
            const int64_t height = copies_.raw_height;
            const bool sides = TovrikSideUsable(width, CapabilityMax(ZQ_INT_RAW_WIDTH)) &&
                               TovrikSideUsable(height, CapabilityMax(ZQ_INT_RAW_HEIGHT));
            const uint64_t bytes = sides ? TovrikImageBytes(width, height, 1) : 0;
            result = ImageFits(name, bytes, images_->raw.size());
            if (result != ZQ_SUCCESS) {
                return result;
            }
            destination = images_->raw.data();
            result = DataFetch(id, static_cast<char*>(destination), bytes);
            break;
        }
        default:  // the image information, into the caller's 48 bytes
            // The buffer must hold kTovrikImageInfoSize bytes. Its length is not passed in, so a
            // null pointer is all that can be refused here.
            if (*value == nullptr) {
                LOG(ERROR) << DeviceName() << "Get " << name << ": no buffer";
                return ZQ_E_INPUT_ILLEGAL;
            }
            result = DataFetch(id, static_cast<char*>(*value), kTovrikImageInfoSize);
            destination = *value;
            break;
    }
    // For every id but the image information *value is still null here, so no half-filled buffer
    // is handed out.
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    lease.unlock();
    // A pointer into the image buffers: a resize keeps them until the next
    // frame (the calibration and the caller's own buffer are not in them).
    if (id == ZQ_PTR_3D_AMP_DATA || id == ZQ_PTR_3D_DEPTH_DATA || id == ZQ_PTR_RAW_DATA) {
        // Set only after a successful fetch, since a failed one gives the caller no pointer to
        // protect.
        images_->handed_out = true;
    }
    *value = destination;
    LOG(WARNING) << DeviceName() << "Get " << name << " " << GetElapsedMs(start) << "ms";
    return ZQ_SUCCESS;
}

// Fills the interface's one frame record; the caller holds the API lock. The address is handed out
// even on failure, so that frame_state can be read, and the next call overwrites the same record.
ZQ_STATE InterfaceTovrik::FrameRecord(void** value, ZQ_STATE admitted) {
    *value = &frame_info_;
    frame_info_.ext_info = nullptr;
    frame_info_.handle = record_.handle;
    FrameDataInfo* blocks[] = {&frame_info_.depth_data, &frame_info_.amp_data, &frame_info_.rgb_data};
    // Without admission or a new frame there is nothing to fetch. The data pointers are cleared so
    // that no earlier image passes for a present one; the other fields keep their old contents.
    if (admitted != ZQ_SUCCESS || !frame_ready_.load()) {
        for (FrameDataInfo* block : blocks) {
            block->frame_data = nullptr;
        }
        if (admitted != ZQ_SUCCESS) {
            frame_info_.frame_state = admitted;
            return admitted;
        }
        frame_info_.frame_state = ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        LOG(ERROR) << DeviceName() << "make sure ZQ_CMD_GET_NEW_FRAME success";
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    // Stands until the first part arrives. One part is enough for success: with depth lost and
    // colour received the state is ZQ_SUCCESS and the depth block's frame_data is null.
    frame_info_.frame_state = ZQ_E_FRAME_LOSS;
    // The entry for the depth information decides for all three parts.
    const bool with_info = bool_cmd_support_.count(ZQ_PTR_DEPTH_IMAGE_INFO) != 0;
    struct Row {
        FrameDataInfo* block;
        int32_t type;
        int64_t width, height, channels;
        FramePart part;
        int id, stream, info;
        // A pointer to member, so one loop can write each part's word to its own field.
        int32_t FrameExtInfo::*word;
    };
    // The parts are fetched in this order. Sizes are taken from the local copies once, before the
    // first fetch.
    const Row rows[] = {
        {blocks[0], 5, copies_.width, copies_.height, 1, kDepthPart, ZQ_PTR_3D_DEPTH_DATA,
         ZQ_BOOL_ENABLE_3D_DEPTH_STREAM, ZQ_PTR_DEPTH_IMAGE_INFO, &FrameExtInfo::depth_leader_word},
        {blocks[1], 0, copies_.width, copies_.height, copies_.amp_channels, kAmpPart, ZQ_PTR_3D_AMP_DATA,
         ZQ_BOOL_ENABLE_3D_AMP_STREAM, ZQ_PTR_AMP_IMAGE_INFO, &FrameExtInfo::amp_leader_word},
        {blocks[2], 0, copies_.rgb_width, copies_.rgb_height, copies_.rgb_channels, kRgbPart, ZQ_PTR_2D_IMAGE_DATA,
         ZQ_BOOL_ENABLE_2D_STREAM, ZQ_PTR_RGB_IMAGE_INFO, &FrameExtInfo::rgb_leader_word},
    };
    for (const Row& row : rows) {
        FrameDataInfo& block = *row.block;
        // Cleared before the tests below, so a part that is switched off, already fetched or lost
        // shows as null, with its sizes filled in all the same.
        block.frame_data = nullptr;
        block.frame_data_type = row.type;
        block.frame_width = static_cast<int32_t>(row.width);
        block.frame_height = static_cast<int32_t>(row.height);
        block.frame_channel = static_cast<int32_t>(row.channels);
        const auto stream = bool_cache_.find(row.stream);
        // Taken from the cache without asking the camera; a switch that has no entry there counts
        // as off.
        const bool on = stream != bool_cache_.end() && stream->second != 0;
        // The flag is only looked at here; the nested fetch sets it. A part the user fetched
        // before asking for the record is left out of it.
        if (!on || fetched_[row.part].load()) {
            continue;
        }
        void* data = nullptr;
        if (GetPtrValue(row.id, &data) != ZQ_SUCCESS) {
            continue;
        }
        block.frame_data = data;
        // The time the part had arrived, on the host's clock. It also serves as the sensor time
        // unless the image information brings a better one.
        block.recv_timestamp = static_cast<uint64_t>(get_time_us());
        block.sensor_timestamp = block.recv_timestamp;
        if (with_info) {
            char info[kTovrikImageInfoSize] = {};
            // GetPtrValue() reads this pointer as the target buffer and writes the same address
            // back.
            void* into = info;
            if (GetPtrValue(row.info, &into) == ZQ_SUCCESS) {
                const TovrikImageInfo fields = ReadTovrikImageInfo(info);
                frame_ext_info_.*row.word = fields.word;
                // Attached only once some part's information has come; until then it stays the
                // null set at the start.
                frame_info_.ext_info = &frame_ext_info_;
                block.sensor_timestamp = TovrikSensorTimeUs(fields);
            } else {
                frame_ext_info_.*row.word = 0;  // not an earlier frame's word beside the others of this one
            }
        }
        // Missing image information does not spoil the part: its data has arrived and counts.
        frame_info_.frame_state = ZQ_SUCCESS;
    }
    return static_cast<ZQ_STATE>(frame_info_.frame_state);
}

// Tells whether the part was already asked for in the current frame, and marks it as asked for. At
// serial 7 the first call gives false and the second true; at serial 8 the flag may still be set,
// but 7 differs from 8 and the answer is false again. The mark is set before the fetch, so a
// failed fetch is not repeated for the same frame.
bool InterfaceTovrik::FetchedInThisFrame(FramePart part) {
    const bool this_frame = fetched_[part].exchange(true) && part_frame_[part] == frame_serial_;
    part_frame_[part] = frame_serial_;
    return this_frame;
}

// Colour comes as a JPEG of varying length: the length is fetched and checked first, then the
// JPEG, which is decoded into the colour buffer. The unnamed flag has no effect.
ZQ_STATE InterfaceTovrik::GetColor(unsigned char** value, bool) {
    const Clock::time_point start = Clock::now();
    TovrikApiLock api(api_mutex_);
    if (FetchedInThisFrame(kRgbPart)) {
        // *value is left as the caller set it; GetPtrValue() has put a null there.
        return ZQ_SUCCESS;
    }
    std::unique_lock<std::mutex> lease;
    ZQ_STATE result = Admit(ZQ_PTR_2D_IMAGE_DATA, lease);
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    const int64_t width = copies_.rgb_width;
    const int64_t height = copies_.rgb_height;
    // The decoder gives three bytes per pixel; the buffer is checked before
    // the camera is asked.
    const bool sides = TovrikSideUsable(width, CapabilityMax(ZQ_INT_2D_IMAGE_WIDTH)) &&
                       TovrikSideUsable(height, CapabilityMax(ZQ_INT_2D_IMAGE_HEIGHT));
    // A channel count other than 3 gives 0 bytes, which ImageFits() refuses like an unusable side.
    const uint64_t bytes = sides && copies_.rgb_channels == 3 ? TovrikImageBytes(width, height, 3) : 0;
    result = ImageFits("ZQ_PTR_2D_IMAGE_DATA", bytes, images_->rgb.size());
    if (result != ZQ_SUCCESS) {
        return result;
    }
    char length_bytes[kTovrikNumberSize] = {};
    result = SendCmd(ZQ_PTR_2D_IMAGE_DATA);
    if (result == ZQ_SUCCESS) {
        // The length follows the id at once, with no status before it, unlike in DataFetch().
        result = RevData(length_bytes, sizeof(length_bytes), kDataLimitMs);
    }
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    const int32_t length = DecodeTovrikInt(length_bytes);
    // The JPEG waits for the NULL: a refused length leaves nothing unread.
    if (length < 1 || static_cast<uint64_t>(length) > TovrikJpegLimit(width, height)) {
        LOG(ERROR) << DeviceName() << " recv ZQ_PTR_2D_IMAGE_DATA size success, but value is illegal";
        // Returned without the failure pause, as the connection is still in step.
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    if (images_->jpeg.size() < static_cast<size_t>(length)) {
        // The buffer only grows here, so later and smaller images reuse it; the length, not the
        // buffer's size, says how much of it is valid.
        images_->jpeg.resize(static_cast<size_t>(length));
    }
    result = SendCmd(kTovrikNull);
    if (result == ZQ_SUCCESS) {
        result = RevData(reinterpret_cast<char*>(images_->jpeg.data()), length, kDataLimitMs);
    }
    if (result != ZQ_SUCCESS) {
        return ExchangeFailed(result, lease);
    }
    // The network part is over, so the heartbeat may use the channel while the image is decoded.
    // The API lock stays and keeps the buffers from other callers.
    lease.unlock();
    int jpeg_width = 0;
    int jpeg_height = 0;
    // The header is read on its own first, so that an image of the wrong size is found before a
    // pixel is written.
    if (tjpeg_read_size(images_->jpeg.data(), length, jpeg_width, jpeg_height) != 0) {
        LOG(ERROR) << DeviceName() << " tjpeg2rgb_1 error";
        return ZQ_E_IMAGE_PARTITION_ERROR;
    }
    // The buffer was checked for the expected size only: with 1920 x 1080 expected, a JPEG of 1280
    // x 720 is refused, although it would fit.
    if (jpeg_width != width || jpeg_height != height) {
        LOG(ERROR) << DeviceName() << " partition jpeg success, but tmp_rgb_width:" << jpeg_width
                   << " tmp_rgb_height:" << jpeg_height << "  not same as rgb_width:" << width
                   << " rgb_height:" << height;
        return ZQ_E_IMAGE_SIZE_ERROR;
    }
    // Decoded straight into the colour buffer, whose size was checked above.
    std::shared_ptr<unsigned char> target(images_->rgb.data(), [](unsigned char*) {});
    // The deleter above does nothing because the memory belongs to images_; the shared pointer is
    // there just to suit the decoder's parameter.
    int size = 0;
    if (tjpeg2rgb_1(images_->jpeg.data(), length, target, images_->rgb.size(), jpeg_width, jpeg_height, size) != 0) {
        LOG(ERROR) << DeviceName() << " tjpeg2rgb_1 error";
        return ZQ_E_IMAGE_PARTITION_ERROR;
    }
    // From here the caller holds a pointer into the buffer, so a resize has to keep it until the
    // next frame.
    images_->handed_out = true;
    *value = images_->rgb.data();
    LOG(WARNING) << DeviceName() << "Get rgb " << GetElapsedMs(start) << "ms";
    return ZQ_SUCCESS;
}

}  // namespace FQAPI
