// UDP 3956 of the GVCP and 0xFF-reply cameras: discovery, force IP and the
// control channel (READREG, WRITEREG, READMEM, WRITEMEM on the model's
// registers and memory areas, the control privilege of register 0x0A00, and
// the faults the model's knobs ask for).  Acknowledgements go from 3956 to
// the sender's address and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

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
    // A control request answered in steps: the answer of its command, the
    // faults the model plans for it, the log line, the sending.
    void Control(size_t camera, const GvcpCommand& command, const Datagram& datagram);
    // Notes a request's id; the id before it, for answers with a stale id.
    uint16_t NoteRequestId(size_t camera, uint16_t req_id);
    // `copies` times after `delay` (at once when 0), counted as answered.
    void SendControlAnswer(size_t camera, const sockaddr_in& to, std::vector<uint8_t> ack, int copies,
                           std::chrono::milliseconds delay);

    // The request ids a camera saw last, for answers with a stale id.
    struct RecentIds {
        uint16_t current = 0;
        uint16_t previous = 0;
    };
    std::map<size_t, RecentIds> recent_ids_;  // by camera; the loop's thread only
};

}  // namespace zqemu
