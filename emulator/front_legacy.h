// UDP 8889 of the two-sensor camera: the legacy block transfer of firmware
// and parameter files.  Each camera with the transfer on (Knobs::legacy)
// has a socket on its own address; what arrives is recorded in the model, a
// whole transfer is kept as an upload, and the knobs' faults refuse,
// silence or shorten the answer of a stage.
#pragma once

#include "emulator/front_udp.h"
#include "emulator/wire_legacy.h"

namespace zqemu {

class FrontLegacy final : public UdpFrontEnd {
public:
    FrontLegacy(std::vector<CameraModel*> cameras, LogSink log);
    // Stopped here, while OnDatagram still exists.
    ~FrontLegacy() override { Stop(); }

protected:
    void OnDatagram(size_t camera, const Datagram& datagram) override;

private:
    std::vector<LegacyReceiver> receivers_;  // one per camera, the loop thread's
};

}  // namespace zqemu
