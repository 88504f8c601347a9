// A protocol front end: the sockets and threads that speak one protocol for
// the cameras that use it.  The emulator starts, stops and informs them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zqemu {

class CameraModel;

// Where front ends write one line per request they answer.  Thread-safe;
// may be empty.
using LogSink = std::function<void(const std::string&)>;

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Binds every socket and starts the threads; throws std::runtime_error
    // naming what could not be bound.
    virtual void Start() = 0;
    // Stops and joins every thread; idempotent.
    virtual void Stop() = 0;
    // A camera took a new address: serve it there from now on (best effort:
    // an address that is not local keeps the old sockets).  Any thread.
    virtual void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) = 0;
    // The host or a test wrote a register of a camera (after the write).
    // Any thread; the default ignores it.
    virtual void OnRegisterWritten(CameraModel& /*camera*/, uint32_t /*address*/, uint32_t /*value*/) {}
    // A camera's knobs changed.  Any thread; the default ignores it.
    virtual void OnKnobsChanged(CameraModel& /*camera*/) {}
};

}  // namespace zqemu
