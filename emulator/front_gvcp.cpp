#include "emulator/front_gvcp.h"

#include <algorithm>
#include <cstdio>

namespace zqemu {

namespace {

std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

std::string Hex32(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

constexpr uint32_t kPrivilegeRegister = 0x0A00;
constexpr size_t kReplyDataMax = 1460;  // what a 1472-byte reply holds after the 12-byte head
constexpr uint16_t kCustomPiece = 1472;
constexpr uint32_t kCustomAreaSize = 0x20000;
constexpr uint32_t kCustomAreas[] = {0x1000B178, 0x1005C000};  // the SDK data and user data areas

// The large blocks the host reads in one datagram of count + 12 bytes: the
// documents kept in camera memory, and the full pieces of the two custom
// areas.  Every other read is answered within 1472 bytes.
bool OneDatagramRead(uint32_t address, uint16_t count) {
    static const uint32_t kBlocks[] = {0x10008128, 0x10008D28, 0x1002B1B8, 0x1000A528, 0x10009928,
                                       0x1000B178, 0x1005C000, 0x1002B178, 0x1002BDF0};
    if (std::find(std::begin(kBlocks), std::end(kBlocks), address) != std::end(kBlocks)) {
        return true;
    }
    for (uint32_t base : kCustomAreas) {
        if (count == kCustomPiece && address >= base && address - base < kCustomAreaSize) {
            return true;
        }
    }
    return false;
}

const char* CommandName(uint16_t command) {
    switch (command) {
        case kReadRegCmd:
            return "READREG_CMD";
        case kWriteRegCmd:
            return "WRITEREG_CMD";
        case kReadMemCmd:
            return "READMEM_CMD";
        default:
            return "WRITEMEM_CMD";
    }
}

// The first address a request names (0 when it names none).
uint32_t FirstAddress(const GvcpCommand& command, const Datagram& datagram) {
    if (command.length < 4 || datagram.size < 12) {
        return 0;
    }
    const uint8_t* p = datagram.data + 8;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

namespace {

// Records the writes of the camera's identity areas and persistent network
// registers, as a camera that keeps them for its next start would.
void NoteIdentityWrite(CameraModel& model, uint32_t address, const std::vector<uint8_t>& bytes) {
    static const std::pair<uint32_t, const char*> kAreas[] = {
        {0x1000B128, "mac"}, {0x1000B138, "sn"}, {0x1000B148, "cameraid"}};
    for (const auto& [area, what] : kAreas) {
        if (address == area) {
            model.AddIdentityWrite({what, std::string(bytes.begin(), bytes.end())});
        }
    }
}

void NoteNetworkWrite(CameraModel& model, uint32_t address, uint32_t value) {
    static const std::pair<uint32_t, const char*> kRegisters[] = {
        {0x064C, "ip"}, {0x065C, "mask"}, {0x066C, "gateway"}};
    for (const auto& [reg, what] : kRegisters) {
        if (address == reg) {
            model.AddIdentityWrite({what, FormatIpv4(value)});
        }
    }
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
        case kReadRegCmd:
        case kWriteRegCmd:
        case kReadMemCmd:
        case kWriteMemCmd:
            // Only to the camera's own address: a broadcast is no control request.
            if (!datagram.broadcast) {
                Control(camera, *command, datagram);
            }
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

void FrontGvcp::Control(size_t camera, const GvcpCommand& command, const Datagram& datagram) {
    CameraModel& model = Camera(camera);
    if (model.DropWhileUnplugged()) {
        return;  // the cable is out
    }
    RecentIds& ids = recent_ids_[camera];
    if (command.req_id != ids.current) {
        ids.previous = ids.current;
        ids.current = command.req_id;
    }
    ControlRecord record;
    record.from = datagram.from;
    record.command = command.command;
    record.req_id = command.req_id;
    record.address = FirstAddress(command, datagram);
    record.bytes.assign(datagram.data, datagram.data + datagram.size);
    const uint32_t address = record.address;
    const ControlPlan plan = model.TakeControlRequest(std::move(record));

    // The answer the camera gives when nothing is wrong.
    std::vector<uint8_t> ack;
    uint16_t written = 0;  // WRITEREG: registers; WRITEMEM: bytes
    switch (command.command) {
        case kReadRegCmd: {
            std::vector<uint32_t> values;
            uint16_t status = kStatusSuccess;
            for (uint32_t reg : ParseReadReg(datagram.data, datagram.size)) {
                std::optional<uint32_t> value =
                    reg == kPrivilegeRegister
                        ? model.ReadControlPrivilege(datagram.from, plan.knobs.privilege_held_elsewhere)
                        : model.ReadRegister(reg);
                auto forced = plan.knobs.read_back.find(reg);
                if (forced != plan.knobs.read_back.end()) {
                    value = forced->second;
                }
                if (!value) {
                    value = plan.knobs.unknown_register_value;
                }
                if (!value) {
                    status = plan.knobs.unknown_register_status;
                    values.clear();
                    break;
                }
                values.push_back(*value);
            }
            ack = BuildReadRegAck(status, command.req_id, values);
            break;
        }
        case kWriteRegCmd: {
            uint16_t status = kStatusSuccess;
            for (const auto& pair : ParseWriteReg(datagram.data, datagram.size)) {
                if (pair.first == kPrivilegeRegister) {
                    status = model.WriteControlPrivilege(datagram.from, pair.second, plan.knobs.privilege_exclusive);
                    if (status != kStatusSuccess) {
                        break;
                    }
                } else {
                    model.WriteRegister(pair.first, pair.second);
                    NoteNetworkWrite(model, pair.first, pair.second);
                }
                ++written;
            }
            ack = BuildWriteRegAck(status, command.req_id, written);
            break;
        }
        case kReadMemCmd: {
            auto request = ParseReadMem(datagram.data, datagram.size);
            if (!request) {
                ack = BuildReadMemAck(kStatusInvalidParameter, command.req_id, address, {});
                break;
            }
            if (plan.knobs.failing_document_reads.count(request->address) != 0) {
                ack = BuildReadMemAck(kStatusAccessDenied, command.req_id, request->address, {});
                break;
            }
            uint32_t size = request->count;
            if (!plan.knobs.readmem_full_reply && !OneDatagramRead(request->address, request->count)) {
                size = std::min<uint32_t>(size, kReplyDataMax);
            }
            uint32_t extra = 0;
            for (const ControlFault& fault : plan.faults) {
                if (fault.kind == ControlFaultKind::kLonger) {
                    extra += fault.value != 0 ? fault.value : 2;
                }
            }
            auto bytes = model.ReadMemory(request->address, size);
            if (!bytes) {
                ack = BuildReadMemAck(kStatusInvalidAddress, command.req_id, request->address, {});
                break;
            }
            // Longer than asked: what follows in the area, or zeros past its end.
            if (extra > 0) {
                auto more = model.ReadMemory(request->address, size + extra);
                if (more) {
                    bytes = std::move(more);
                } else {
                    bytes->resize(size + extra, 0);
                }
            }
            ack = BuildReadMemAck(kStatusSuccess, command.req_id, request->address, *bytes);
            break;
        }
        default: {
            auto request = ParseWriteMem(datagram.data, datagram.size);
            if (!request) {
                ack = BuildWriteMemAck(kStatusInvalidParameter, command.req_id, 0);
            } else if (!model.WriteMemory(request->address, request->bytes.data(), request->bytes.size())) {
                ack = BuildWriteMemAck(kStatusInvalidAddress, command.req_id, 0);
            } else {
                written = static_cast<uint16_t>(request->bytes.size());
                ack = BuildWriteMemAck(kStatusSuccess, command.req_id, written);
                NoteIdentityWrite(model, request->address, request->bytes);
            }
            break;
        }
    }

    // The faults: what the answer says first, then how long it is, then
    // whether and when it goes.
    bool answer = true;
    int copies = 1;
    std::chrono::milliseconds delay = plan.reply_delay;
    size_t cut = ack.size();
    for (const ControlFault& fault : plan.faults) {
        switch (fault.kind) {
            case ControlFaultKind::kNoReply:
                answer = false;
                break;
            case ControlFaultKind::kDelay:
                delay += std::chrono::milliseconds(fault.value);
                break;
            case ControlFaultKind::kTwice:
                copies = 2;
                break;
            case ControlFaultKind::kStaleId:
                SetAckId(ack, fault.value != 0 ? static_cast<uint16_t>(fault.value) : ids.previous);
                break;
            case ControlFaultKind::kWrongAck:
                SetAckCommand(ack, fault.value != 0 ? static_cast<uint16_t>(fault.value)
                                                    : static_cast<uint16_t>(command.command + 3));
                break;
            case ControlFaultKind::kShort:
                cut = std::min<size_t>(cut, fault.value);
                break;
            case ControlFaultKind::kStatus:
                SetAckStatus(ack, static_cast<uint16_t>(fault.value));
                break;
            case ControlFaultKind::kPayloadLength:
                SetAckLength(ack, static_cast<uint16_t>(fault.value));
                break;
            case ControlFaultKind::kOtherAddress:
                if (command.command == kReadMemCmd) {
                    SetAckLong(ack, 8, address + (fault.value != 0 ? fault.value : 4));
                }
                break;
            case ControlFaultKind::kLonger:
                break;  // in the data above
            case ControlFaultKind::kIndex:
                if (command.command == kWriteMemCmd) {
                    SetAckWord(
                        ack, 10,
                        fault.value != 0 ? static_cast<uint16_t>(fault.value) : static_cast<uint16_t>(written + 1));
                }
                break;
        }
    }
    ack.resize(cut);

    if (Logging()) {
        std::string line = "gvcp " + Where(camera) + ": " + CommandName(command.command) + " id " +
                           Hex16(command.req_id) + " addr " + Hex32(address) + " from " + FormatEndpoint(datagram.from);
        if (!answer) {
            line += ", not answered";
        } else {
            line += " -> " + std::to_string(ack.size()) + " bytes";
            if (ack.size() >= 2) {
                line += ", status " + Hex16(static_cast<uint16_t>((ack[0] << 8) | ack[1]));
            }
            if (copies > 1) {
                line += ", twice";
            }
            if (delay.count() > 0) {
                line += " after " + std::to_string(delay.count()) + " ms";
            }
        }
        Log(line);
    }
    if (!answer) {
        return;
    }
    const sockaddr_in to = datagram.from;
    auto deliver = [this, camera, to, ack = std::move(ack), copies, &model] {
        for (int i = 0; i < copies; ++i) {
            Send(camera, to, ack, false, std::chrono::milliseconds(0));
        }
        model.Count([copies](Counters& c) { c.control_answered += static_cast<uint64_t>(copies); });
    };
    if (delay.count() > 0) {
        RunLater(delay, std::move(deliver));
    } else {
        deliver();
    }
}

}  // namespace zqemu
