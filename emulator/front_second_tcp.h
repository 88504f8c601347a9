// TCP 8088 of the second family: the command server.  One thread listens for
// every camera (and follows the `listening` knob and address changes); each
// connection is served lock-step on a thread of its own (at most
// kMaxSecondSessions at once).  What it answers: the greeting, a status for
// every command ("0" unless the knobs say otherwise), the data blocks the
// model holds, SET_DATE with its 64-byte payload, the NULL probe (no
// answer) and CLOSE (the camera closes).
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "emulator/camera_model.h"
#include "emulator/front_end.h"
#include "emulator/net_util.h"
#include "emulator/tcp_sessions.h"

namespace zqemu {

constexpr size_t kMaxSecondSessions = 64;

class FrontSecondTcp : public FrontEnd {
public:
    FrontSecondTcp(std::vector<CameraModel*> cameras, LogSink log);
    ~FrontSecondTcp() override;

    void Start() override;
    void Stop() override;
    void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) override;

private:
    struct Listener {
        UniqueFd fd;
        uint32_t ip = 0;
    };
    void ListenLoop();
    // Opens, moves or closes camera `i`'s listener as its knobs and address say.
    void FollowCamera(size_t i);
    void Accept(size_t i);
    void Log(const std::string& line) const;

    std::vector<CameraModel*> cameras_;
    LogSink log_;
    std::vector<Listener> listeners_;  // the listening thread's own, after Start
    std::atomic<bool> stop_{false};
    std::thread listen_thread_;
    TcpSessions sessions_{kMaxSecondSessions};
};

}  // namespace zqemu
