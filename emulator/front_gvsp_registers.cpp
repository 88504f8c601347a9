/*
 * Runs one image stream sender per camera from the values in that camera's registers. A register
 * write, knob change or address change comes in with the camera's model, which is looked up to
 * find its sender. Settings are not patched one by one: the whole configuration is composed afresh
 * from knobs and registers and handed to the sender. One mutex covers the camera table and the
 * streaming flags, and it stays held while a sender is started, stopped or reconfigured.
 */
#include "emulator/front_gvsp_registers.h"

#include <exception>
#include <string>

namespace zqemu {

namespace {

constexpr uint32_t kStartStreamRegister = 0x10000000;
constexpr uint32_t kSoftwareTriggerRegister = 0x10007044;
constexpr uint32_t kStreamChannelsRegister = 0x0904;
constexpr uint32_t kRecvPortRegister = 0x0D00;
constexpr uint32_t kRecvSizeRegister = 0x0D04;
constexpr uint32_t kRecvIpRegister = 0x0D18;
constexpr uint32_t kChannelStride = 0x40;
constexpr uint32_t kTofFpsRegister = 0x1000202C;
constexpr uint32_t kTriggerModeRegister = 0x10000054;
constexpr uint32_t kDepthEnableRegister = 0x10000024;
constexpr uint32_t kAmplitudeEnableRegister = 0x10000020;
constexpr uint32_t kColourEnableRegister = 0x10000028;
constexpr uint32_t kRawEnableRegister = 0x1000001C;
constexpr uint32_t kAlgorithmModeRegister = 0x1000005C;
constexpr uint32_t kDtofEnableRegister = 0x100030CC;
constexpr uint32_t kColourEncodingRegister = 0x10000058;
constexpr uint32_t kWidth3dRegister = 0x10002004;
constexpr uint32_t kHeight3dRegister = 0x10002008;
constexpr uint32_t kWidth2dRegister = 0x10001004;
constexpr uint32_t kHeight2dRegister = 0x10001008;

// The registers a running stream follows.
bool ShapesStream(uint32_t address) {
    // The five channel blocks span 0x0D00 up to but not including 0x0E40, so the last channel's
    // address register, 0x0E18, is inside. Unused offsets within a block count too, which costs
    // only a needless recompose.
    if (address >= kRecvPortRegister && address < kRecvPortRegister + 5 * kChannelStride) {
        return true;
    }
    // This list has to match what ComposeStreamConfig reads. A register read there but absent here
    // would not reach a running stream at the time it is written.
    switch (address) {
        case kStreamChannelsRegister:
        case kTofFpsRegister:
        case kTriggerModeRegister:
        case kDepthEnableRegister:
        case kAmplitudeEnableRegister:
        case kColourEnableRegister:
        case kRawEnableRegister:
        case kAlgorithmModeRegister:
        case kDtofEnableRegister:
        case kColourEncodingRegister:
        case kWidth3dRegister:
        case kHeight3dRegister:
        case kWidth2dRegister:
        case kHeight2dRegister:
            return true;
        default:
            return false;
    }
}

// The size the host wrote, when a sensor sends images of it; the frame
// buffers are made to it, so anything larger keeps the size there was.
void TakeSize(uint32_t width, uint32_t height, uint32_t& to_width, uint32_t& to_height) {
    // The product is taken in 64 bits so that two large sides cannot wrap round and pass the
    // limit. Width and height are taken together or not at all.
    if (width <= kMaxStreamSide && height <= kMaxStreamSide && uint64_t{width} * height * 2 <= kMaxStreamFrameBytes) {
        to_width = width;
        to_height = height;
    }
}

}  // namespace

GvspStreamConfig ComposeStreamConfig(const CameraModel& camera) {
    const Knobs knobs = camera.GetKnobs();
    // The knobs' shape is the base. Addresses, channels and trigger mode are always overwritten
    // below, while sizes and frame rate keep the shape's value when their registers are unset.
    GvspStreamConfig config = knobs.stream.shape;
    auto reg = [&camera](uint32_t address, uint32_t otherwise) {
        return camera.ReadRegister(address).value_or(otherwise);
    };
    // What the host reads back is what the camera goes by.
    auto read_back = [&](uint32_t address, uint32_t otherwise) {
        auto forced = knobs.control.read_back.find(address);
        return forced != knobs.control.read_back.end() ? forced->second : reg(address, otherwise);
    };

    config.camera_ip = camera.Ip();
    // An unset register counts as 1, so 0, 1 and unset all put every kind on channel 0.
    config.single_channel = reg(kStreamChannelsRegister, 1) <= 1;
    for (uint32_t i = 0; i < 5; ++i) {
        // Channel 2, for example, has offset 0x80: port at 0x0D80, packet size at 0x0D84 and
        // address at 0x0D98.
        const uint32_t offset = kChannelStride * i;
        GvspChannel& channel = config.channels[i];
        channel.ip = read_back(kRecvIpRegister + offset, 0);
        // Only the low 16 bits are the port. An unset register gives 0, which leaves the channel
        // silent.
        channel.port = static_cast<uint16_t>(read_back(kRecvPortRegister + offset, 0));
        channel.packet_size = read_back(kRecvSizeRegister + offset, 1500);
    }
    // The order of the pushes below is fixed and does not depend on the order in which the host
    // enabled the kinds. With none enabled the list is empty.
    if (!knobs.stream.kinds_as_given) {
        config.kinds.clear();
        if (reg(kDepthEnableRegister, 0) != 0) {
            config.kinds.push_back(GvspKind::kDepth);
        }
        if (reg(kAmplitudeEnableRegister, 0) != 0) {
            config.kinds.push_back(GvspKind::kAmplitude);
        }
        if (reg(kRawEnableRegister, 0) != 0) {
            config.kinds.push_back(GvspKind::kRaw);
        }
        if (reg(kColourEnableRegister, 0) != 0) {
            const uint32_t encoding = reg(kColourEncodingRegister, 0);
            config.kinds.push_back(encoding == 0   ? GvspKind::kColour
                                   : encoding == 4 ? GvspKind::kJpeg
                                                   : GvspKind::kEncoded);
        }
        if (reg(kAlgorithmModeRegister, 0) != 0) {
            config.kinds.push_back(GvspKind::kAlgorithm);
        }
        if (reg(kDtofEnableRegister, 0) != 0) {
            config.kinds.push_back(GvspKind::kDtof);
        }
    }
    // The fallbacks are the shape's own sides, so a host that wrote only the width is checked with
    // the shape's height.
    TakeSize(reg(kWidth3dRegister, config.width), reg(kHeight3dRegister, config.height), config.width, config.height);
    TakeSize(reg(kWidth2dRegister, config.colour_width), reg(kHeight2dRegister, config.colour_height),
             config.colour_width, config.colour_height);
    const uint32_t fps = reg(kTofFpsRegister, 0);
    if (fps != 0) {
        config.fps = fps;
    }
    config.trigger = reg(kTriggerModeRegister, 0) != 0;
    return config;
}

FrontGvspRegisters::FrontGvspRegisters(std::vector<CameraModel*> cameras, LogSink log) : log_(std::move(log)) {
    for (CameraModel* model : cameras) {
        Camera camera;
        camera.model = model;
        // The sender is made but not started; that waits for a write to the start register.
        camera.sender = std::make_unique<FrontGvsp>(ComposeStreamConfig(*model), log_);
        cameras_.push_back(std::move(camera));
    }
}

FrontGvspRegisters::~FrontGvspRegisters() { Stop(); }

void FrontGvspRegisters::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Camera& camera : cameras_) {
        camera.sender->Stop();
        camera.streaming = false;
    }
}

// Matches by the model's identity, not its IP, so a camera is still found after its address
// changes. It takes no lock itself: callers already hold mutex_, and locking it twice would be an
// error.
FrontGvspRegisters::Camera* FrontGvspRegisters::Find(const CameraModel& camera) {
    for (Camera& served : cameras_) {
        if (served.model == &camera) {
            return &served;
        }
    }
    return nullptr;
}

FrontGvsp* FrontGvspRegisters::Sender(const CameraModel& camera) {
    std::lock_guard<std::mutex> lock(mutex_);
    Camera* served = Find(camera);
    return served != nullptr ? served->sender.get() : nullptr;
}

void FrontGvspRegisters::StartStreaming(Camera& camera) {
    // The sender keeps the address it was made with or told of since.
    camera.sender->SetConfig(ComposeStreamConfig(*camera.model));
    try {
        // The configuration is set first so that the first frame set already follows the
        // registers. If Start throws, streaming stays false and the next nonzero write to the
        // start register tries again.
        camera.sender->Start();
        camera.streaming = true;
    } catch (const std::exception& error) {
        camera.streaming = false;
        if (log_) {
            log_(std::string("gvsp stays silent: ") + error.what());
        }
    }
}

// Apart from start and trigger, `value` is not used: the configuration is read back from the
// model, so the model must already hold the new value when this is called.
void FrontGvspRegisters::OnRegisterWritten(CameraModel& model, uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Camera* camera = Find(model);
    if (camera == nullptr) {
        return;
    }
    if (address == kStartStreamRegister) {
        if (value == 0) {
            camera->sender->Stop();
            camera->streaming = false;
        } else if (!camera->streaming) {
            StartStreaming(*camera);
        } else {
            // A repeated start does not restart the sender, it only refreshes the configuration.
            camera->sender->SetConfig(ComposeStreamConfig(model));
        }
    } else if (address == kSoftwareTriggerRegister) {
        if (camera->streaming && value != 0) {
            camera->sender->Trigger();
        }
    } else if (camera->streaming && ShapesStream(address)) {
        camera->sender->SetConfig(ComposeStreamConfig(model));
    }
}

void FrontGvspRegisters::OnKnobsChanged(CameraModel& model) {
    std::lock_guard<std::mutex> lock(mutex_);
    Camera* camera = Find(model);
    if (camera != nullptr && camera->streaming) {
        camera->sender->SetConfig(ComposeStreamConfig(model));
    }
}

void FrontGvspRegisters::OnAddressChanged(CameraModel& model, uint32_t old_ip, uint32_t new_ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    Camera* camera = Find(model);
    if (camera != nullptr) {
        // Passed on even when the camera is not streaming, since the sender needs the current
        // address for its next start.
        camera->sender->OnAddressChanged(model, old_ip, new_ip);
    }
}

}  // namespace zqemu
