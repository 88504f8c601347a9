// The part every UDP front end shares: one socket per camera on the
// camera's own address (so each camera answers from it), and, inside a test
// namespace, one listener on 255.255.255.255 for the broadcasts, handed to
// every camera on the interface they arrived on.  A socket bound to a
// unicast address does not receive datagrams sent to 255.255.255.255, hence
// the second socket.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera_model.h"
#include "emulator/event_loop.h"
#include "emulator/front_end.h"
#include "emulator/net_util.h"

namespace zqemu {

struct Datagram {
    const uint8_t* data = nullptr;
    size_t size = 0;
    sockaddr_in from{};
    bool broadcast = false;  // arrived on the broadcast listener
};

class UdpFrontEnd : public FrontEnd {
public:
    UdpFrontEnd(std::string name, uint16_t port, std::vector<CameraModel*> cameras, LogSink log, bool listen_broadcast);
    ~UdpFrontEnd() override;

    void Start() override;
    void Stop() override;
    void OnAddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) override;

protected:
    // On the loop's thread, for the camera at `camera` in the list.
    virtual void OnDatagram(size_t camera, const Datagram& datagram) = 0;

    CameraModel& Camera(size_t camera) { return *cameras_[camera]; }
    // The camera's current socket address, as "ip:port".
    std::string Where(size_t camera) const;
    // Keeps the datagram in the camera's record of what it received on `port`.
    void RecordDatagram(size_t camera, const Datagram& datagram, uint16_t port);
    void Log(const std::string& line) const;
    // Whether Log writes anywhere (lines need not be built otherwise).
    bool Logging() const { return static_cast<bool>(log_); }
    // Runs `task` on the loop's thread after `delay`.  From the loop's thread.
    void RunLater(std::chrono::milliseconds delay, std::function<void()> task) {
        loop_.RunAfter(delay, std::move(task));
    }

    // Sends `bytes` from the camera's socket after `delay`: unicast to `to`,
    // or with `broadcast` to 255.255.255.255 at `to`'s port.  With `from_ip`
    // the datagram leaves from that address instead (a socket made for it).
    // Broadcasts outside a test namespace are dropped and logged.
    void Send(size_t camera, const sockaddr_in& to, std::vector<uint8_t> bytes, bool broadcast,
              std::chrono::milliseconds delay, std::optional<uint32_t> from_ip = std::nullopt);

private:
    struct Slot {
        UniqueFd fd;
        uint32_t ip = 0;
        int ifindex = 0;
    };

    void Receive(int fd, std::optional<size_t> camera);
    void SendNow(size_t camera, const sockaddr_in& to, const std::vector<uint8_t>& bytes, bool broadcast,
                 std::optional<uint32_t> from_ip);
    void Rebind(size_t camera, uint32_t new_ip);

    std::string name_;
    uint16_t port_;
    std::vector<CameraModel*> cameras_;
    LogSink log_;
    bool listen_broadcast_;
    bool broadcast_allowed_ = false;
    std::vector<Slot> slots_;  // one per camera
    UniqueFd broadcast_listener_;
    std::vector<uint8_t> buffer_;
    EventLoop loop_;
};

}  // namespace zqemu
