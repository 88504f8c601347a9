#include "emulator/front_gvcp.h"

#include <cstdio>

namespace zqemu {

namespace {

std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

}  // namespace

FrontGvcp::FrontGvcp(std::vector<CameraModel*> cameras, LogSink log)
    : UdpFrontEnd("gvcp", kGvcpPort, std::move(cameras), std::move(log), true) {}

void FrontGvcp::OnDatagram(size_t camera, const Datagram& datagram) {
    auto command = ParseGvcpCommand(datagram.data, datagram.size);
    if (!command) {
        return;
    }
    switch (command->command) {
        case kDiscoveryCmd:
            Discovery(camera, *command, datagram);
            break;
        case kForceIpCmd:
            ForceIp(camera, datagram);
            break;
        default:
            break;  // not served yet
    }
}

void FrontGvcp::Discovery(size_t camera, const GvcpCommand& command, const Datagram& datagram) {
    CameraModel& model = Camera(camera);
    Identity identity = model.GetIdentity();
    Knobs knobs = model.GetKnobs();
    model.Count([](Counters& c) { ++c.discovery_seen; });
    Route route = knobs.discovery;
    if (route == Route::kAsAsked) {
        route = (command.flags & kGvcpFlagBroadcastAck) != 0 ? Route::kBroadcast : Route::kUnicast;
    }
    std::string line = "gvcp " + Where(camera) + ": DISCOVERY_CMD id " + Hex16(command.req_id) + " flags " +
                       Hex16(command.flags) + " from " + FormatEndpoint(datagram.from);
    if (route == Route::kNone) {
        Log(line + ", not answered");
        return;
    }
    std::vector<uint8_t> reply;
    if (identity.family == Family::kFfReply) {
        reply = BuildFfReply(identity);
    } else {
        auto ack = BuildDiscoveryAck(identity, command.req_id);
        reply.assign(ack.begin(), ack.end());
    }
    Send(camera, datagram.from, std::move(reply), route == Route::kBroadcast, knobs.reply_delay);
    model.Count([](Counters& c) { ++c.discovery_answered; });
    Log(line + " -> " + (identity.family == Family::kFfReply ? "0xFF reply " : "DISCOVERY_ACK ") + RouteName(route));
}

void FrontGvcp::ForceIp(size_t camera, const Datagram& datagram) {
    auto command = ParseForceIp(datagram.data, datagram.size);
    if (!command) {
        return;
    }
    CameraModel& model = Camera(camera);
    Identity identity = model.GetIdentity();
    if (command->mac != identity.mac) {
        return;  // meant for another camera
    }
    Knobs knobs = model.GetKnobs();
    model.Count([](Counters& c) { ++c.force_ip_seen; });
    std::string line = "gvcp " + Where(camera) + ": FORCEIP_CMD id " + Hex16(command->req_id) + " from " +
                       FormatEndpoint(datagram.from) + " to " + FormatIpv4(command->ip) + "/" +
                       FormatIpv4(command->netmask) + " gw " + FormatIpv4(command->gateway);
    // The model moves first, so whoever sees the answer finds the new
    // address; the answer still leaves from the old one (the sockets follow
    // after this handler).  An address of 0 asks a GigE camera to fall back
    // to its stored settings: nothing to take.
    if (knobs.force_ip_takes_address && command->ip != 0) {
        model.TakeAddress(command->ip, command->netmask, command->gateway);
        line += ", takes the address";
    }
    Route route = knobs.force_ip == Route::kAsAsked ? Route::kUnicast : knobs.force_ip;
    if (route == Route::kNone) {
        Log(line + ", not answered");
        return;
    }
    auto ack = BuildForceIpAck(command->req_id);
    Send(camera, datagram.from, std::vector<uint8_t>(ack.begin(), ack.end()), route == Route::kBroadcast,
         knobs.reply_delay, knobs.force_ip_from);
    model.Count([](Counters& c) { ++c.force_ip_answered; });
    line += std::string(" -> FORCEIP_ACK ") + RouteName(route);
    if (knobs.force_ip_from) {
        line += " from " + FormatIpv4(*knobs.force_ip_from);
    }
    Log(line);
}

}  // namespace zqemu
