// The GVSP streams of the GVCP cameras, driven by their registers: one
// FrontGvsp sender per camera, started by a write of 1 to 0x10000000 and
// stopped by 0, configured from the channel, layout, size, rate, trigger and
// stream-enable registers and the camera's stream knobs (StreamKnobs in
// camera_model.h), one frame set per software-trigger write in trigger mode.
// A channel whose port register is 0 gets nothing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "emulator/camera_model.h"
#include "emulator/front_end.h"
#include "emulator/front_gvsp.h"

namespace zqemu {

// The largest image a camera streams: a side of at most kMaxStreamSide
// pixels and at most kMaxStreamFrameBytes at two bytes a pixel.  A size the
// host writes beyond these is not taken.
constexpr uint32_t kMaxStreamSide = 8192;
constexpr size_t kMaxStreamFrameBytes = 32u << 20;

// The configuration a camera's registers and stream knobs give.
GvspStreamConfig ComposeStreamConfig(const CameraModel& camera);

class FrontGvspRegisters final : public FrontEnd {
public:
    FrontGvspRegisters(std::vector<CameraModel*> cameras, LogSink log);
    ~FrontGvspRegisters() override;

    // Nothing is bound until a camera is told to stream.
    void Start() override {}
    // Stops every sender.
    void Stop() override;
    void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) override;
    void OnRegisterWritten(CameraModel& camera, uint32_t address, uint32_t value) override;
    void OnKnobsChanged(CameraModel& camera) override;

    // The camera's sender, or null for a camera this front end does not serve.
    FrontGvsp* Sender(const CameraModel& camera);

private:
    struct Camera {
        CameraModel* model = nullptr;
        std::unique_ptr<FrontGvsp> sender;
        bool streaming = false;
    };
    Camera* Find(const CameraModel& camera);
    void StartStreaming(Camera& camera);

    LogSink log_;
    std::mutex mutex_;  // one register reaction at a time
    std::vector<Camera> cameras_;
};

}  // namespace zqemu
