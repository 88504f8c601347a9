/*
 * Answers discovery and address-change datagrams for each camera. A datagram is tested as TRGET
 * first, then as a TRSET matched against the camera's current id, and one that is neither is
 * dropped without a record. Both handlers count the request as seen before the knobs can silence
 * it, and as answered only after the send.
 */
#include "emulator/front_second.h"

#include "emulator/wire_second.h"

namespace zqemu {

FrontSecond::FrontSecond(std::vector<CameraModel*> cameras, LogSink log)
    : UdpFrontEnd("second", kSecondPort, std::move(cameras), std::move(log), true) {}

void FrontSecond::OnDatagram(size_t camera, const Datagram& datagram) {
    if (IsTrget(datagram.data, datagram.size)) {
        Trget(camera, datagram);
        return;
    }
    auto ip_text = MatchTrset(datagram.data, datagram.size, Camera(camera).GetIdentity().camera_id);
    if (ip_text) {
        // Only a matched TRSET is recorded; TRGET shows up in the counters and the log alone.
        RecordDatagram(camera, datagram, kSecondPort);
        Trset(camera, *ip_text, datagram);
    }
}

void FrontSecond::Trget(size_t camera, const Datagram& datagram) {
    CameraModel& model = Camera(camera);
    Identity identity = model.GetIdentity();
    Knobs knobs = model.GetKnobs();
    model.Count([](Counters& c) { ++c.trget_seen; });
    std::string line = "second " + Where(camera) + ": TRGET from " + FormatEndpoint(datagram.from);
    // Checked after the count, so a silent camera still shows that the host searched for it.
    if (knobs.trget == Knobs::TrgetForm::kNone) {
        Log(line + ", not answered");
        return;
    }
    std::string reply = BuildTrgetReply(identity.camera_id, FormatIpv4(identity.ip), FormatMac(identity.mac, '\0'),
                                        knobs.trget == Knobs::TrgetForm::kWithHash);
    Send(camera, datagram.from, std::vector<uint8_t>(reply.begin(), reply.end()), false, knobs.reply_delay);
    model.Count([](Counters& c) { ++c.trget_answered; });
    Log(line + " -> \"" + reply + "\"");
}

void FrontSecond::Trset(size_t camera, const std::string& ip_text, const Datagram& datagram) {
    CameraModel& model = Camera(camera);
    Knobs knobs = model.GetKnobs();
    model.Count([](Counters& c) { ++c.trset_seen; });
    auto new_ip = ParseIpv4(ip_text);
    std::string line = "second " + Where(camera) + ": TRSET \"" + ip_text + "\" from " + FormatEndpoint(datagram.from);
    std::optional<std::string> answer = knobs.trset_reply;
    // The objection replaces a configured reply only. With no reply configured the camera stays
    // silent even for an address that does not parse.
    if (answer && !new_ip) {
        answer = "1";  // the camera objects to an address it cannot take
    }
    // The model moves first (see FrontGvcp::ForceIp).
    if (new_ip && knobs.trset_takes_address) {
        model.TakeAddress(*new_ip, std::nullopt, std::nullopt);
        line += ", takes the address";
    }
    if (!answer) {
        Log(line + ", not answered");
        return;
    }
    // trset_from is handed to the send as it stands, and when set it is also named in the log line
    // as the reply's source.
    Send(camera, datagram.from, std::vector<uint8_t>(answer->begin(), answer->end()), false, knobs.reply_delay,
         knobs.trset_from);
    model.Count([](Counters& c) { ++c.trset_answered; });
    line += " -> \"" + *answer + "\"";
    if (knobs.trset_from) {
        line += " from " + FormatIpv4(*knobs.trset_from);
    }
    Log(line);
}

}  // namespace zqemu
