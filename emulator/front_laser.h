// UDP 9700 of a GVCP camera: the laser scans of the host's visual location.
// Every datagram is recorded, every whole scan kept in the model, and the
// knobs drop the one-datagram values (so the host sends pieces) or make a
// stage silent, refused or answered short.
#pragma once

#include "emulator/front_udp.h"
#include "emulator/wire_laser.h"

namespace zqemu {

class FrontLaser final : public UdpFrontEnd {
public:
    FrontLaser(std::vector<CameraModel*> cameras, LogSink log);
    ~FrontLaser() override { Stop(); }

protected:
    void OnDatagram(size_t camera, const Datagram& datagram) override;

private:
    std::vector<LaserReceiver> receivers_;  // one per camera, the loop thread's
};

}  // namespace zqemu
