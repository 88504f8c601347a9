#include "emulator/front_gvcp.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

// The first address a request names (0 when it names none).
uint32_t FirstAddress(const GvcpCommand& command, const Datagram& datagram) {
    if (command.length < 4 || datagram.size < 12) {
        return 0;
    }
    const uint8_t* p = datagram.data + 8;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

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

// The request as the model records it.
ControlRecord RecordOf(const GvcpCommand& command, const Datagram& datagram, uint32_t address) {
    ControlRecord record;
    record.from = datagram.from;
    record.command = command.command;
    record.req_id = command.req_id;
    record.address = address;
    record.bytes.assign(datagram.data, datagram.data + datagram.size);
    return record;
}

// What a control request asks, as the answering steps read it.
struct ControlRequest {
    const GvcpCommand& command;
    const Datagram& datagram;
    uint32_t address;  // the first it names
    const ControlPlan& plan;
};

// The answer the camera gives when nothing is wrong, and how much a write
// took (WRITEREG: registers; WRITEMEM: bytes), which the index fault reads.
struct ControlAnswer {
    std::vector<uint8_t> ack;
    uint16_t written = 0;
};

ControlAnswer ReadRegAnswer(CameraModel& model, const ControlRequest& request) {
    const ControlKnobs& knobs = request.plan.knobs;
    std::vector<uint32_t> values;
    uint16_t status = kStatusSuccess;
    for (uint32_t reg : ParseReadReg(request.datagram.data, request.datagram.size)) {
        std::optional<uint32_t> value =
            reg == kPrivilegeRegister
                ? model.ReadControlPrivilege(request.datagram.from, knobs.privilege_held_elsewhere)
                : model.ReadRegister(reg);
        auto forced = knobs.read_back.find(reg);
        if (forced != knobs.read_back.end()) {
            value = forced->second;
        }
        if (!value) {
            value = knobs.unknown_register_value;
        }
        if (!value) {
            status = knobs.unknown_register_status;
            values.clear();
            break;
        }
        values.push_back(*value);
    }
    return {BuildReadRegAck(status, request.command.req_id, values)};
}

ControlAnswer WriteRegAnswer(CameraModel& model, const ControlRequest& request) {
    uint16_t status = kStatusSuccess;
    uint16_t written = 0;
    for (const auto& pair : ParseWriteReg(request.datagram.data, request.datagram.size)) {
        if (pair.first == kPrivilegeRegister) {
            status =
                model.WriteControlPrivilege(request.datagram.from, pair.second, request.plan.knobs.privilege_exclusive);
            if (status != kStatusSuccess) {
                break;
            }
        } else if (model.WriteRegister(pair.first, pair.second)) {
            NoteNetworkWrite(model, pair.first, pair.second);
        } else {
            status = kStatusInvalidAddress;  // no room for another register
            break;
        }
        ++written;
    }
    return {BuildWriteRegAck(status, request.command.req_id, written), written};
}

// The bytes the "longer" faults add to a READMEM answer (2 each that names none).
uint32_t LongerBy(const std::vector<ControlFault>& faults) {
    uint32_t extra = 0;
    for (const ControlFault& fault : faults) {
        if (fault.kind == ControlFaultKind::kLonger) {
            extra += fault.value != 0 ? fault.value : 2;
        }
    }
    return extra;
}

// `size` bytes from `address`, then `extra` more: what follows in the area,
// or zeros past its end.  Empty when the first `size` are not memory.
std::optional<std::vector<uint8_t>> ReadAnswerBytes(const CameraModel& model, uint32_t address, uint32_t size,
                                                    uint32_t extra) {
    auto bytes = model.ReadMemory(address, size);
    if (!bytes || extra == 0) {
        return bytes;
    }
    auto more = model.ReadMemory(address, size + extra);
    if (more) {
        return more;
    }
    bytes->resize(size + extra, 0);
    return bytes;
}

ControlAnswer ReadMemAnswer(CameraModel& model, const ControlRequest& request) {
    const uint16_t id = request.command.req_id;
    const ControlKnobs& knobs = request.plan.knobs;
    auto asked = ParseReadMem(request.datagram.data, request.datagram.size);
    if (!asked) {
        return {BuildReadMemAck(kStatusInvalidParameter, id, request.address, {})};
    }
    if (knobs.failing_document_reads.count(asked->address) != 0) {
        return {BuildReadMemAck(kStatusAccessDenied, id, asked->address, {})};
    }
    uint32_t size = asked->count;
    if (!knobs.readmem_full_reply && !OneDatagramRead(asked->address, asked->count)) {
        size = std::min<uint32_t>(size, kReplyDataMax);
    }
    auto bytes = ReadAnswerBytes(model, asked->address, size, LongerBy(request.plan.faults));
    if (!bytes) {
        return {BuildReadMemAck(kStatusInvalidAddress, id, asked->address, {})};
    }
    return {BuildReadMemAck(kStatusSuccess, id, asked->address, *bytes)};
}

ControlAnswer WriteMemAnswer(CameraModel& model, const ControlRequest& request) {
    const uint16_t id = request.command.req_id;
    auto asked = ParseWriteMem(request.datagram.data, request.datagram.size);
    if (!asked) {
        return {BuildWriteMemAck(kStatusInvalidParameter, id, 0)};
    }
    if (!model.WriteMemory(asked->address, asked->bytes.data(), asked->bytes.size())) {
        return {BuildWriteMemAck(kStatusInvalidAddress, id, 0)};
    }
    const auto written = static_cast<uint16_t>(asked->bytes.size());
    NoteIdentityWrite(model, asked->address, asked->bytes);
    return {BuildWriteMemAck(kStatusSuccess, id, written), written};
}

// Each control command: its name in the log and the step that answers it.
struct ControlCommandRow {
    uint16_t command;
    const char* name;
    ControlAnswer (*answer)(CameraModel& model, const ControlRequest& request);
};

constexpr ControlCommandRow kControlCommands[] = {
    {kReadRegCmd, "READREG_CMD", ReadRegAnswer},
    {kWriteRegCmd, "WRITEREG_CMD", WriteRegAnswer},
    {kReadMemCmd, "READMEM_CMD", ReadMemAnswer},
    {kWriteMemCmd, "WRITEMEM_CMD", WriteMemAnswer},
};

const ControlCommandRow& ControlCommandOf(uint16_t command) {
    for (const ControlCommandRow& row : kControlCommands) {
        if (row.command == command) {
            return row;
        }
    }
    return kControlCommands[3];  // only the four reach here
}

// Whether, how often and how late the answer goes, and how much of it.
struct Delivery {
    bool answer = true;
    int copies = 1;
    std::chrono::milliseconds delay{0};
    size_t cut = 0;
};

// One fault on the answer: what it says, how long it is, or whether and
// when it goes.
void ApplyControlFault(const ControlFault& fault, const ControlRequest& request, uint16_t previous_id,
                       ControlAnswer& answer, Delivery& delivery) {
    std::vector<uint8_t>& ack = answer.ack;
    const uint16_t command = request.command.command;
    switch (fault.kind) {
        case ControlFaultKind::kNoReply:
            delivery.answer = false;
            break;
        case ControlFaultKind::kDelay:
            delivery.delay += std::chrono::milliseconds(fault.value);
            break;
        case ControlFaultKind::kTwice:
            delivery.copies = 2;
            break;
        case ControlFaultKind::kStaleId:
            SetAckId(ack, fault.value != 0 ? static_cast<uint16_t>(fault.value) : previous_id);
            break;
        case ControlFaultKind::kWrongAck:
            SetAckCommand(ack,
                          fault.value != 0 ? static_cast<uint16_t>(fault.value) : static_cast<uint16_t>(command + 3));
            break;
        case ControlFaultKind::kShort:
            delivery.cut = std::min<size_t>(delivery.cut, fault.value);
            break;
        case ControlFaultKind::kStatus:
            SetAckStatus(ack, static_cast<uint16_t>(fault.value));
            break;
        case ControlFaultKind::kPayloadLength:
            SetAckLength(ack, static_cast<uint16_t>(fault.value));
            break;
        case ControlFaultKind::kOtherAddress:
            if (command == kReadMemCmd) {
                SetAckLong(ack, 8, request.address + (fault.value != 0 ? fault.value : 4));
            }
            break;
        case ControlFaultKind::kLonger:
            break;  // in the data already
        case ControlFaultKind::kIndex:
            if (command == kWriteMemCmd) {
                SetAckWord(
                    ack, 10,
                    fault.value != 0 ? static_cast<uint16_t>(fault.value) : static_cast<uint16_t>(answer.written + 1));
            }
            break;
    }
}

// The faults in their order on the answer; the answer cut to the shortest
// length they ask.
Delivery ApplyControlFaults(const ControlRequest& request, uint16_t previous_id, ControlAnswer& answer) {
    Delivery delivery;
    delivery.delay = request.plan.reply_delay;
    delivery.cut = answer.ack.size();
    for (const ControlFault& fault : request.plan.faults) {
        ApplyControlFault(fault, request, previous_id, answer, delivery);
    }
    answer.ack.resize(delivery.cut);
    return delivery;
}

// The log line of a control request and its answer.
std::string ControlLine(const std::string& where, const ControlRequest& request, const std::vector<uint8_t>& ack,
                        const Delivery& delivery) {
    std::string line = "gvcp " + where + ": " + ControlCommandOf(request.command.command).name + " id " +
                       Hex16(request.command.req_id) + " addr " + Hex32(request.address) + " from " +
                       FormatEndpoint(request.datagram.from);
    if (!delivery.answer) {
        return line + ", not answered";
    }
    line += " -> " + std::to_string(ack.size()) + " bytes";
    if (ack.size() >= 2) {
        line += ", status " + Hex16(static_cast<uint16_t>((ack[0] << 8) | ack[1]));
    }
    if (delivery.copies > 1) {
        line += ", twice";
    }
    if (delivery.delay.count() > 0) {
        line += " after " + std::to_string(delivery.delay.count()) + " ms";
    }
    return line;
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
    const uint16_t previous_id = NoteRequestId(camera, command.req_id);
    const uint32_t address = FirstAddress(command, datagram);
    const ControlPlan plan = model.TakeControlRequest(RecordOf(command, datagram, address));

    const ControlRequest request{command, datagram, address, plan};
    ControlAnswer answer = ControlCommandOf(command.command).answer(model, request);
    const Delivery delivery = ApplyControlFaults(request, previous_id, answer);
    if (Logging()) {
        Log(ControlLine(Where(camera), request, answer.ack, delivery));
    }
    if (delivery.answer) {
        SendControlAnswer(camera, datagram.from, std::move(answer.ack), delivery.copies, delivery.delay);
    }
}

uint16_t FrontGvcp::NoteRequestId(size_t camera, uint16_t req_id) {
    RecentIds& ids = recent_ids_[camera];
    if (req_id != ids.current) {
        ids.previous = ids.current;
        ids.current = req_id;
    }
    return ids.previous;
}

void FrontGvcp::SendControlAnswer(size_t camera, const sockaddr_in& to, std::vector<uint8_t> ack, int copies,
                                  std::chrono::milliseconds delay) {
    CameraModel& model = Camera(camera);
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
