/*
 * Hands each datagram that arrives on the port to RecordDatagram and then logs its size, its
 * sender and its first bytes in hex.
 */
#include "emulator/front_ff_record.h"

#include <cstdio>

namespace zqemu {

FrontFfRecord::FrontFfRecord(std::vector<CameraModel*> cameras, LogSink log)
    : UdpFrontEnd("ff", kFfRecordPort, std::move(cameras), std::move(log), false) {}

void FrontFfRecord::OnDatagram(size_t camera, const Datagram& datagram) {
    RecordDatagram(camera, datagram, kFfRecordPort);
    std::string line = "ff " + Where(camera) + ": " + std::to_string(datagram.size) + " bytes from " +
                       FormatEndpoint(datagram.from) + ":";
    char pair[4];
    // The log line shows at most 16 bytes; the size printed before them is the full one.
    for (size_t i = 0; i < datagram.size && i < 16; ++i) {
        std::snprintf(pair, sizeof(pair), " %02x", datagram.data[i]);
        line += pair;
    }
    Log(line);
}

}  // namespace zqemu
