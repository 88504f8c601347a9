// TCP 9900 of the GVCP and 0xFF-reply cameras: the file channel.  One
// thread accepts for every camera; each connection is served lock-step on
// a thread of its own (at most kMaxFileSessions at once).
#pragma once

#include <vector>

#include "emulator/camera_model.h"
#include "emulator/event_loop.h"
#include "emulator/front_end.h"
#include "emulator/net_util.h"
#include "emulator/tcp_sessions.h"

namespace zqemu {

constexpr size_t kMaxFileSessions = 64;

class FrontFile : public FrontEnd {
public:
    FrontFile(std::vector<CameraModel*> cameras, LogSink log);
    ~FrontFile() override;

    void Start() override;
    void Stop() override;
    void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) override;

private:
    struct Listener {
        UniqueFd fd;
        uint32_t ip = 0;
    };
    void Accept(size_t camera);
    void Rebind(size_t camera, uint32_t new_ip);
    void Log(const std::string& line) const;

    std::vector<CameraModel*> cameras_;
    LogSink log_;
    std::vector<Listener> listeners_;  // one per camera; invalid fd when the camera has no file channel
    TcpSessions sessions_{kMaxFileSessions};
    EventLoop loop_;
};

}  // namespace zqemu
