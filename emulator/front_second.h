// UDP 8088 of the second family: "TRGET" discovery and the "TRSET" address
// change.  The family's TCP command channel on the same port number is a
// front end of its own.
#pragma once

#include "emulator/front_udp.h"

namespace zqemu {

class FrontSecond final : public UdpFrontEnd {
public:
    FrontSecond(std::vector<CameraModel*> cameras, LogSink log);
    // Stopped here, while OnDatagram still exists.
    ~FrontSecond() override { Stop(); }

protected:
    void OnDatagram(size_t camera, const Datagram& datagram) override;

private:
    void Trget(size_t camera, const Datagram& datagram);
    void Trset(size_t camera, const std::string& ip_text, const Datagram& datagram);
};

}  // namespace zqemu
