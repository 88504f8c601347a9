// UDP 3956 of the GVCP and 0xFF-reply cameras: discovery and force IP.  The
// control channel's commands (register and memory access) join the switch
// in OnDatagram.
#pragma once

#include "emulator/front_udp.h"
#include "emulator/wire_gvcp.h"

namespace zqemu {

class FrontGvcp final : public UdpFrontEnd {
public:
    FrontGvcp(std::vector<CameraModel*> cameras, LogSink log);
    // Stopped here, while OnDatagram still exists.
    ~FrontGvcp() override { Stop(); }

protected:
    void OnDatagram(size_t camera, const Datagram& datagram) override;

private:
    void Discovery(size_t camera, const GvcpCommand& command, const Datagram& datagram);
    void ForceIp(size_t camera, const Datagram& datagram);
};

}  // namespace zqemu
