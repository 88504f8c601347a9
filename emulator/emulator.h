// Plays one or more cameras: one model per camera, and the protocol front
// ends that serve them.  Sockets are made in the network namespace of the
// thread that calls Start, and the threads serve them from there; a test
// may start the emulator on a thread that entered a camera-side namespace.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "emulator/camera_model.h"
#include "emulator/front_end.h"

namespace zqemu {

class FrontGvsp;
class FrontGvspRegisters;

class Emulator {
public:
    explicit Emulator(LogSink log = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Before Start.  The reference stays valid as long as the emulator.
    CameraModel& AddCamera(const Identity& identity, const Knobs& knobs = {});

    // Binds every socket of every camera and starts the front ends.  Throws
    // std::runtime_error when a socket cannot be bound; nothing keeps
    // running then.
    void Start();
    // Stops every front end and joins every thread; idempotent.
    void Stop();

    size_t CameraCount() const { return cameras_.size(); }
    CameraModel& Camera(size_t index) { return *cameras_[index]; }
    // The GVSP sender of a GVCP camera (its counters, its frame-set waits),
    // while the emulator runs; null otherwise.
    FrontGvsp* StreamSender(size_t index);

private:
    void AddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip);
    void RegisterWritten(CameraModel& camera, uint32_t address, uint32_t value);
    void KnobsChanged(CameraModel& camera);

    LogSink log_;
    std::vector<std::unique_ptr<CameraModel>> cameras_;
    std::mutex fronts_mutex_;  // guards fronts_ and running_ against address changes
    std::vector<std::unique_ptr<FrontEnd>> fronts_;
    FrontGvspRegisters* streams_ = nullptr;  // one of fronts_, or null
    bool running_ = false;
};

}  // namespace zqemu
