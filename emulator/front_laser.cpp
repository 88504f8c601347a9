/*
 * Answers the laser scan datagrams sent to each camera's own address. A datagram is recorded and
 * run through that camera's receiver first. The knobs then decide whether its stage is answered,
 * refused, shortened or left silent, and a completed scan goes to the model before the reply is
 * sent.
 */
#include "emulator/front_laser.h"

namespace zqemu {

FrontLaser::FrontLaser(std::vector<CameraModel*> cameras, LogSink log)
    : UdpFrontEnd("laser", kLaserPort, cameras, std::move(log), false), receivers_(cameras.size()) {}

void FrontLaser::OnDatagram(size_t camera, const Datagram& datagram) {
    if (datagram.broadcast) {
        return;
    }
    CameraModel& model = Camera(camera);
    RecordDatagram(camera, datagram, kLaserPort);

    const Knobs knobs = model.GetKnobs();
    LaserReceiver& receiver = receivers_[camera];
    LaserReceiver::Outcome outcome = receiver.Handle(datagram.data, datagram.size, knobs.laser.whole_silent);
    std::string line = "laser " + Where(camera) + ": " + LaserStageName(outcome.stage) + " (" +
                       std::to_string(datagram.size) + " bytes) from " + FormatEndpoint(datagram.from);
    // These two cases return before the fault list is read, so a fault set for such a stage has no
    // effect here.
    if (outcome.stage == LaserStage::kUnexpected || (outcome.stage == LaserStage::kWhole && knobs.laser.whole_silent)) {
        Log(line + ", not answered");
        return;
    }
    const LaserFault* fault = nullptr;
    for (const LaserFault& candidate : knobs.laser.faults) {
        if (candidate.stage == outcome.stage) {
            fault = &candidate;
            break;
        }
    }
    if (fault != nullptr && fault->kind == LaserFault::Kind::kSilence) {
        receiver.Reset();
        Log(line + ", not answered");
        return;
    }
    // A refusal skips the branch that stores a scan, so a refused scan never reaches the model. A
    // fault value of 0 is sent as 1, since 0 is the code of an unfaulted reply.
    uint32_t code = 0;
    if (fault != nullptr && fault->kind == LaserFault::Kind::kCode) {
        code = fault->value != 0 ? fault->value : 1;
        receiver.Reset();
    } else if (outcome.completed) {
        line += ", scan of " + std::to_string(outcome.completed->values.size() / 4) + " values";
        model.AddLaserScan(std::move(*outcome.completed));
    }
    std::vector<uint8_t> reply = BuildLaserReply(outcome.stage, code);
    // A scan completed by this datagram is already stored by now. The length is capped at the full
    // reply, and a value of 0 empties it, so nothing is sent.
    if (fault != nullptr && fault->kind == LaserFault::Kind::kShort) {
        reply.resize(std::min<size_t>(fault->value, reply.size()));
        receiver.Reset();
    }
    Log(line + " -> code " + std::to_string(code));
    if (!reply.empty()) {
        Send(camera, datagram.from, std::move(reply), false, knobs.reply_delay);
    }
}

}  // namespace zqemu
