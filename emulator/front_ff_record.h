// UDP 9800 of the 0xFF-reply cameras: the host answers their discovery
// replies there (A5 A5 A5 FF); every datagram is recorded in the model.
#pragma once

#include "emulator/front_udp.h"

namespace zqemu {

constexpr uint16_t kFfRecordPort = 9800;

class FrontFfRecord final : public UdpFrontEnd {
public:
    FrontFfRecord(std::vector<CameraModel*> cameras, LogSink log);
    // Stopped here, while OnDatagram still exists.
    ~FrontFfRecord() override { Stop(); }

protected:
    void OnDatagram(size_t camera, const Datagram& datagram) override;
};

}  // namespace zqemu
