// TCP 8088 of the second family: the command server.  One thread listens for
// every camera (and follows the `listening` knob and address changes); each
// connection is served lock-step on a thread of its own (at most
// kMaxSecondSessions at once).  What it answers: the greeting, a status for
// every command ("0" unless the knobs say otherwise), the data blocks a test
// put in the model, the camera's features (second_features.h: the version
// text, the capability documents, GET_TEMP at once; a read of a feature
// after NULL, a write with its value and a second status, SET_IMAGE_SIZE
// with its region), SET_DATE with its 64-byte payload, no answer to 5002 and
// 5003, the NULL probe (no answer) and CLOSE (the camera closes).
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
        bool vanished = false;  // its filter drops every SYN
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
