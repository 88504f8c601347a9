// The GigE interface's frame delivery: the per-part callback of the device
// layer (synchronised frames off), the fetch of a matched frame set, the
// frame record the application reads, and the frame thread that fetches
// and calls back per frame set (synchronised frames on).
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "api/common/callback_scope.h"
#include "api/common/log_rate.h"
#include "api/common/logging.h"
#include "api/common/thread_util.h"
#include "api/gige/interface_gige.h"
#include "api/manager/device_types.h"

namespace FQAPI {

namespace {

constexpr uint32_t kAvoidIoResultReg = 0x1000701C;  // AVOID_IO_RESULT_REG
constexpr int kFrameThreadTimeoutMs = 100;
constexpr auto kFrameThreadIdle = std::chrono::milliseconds(100);
constexpr auto kFrameThreadIdleNoStream = std::chrono::milliseconds(1000);
constexpr auto kReconnectPause = std::chrono::milliseconds(100);

// Process-wide: one log line per run of failed fetches.
std::atomic<bool> g_get_new_frame_ok{true};
std::atomic<bool> g_reconnecting_logged{false};

// Where a part of each kind goes in the frame record: its block and the
// extension's leader word (the dToF block, in the extension, has no word;
// raw has neither).
struct PartPlace {
    FrameDataInfo* block = nullptr;
    int32_t* leader_word = nullptr;
};

PartPlace PlaceOf(ImageKind kind, FrameInfo& frame, FrameExtInfo& ext, FrameDataInfo& dtof) {
    switch (kind) {
        case ImageKind::kDepth:
            return {&frame.depth_data, &ext.depth_leader_word};
        case ImageKind::kAmplitude:
            return {&frame.amp_data, &ext.amp_leader_word};
        case ImageKind::kColour:
            return {&frame.rgb_data, &ext.rgb_leader_word};
        case ImageKind::kAlgorithm:
            return {&frame.app_data, &ext.app_leader_word};
        case ImageKind::kDtof:
            return {&dtof, nullptr};
        case ImageKind::kRaw:
            break;
    }
    return {};
}

// The part's times and frame number into its place.
void StampPart(const frame_in_data_info& info, const PartPlace& place) {
    if (place.block != nullptr) {
        place.block->sensor_timestamp = info.sensor_time;
        place.block->recv_timestamp = info.recv_time;
    }
    if (place.leader_word != nullptr) {
        *place.leader_word = info.leader_word24;
    }
}

// The record's image blocks point at nothing until one is filled.
void ClearBlocks(FrameInfo& frame) {
    frame.depth_data.frame_data = nullptr;
    frame.amp_data.frame_data = nullptr;
    frame.rgb_data.frame_data = nullptr;
    frame.app_data.frame_data = nullptr;
    frame.ext_info = nullptr;
}

// The device layer's dToF frame; the interface holds its buffer (when the
// part comes with one) while later records still point at it.
void FillDtofBlock(const frame_in_data_info& info, FrameExtInfo& ext, FrameDataInfo& dtof) {
    dtof.frame_data_type = 2;
    dtof.frame_width = info.width;
    dtof.frame_height = info.height;
    dtof.frame_channel = 1;
    dtof.frame_data = info.data;
    ext.dtof_data = &dtof;
}

// A lost part has no image; the block of its kind (when the stream could
// tell the kind) takes the lost frame's times and the extension record its
// frame number, so the application sees which kind and which frame it lost.
void LabelLostPart(const frame_in_data_info& info, FrameInfo& frame, FrameExtInfo& ext, FrameDataInfo& dtof) {
    const std::optional<ImageKind> kind = ImageKindOfWire(info.img_type);
    if (!kind) {
        return;  // 0: the kind is not known
    }
    if (*kind == ImageKind::kDtof) {
        dtof.frame_data = nullptr;
        ext.dtof_data = &dtof;
    }
    StampPart(info, PlaceOf(*kind, frame, ext, dtof));
}

}  // namespace

// ---- per part ---------------------------------------------------------------------

void InterfaceGige::newframe_func(int code, frame_in_data_info* info, void* user) {
    if (user != nullptr) {
        static_cast<InterfaceGige*>(user)->DeliverPart(code, info);
    }
}

void InterfaceGige::BindFrameDelivery() {
    if (device_) {
        device_->set_new_frame_callback(&InterfaceGige::newframe_func, this);
    }
}

bool InterfaceGige::HasFrameCallback() { return FrameCallback().first != nullptr; }

bool InterfaceGige::SyncFrameOn() { return device_ && device_->sync_frame(); }

void InterfaceGige::DeliverPart(int code, frame_in_data_info* info) {
    if (FrameCallback().first == nullptr) {
        return;  // nothing to deliver
    }
    // The part is taken under the delivery lock; the callback runs after it
    // is let go, on a record of this delivery's own whose images keep their
    // owners: the callback may stop, close or restart its device, and other
    // threads deliver the parts of other kinds meanwhile.
    DeliveredFrame delivered;
    std::pair<ZqFrameCallback, void*> callback;
    {
        MutexLock lock(delivery_mutex_);
        // device_ read under the lock: a reopen replaces it under the lock
        // while a thread of the old device may still deliver.
        callback = FrameCallback();
        if (callback.first == nullptr || SyncFrameOn() || !FillPart(code, info, delivered)) {
            return;
        }
    }
    CallbackScope scope(this, &delivered.info);
    callback.first(&delivered.info, callback.second);
}

bool InterfaceGige::FillPart(int code, frame_in_data_info* info, DeliveredFrame& delivered) {
    ClearRecordImages(code);
    if (code == ZQ_SUCCESS && info != nullptr && !TakePartIntoRecord(*info, delivered)) {
        return false;
    }
    if (code == ZQ_E_FRAME_LOSS && info != nullptr) {
        LabelLostPart(*info, frame_info_, frame_ext_info_, dtof_data_info_);
    }
    frame_info_.ext_info = &frame_ext_info_;
    frame_info_.handle = device_ ? device_->device_handle() : 0;
    if (dtof_data_info_.frame_data == nullptr) {
        dtof_frame_.reset();  // a lost dToF part: its block shows no image
    }
    delivered.owners[ImageKind::kDtof] = dtof_frame_;
    delivered.Take(frame_info_, frame_ext_info_, dtof_data_info_);
    return true;
}

void InterfaceGige::ClearRecordImages(int code) {
    // A part fills one block; the others show no image.
    ClearBlocks(frame_info_);
    frame_info_.frame_state = code;
}

bool InterfaceGige::TakePartIntoRecord(const frame_in_data_info& info, DeliveredFrame& delivered) {
    const PartCopy copy = CopyPartToBuffer(info);
    if (copy == PartCopy::kUnknownKind) {
        return false;
    }
    frame_fetched_.store(true);
    if (copy == PartCopy::kDropped) {
        frame_info_.frame_state = PartitionFailure();
        return true;
    }
    if (copy == PartCopy::kCopiedToProcess) {
        const ZQ_STATE processed = ProcessFrame();
        if (processed != ZQ_SUCCESS) {
            frame_info_.frame_state = processed;
        }
    }
    return FillPartBlock(info, delivered);
}

InterfaceGige::PartCopy InterfaceGige::CopyPartToBuffer(const frame_in_data_info& info) {
    const std::optional<ImageKind> kind = ImageKindOfWire(info.img_type);
    if (!kind) {
        if (ZQ_LOG_EVERY_N(5)) {
            LOG(ERROR) << " not support this img type, ignore it... img_type:" << info.img_type;
        }
        return PartCopy::kUnknownKind;
    }
    bool ok = false;
    bool process = false;
    switch (*kind) {
        case ImageKind::kDepth:
            ok = partitionDepth2(info.data, info.width, info.height, info.data_size, info.payload_type, info.frame,
                                 info.frame_bytes);
            frame_info_.frame_state = info.multi_machine_flag != 0 ? ZQ_E_FRAME_MULTI_MACHINE : ZQ_SUCCESS;
            process = true;
            break;
        case ImageKind::kAmplitude:
            ok = partitionAmp2(info.data, info.width, info.height, info.data_size, info.payload_type, info.frame,
                               info.frame_bytes);
            process = true;
            break;
        case ImageKind::kRaw:
            ok = RawPartHasPrereadSize(info);
            break;
        case ImageKind::kColour:
            ok = TakeColourPart(info.frame, info.frame_bytes, info.data, info.width, info.height, info.data_size,
                                info.payload_type, info.elem_type);
            process = true;
            break;
        case ImageKind::kAlgorithm:
            ok = partitionAlgor2(info.data, info.width, info.height, info.data_size, info.payload_type);
            break;
        case ImageKind::kDtof:
            ok = true;
            break;
    }
    if (!ok) {
        return PartCopy::kDropped;
    }
    return process ? PartCopy::kCopiedToProcess : PartCopy::kCopied;
}

bool InterfaceGige::RawPartHasPrereadSize(const frame_in_data_info& info) {
    // A raw part is handed on as the device layer keeps it, so only its
    // size is checked.
    const uint32_t raw_width = preread_raw_width_.load();
    const uint32_t raw_height = preread_raw_height_.load();
    const bool ok = info.width >= 0 && info.height >= 0 && static_cast<uint32_t>(info.width) == raw_width &&
                    static_cast<uint32_t>(info.height) == raw_height;
    if (!ok) {
        if (ZQ_LOG_EVERY_N(5)) {
            LOG(ERROR) << DeviceName()
                       << " raw image error, preget width or height not same as the width or height in "
                          "real stream.  m_image_size.raw_width:"
                       << raw_width << " real width:" << info.width << " m_image_size.raw_height:" << raw_height
                       << " real height:" << info.height;
        }
        partition_error_count_.store(13);
    }
    return ok;
}

bool InterfaceGige::FillPartBlock(const frame_in_data_info& info, DeliveredFrame& delivered) {
    // The block of the part's kind, with the part's times and leader word;
    // false when no callback is to be made.
    const std::optional<ImageKind> kind = ImageKindOfWire(info.img_type);
    if (!kind) {
        return true;
    }
    StampPart(info, PlaceOf(*kind, frame_info_, frame_ext_info_, dtof_data_info_));
    if (*kind == ImageKind::kDtof) {
        FillDtofBlock(info, frame_ext_info_, dtof_data_info_);
        dtof_frame_ = info.frame;
    } else if (*kind != ImageKind::kRaw && !FillBlock(*kind, frame_info_, &delivered.owners[*kind])) {
        if (ZQ_LOG_EVERY_N(50)) {
            LOG(ERROR) << DeviceName() << "[50] current not open algor mode, m_algor_mode:" << algorithm_mode_.load();
        }
        return false;
    }
    return true;
}

void InterfaceGige::DeliveredFrame::Take(const FrameInfo& record, const FrameExtInfo& extension,
                                         const FrameDataInfo& dtof_block) {
    info = record;
    ext = extension;
    dtof = dtof_block;
    info.ext_info = record.ext_info != nullptr ? &ext : nullptr;
    ext.dtof_data = extension.dtof_data != nullptr ? &dtof : nullptr;
}

// ---- the blocks of the frame record ------------------------------------------------

bool InterfaceGige::FillBlock(ImageKind kind, FrameInfo& frame, std::shared_ptr<const void>* owner) {
    switch (kind) {
        case ImageKind::kDepth:
            FillTofBlock(true, frame.depth_data, owner);
            return true;
        case ImageKind::kAmplitude:
            FillTofBlock(false, frame.amp_data, owner);
            return true;
        case ImageKind::kColour:
            FillColourBlock(frame.rgb_data, owner);
            return true;
        case ImageKind::kAlgorithm:
            return FillAlgorithmBlock(frame.app_data, owner);
        case ImageKind::kRaw:
        case ImageKind::kDtof:
            break;
    }
    return false;
}

void InterfaceGige::FillTofBlock(bool depth, FrameDataInfo& block, std::shared_ptr<const void>* owner) {
    // The published image, with its own size: the received one or the
    // processing library's result.
    MutexLock lock(depth_amp_mutex_);
    const Image16& image = depth ? processed_depth_ : processed_amp_;
    const size_t pixels = size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0));
    const int32_t channels = std::max(image.channels, 1);
    block.frame_data_type = 2;
    block.frame_width = image.width;
    block.frame_height = image.height;
    block.frame_channel = channels;
    block.frame_data = pixels * size_t(channels) <= image.samples ? image.data.get() : nullptr;
    if (owner != nullptr) {
        *owner = image.data;
    }
}

void InterfaceGige::FillColourBlock(FrameDataInfo& block, std::shared_ptr<const void>* owner) {
    MutexLock lock(colour_mutex_);
    block.frame_data_type = processed_colour_.element_type;
    block.frame_width = processed_colour_.width;
    block.frame_height = processed_colour_.height;
    block.frame_channel = processed_colour_.channels;
    block.frame_data = processed_colour_.data.get();
    if (owner != nullptr) {
        *owner = processed_colour_.data;
    }
}

bool InterfaceGige::FillAlgorithmBlock(FrameDataInfo& block, std::shared_ptr<const void>* owner) {
    std::shared_ptr<const void> kept;
    switch (algorithm_mode_.load()) {
        case 1:
            block.frame_data_type = 0x10;
            block.frame_data = avoidance_ ? &avoidance_->record : nullptr;
            kept = avoidance_;
            break;
        case 2:
        case 3:
            block.frame_data_type = algorithm_mode_.load() == 2 ? 0x11 : 0x12;
            block.frame_data = algorithm_block_ ? algorithm_block_->data() : nullptr;
            kept = algorithm_block_;
            break;
        case 4:
            block.frame_data_type = 0x13;
            block.frame_data = avoidance_n_ ? &avoidance_n_->record : nullptr;
            kept = avoidance_n_;
            break;
        default:
            return false;
    }
    if (owner != nullptr) {
        *owner = std::move(kept);
    }
    return true;
}

ZQ_STATE InterfaceGige::GetFrameData(void** value) {
    // From inside a frame callback of this device: the record it is handed,
    // as it is (filling another one would deliver another frame, and that
    // callback would read its record again, and so on).
    if (void* delivering = CallbackScope::FrameOf(this)) {
        if (value != nullptr) {
            *value = delivering;
        }
        return ZQ_SUCCESS;
    }
    // The callback gets a copy of the record as this call filled it, whose
    // images keep their owners: the frame thread and other readers may
    // refill the device's record while it runs.
    DeliveredFrame delivered;
    bool sync = false;
    {
        MutexLock lock(delivery_mutex_);
        if (!frame_fetched_.load()) {
            SetLastError("GetPtrValue " + DeviceName() + " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_FRAME_DATA");
            if (ZQ_LOG_FIRST_N_AND_EVERY(1, 100)) {
                LOG(ERROR) << "GetPtrValue " << DeviceName()
                           << " call ZQ_CMD_GET_NEW_FRAME before get ZQ_PTR_FRAME_DATA";
            }
            return ZQ_E_INPUT_ILLEGAL;
        }
        FrameInfo& frame = frame_info_;
        frame.handle = device_ ? device_->device_handle() : 0;
        ClearBlocks(frame);
        for (const ImageKind kind : kImageKinds) {
            if (part_present_[kind].load() && !FillBlock(kind, frame, &delivered.owners[kind])) {
                LOG(ERROR) << DeviceName() << " not found matched algorithm, set ZQ_INT_ALGORITHM_MODE first "
                           << algorithm_mode_.load();
            }
        }
        frame.ext_info = &frame_ext_info_;
        if (value != nullptr) {
            *value = &frame;
        }
        delivered.owners[ImageKind::kDtof] = dtof_frame_;
        delivered.Take(frame, frame_ext_info_, dtof_data_info_);
        // Read under the delivery lock, which a reopen replaces device_ under.
        sync = SyncFrameOn();
    }
    const std::pair<ZqFrameCallback, void*> callback = FrameCallback();
    if (sync && callback.first != nullptr) {
        CallbackScope scope(this, &delivered.info);
        callback.first(&delivered.info, callback.second);
    }
    return ZQ_SUCCESS;
}

// ---- a frame set ------------------------------------------------------------------

ZQ_STATE InterfaceGige::GetNewFrame(int timeout_ms) {
    if (!device_) {
        LogFailure(g_get_new_frame_ok, ZQ_E_INPUT_ILLEGAL, "GetNewFrame", " device is NULL");
        return ZQ_E_INPUT_ILLEGAL;
    }
    if (!device_->stream_started()) {
        LogFailure(g_get_new_frame_ok, ZQ_E_FUNCTION_CALL_LOGIC_ERROR, "GetNewFrame", " please start stream first ");
        return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
    }
    frame_fetched_.store(false);
    ZQ_STATE result = ZQ_E_TIME_OUT;
    if (is_connected_.load()) {
        const int32_t mode = algorithm_mode_.load();
        if (mode == 1 || mode == 4) {
            unsigned int addr = kAvoidIoResultReg;
            unsigned int value = obstacle_io_value_.load();
            result = device_->operate_register(addr, value, true);
            obstacle_io_value_.store(value);
        }
        if (TypeTraits().algorithm_beside_stream) {
            const bool images = Cached(ZQ_BOOL_ENABLE_3D_DEPTH_STREAM) != 0 ||
                                Cached(ZQ_BOOL_ENABLE_3D_AMP_STREAM) != 0 || Cached(ZQ_BOOL_ENABLE_2D_STREAM) != 0;
            if (Cached(ZQ_INT_ALGORITHM_MODE) != 0 && !images) {
                // The camera sends only its algorithm result.
                frame_fetched_.store(true);
                return result;
            }
        }
    }

    const auto start = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    // The clock is read again only after a fetch that timed out.
    for (bool first = timeout_ms > 0; first || std::chrono::steady_clock::now() - start < timeout; first = false) {
        if (!is_connected_.load()) {
            if (!g_reconnecting_logged.exchange(true)) {
                LOG(ERROR) << DeviceName() << " reconnecting ";
            }
            std::this_thread::sleep_for(kReconnectPause);
            continue;
        }
        if (!device_->stream_started()) {
            return ZQ_E_FUNCTION_CALL_LOGIC_ERROR;
        }
        result = device_->get_one_frame(timeout_ms);
        if (result != ZQ_E_TIME_OUT) {
            break;
        }
    }

    if (result != ZQ_SUCCESS) {
        if (!is_connected_.load()) {
            LogFailure(g_get_new_frame_ok, ZQ_E_RECONNECTING, "GetNewFrame", " device is reconnecting");
            return ZQ_E_RECONNECTING;
        }
        if (result == ZQ_E_TIME_OUT || result == ZQ_E_NOT_RECEIVE_STREAM) {
            if (Cached(ZQ_INT_TRIGGER_MODE) == 0) {
                LogFailure(g_get_new_frame_ok, result, "GetNewFrame", " get_one_frame failed");
            }
            return result;
        }
    }

    MutexLock lock(delivery_mutex_);
    // A fetched set whose every enabled part was dropped (a size other than
    // the camera reported, a format the host cannot read) is no frame,
    // whatever the kinds switched off count for.  Parts delivered one by one
    // publish no set: there the record is the parts'.
    bool nothing_taken = false;
    const bool taken = TakeFrameSet(&nothing_taken);
    frame_fetched_.store(true);
    if (!taken || (nothing_taken && !device_->frame_push())) {
        return PartitionFailure();
    }
    const ZQ_STATE processed = ProcessFrame();
    if (processed != ZQ_SUCCESS) {
        return processed;
    }
    g_get_new_frame_ok.store(true);
    return result;
}

// ---- the frame thread ----------------------------------------------------------------

void InterfaceGige::sync_frame_work(uint64_t run) {
    // Each run of the thread ends when its number is no longer the current
    // one: a thread released by its own callback (which closed the device)
    // ends so, even when a new open has started the next run meanwhile.
    // Read once: a released run ends after a reopen may have renamed the device.
    const std::string name = DeviceName();
    auto stopped = [this, run] {
        MutexLock lock(frame_thread_mutex_);
        return frame_thread_run_ != run;
    };
    while (!stopped()) {
        auto idle = kFrameThreadIdle;
        if (device_ && device_->stream_started() && SyncFrameOn() && HasFrameCallback()) {
            const int status = CurrentStatus();
            if (status == 2 || status == 4) {
                const ZQ_STATE r = GetNewFrame(kFrameThreadTimeoutMs);
                if (r == ZQ_E_NOT_RECEIVE_STREAM) {
                    idle = kFrameThreadIdleNoStream;
                } else {
                    if (r == ZQ_SUCCESS || r == ZQ_E_FRAME_ID_NOT_MATCH || r == ZQ_E_FRAME_MULTI_MACHINE) {
                        void* frame = nullptr;
                        GetFrameData(&frame);
                    }
                    continue;  // the fetch's own wait sets the pace
                }
            }
        }
        // The idle ends early when the thread is told to stop.
        MutexLock lock(frame_thread_mutex_);
        frame_thread_wake_.wait_for(lock.native(), idle,
                                    [this, run]() REQUIRES(frame_thread_mutex_) { return frame_thread_run_ != run; });
    }
    LOG(INFO) << name << " sync_frame_work exit...";
}

void InterfaceGige::StartFrameThread() {
    StopFrameThread();
    uint64_t run = 0;
    {
        MutexLock lock(frame_thread_mutex_);
        run = ++frame_thread_run_;
    }
    try {
        const ThreadLeases::Lease lease = leases_.Take();
        std::thread thread([this, run, lease] { sync_frame_work(run); });
        lease.HeldBy(thread.get_id());
        SetThreadName(thread, "zq_frame");
        MutexLock lock(frame_thread_mutex_);
        frame_thread_ = std::move(thread);
    } catch (const std::system_error& error) {
        LOG(ERROR) << DeviceName() << " start sync_frame_thread failed: " << error.what();
    }
}

void InterfaceGige::StopFrameThread() {
    std::thread thread;
    {
        MutexLock lock(frame_thread_mutex_);
        ++frame_thread_run_;
        thread = std::move(frame_thread_);
    }
    frame_thread_wake_.notify_all();
    // Joined outside the lock; called on the thread itself (its callback
    // closes the device) it is released and ends by itself.
    try {
        JoinThread(thread);
    } catch (const std::system_error&) {
        LOG(ERROR) << DeviceName() << "occur sync_frame_thread exception";
    }
}

bool InterfaceGige::frame_thread_running() const {
    MutexLock lock(frame_thread_mutex_);
    return frame_thread_.joinable();
}

}  // namespace FQAPI
