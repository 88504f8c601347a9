/*
 * Receives firmware and parameter files block by block and answers each datagram with a code. The
 * datagram is classified first, because a fault is chosen by stage and block index before the
 * receiver handles it. Without a silencing or refusing fault the receiver takes it, and a finished
 * transfer is stored in the model before the reply goes out.
 */
#include "emulator/front_legacy.h"

#include "emulator/md5.h"

namespace zqemu {

namespace {

// The first match in list order wins. The index counts only for blocks: a block fault with index 3
// leaves block 4 alone, while a remainder fault matches whatever its index. The pointer refers
// into the caller's list, which must outlive it.
const LegacyFault* FindFault(const std::vector<LegacyFault>& faults, LegacyStage stage, uint32_t index) {
    for (const LegacyFault& fault : faults) {
        if (fault.stage == stage && (stage != LegacyStage::kBlock || fault.index == index)) {
            return &fault;
        }
    }
    return nullptr;
}

}  // namespace

// The list is copied to the base, not moved, because receivers_ takes its size from it afterwards.
FrontLegacy::FrontLegacy(std::vector<CameraModel*> cameras, LogSink log)
    : UdpFrontEnd("legacy", kLegacyPort, cameras, std::move(log), false), receivers_(cameras.size()) {}

void FrontLegacy::OnDatagram(size_t camera, const Datagram& datagram) {
    if (datagram.broadcast) {
        return;
    }
    CameraModel& model = Camera(camera);
    RecordDatagram(camera, datagram, kLegacyPort);

    Knobs knobs = model.GetKnobs();
    LegacyReceiver& receiver = receivers_[camera];
    uint32_t index = 0;
    LegacyStage stage = receiver.Classify(datagram.data, datagram.size, &index);
    std::string line = "legacy " + Where(camera) + ": " + LegacyStageName(stage);
    if (stage == LegacyStage::kBlock || stage == LegacyStage::kRemainder) {
        line += " " + std::to_string(index);
    }
    line += " (" + std::to_string(datagram.size) + " bytes) from " + FormatEndpoint(datagram.from);

    const LegacyFault* fault = FindFault(knobs.legacy.faults, stage, index);
    // Returning before Handle leaves the datagram out of the transfer, as if it had been lost.
    if (fault != nullptr && fault->kind == LegacyFaultKind::kSilence) {
        Log(line + ", not answered");
        return;
    }
    LegacyOutcome outcome;
    if (fault != nullptr && fault->kind == LegacyFaultKind::kRefuse) {
        receiver = LegacyReceiver();  // the refusal drops the transfer
        outcome.stage = stage;
        outcome.index = index;
        outcome.code = fault->value != 0 ? fault->value : 1;
    } else {
        outcome = receiver.Handle(datagram.data, datagram.size);
    }
    if (outcome.received) {
        bool firmware = outcome.received->mode == kLegacyModeFirmware;
        StoredFile file;
        file.file_type = firmware ? 5 : 2;
        file.msg_index = outcome.received->block_id;
        file.name = firmware ? "legacy-firmware" : "legacy-param";
        // The hash has to be taken before the next statement moves the data away.
        file.md5 = Md5Hex(outcome.received->data.data(), outcome.received->data.size());
        file.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(outcome.received->data));
        line += ", kept " + std::to_string(file.bytes->size()) + " bytes as " + file.name;
        model.StoreUpload(std::move(file));
    }
    auto reply = BuildLegacyReply(outcome.stage, outcome.code, static_cast<uint16_t>(outcome.index));
    size_t size = reply.size();
    // Only the reply is cut; the receiver has already handled the datagram. Values 1 to 5 are used
    // as the length, and others, such as 0 or 9, give 5 bytes.
    if (fault != nullptr && fault->kind == LegacyFaultKind::kShort) {
        size = fault->value >= 1 && fault->value <= 5 ? fault->value : 5;
    }
    Send(camera, datagram.from, std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(size)), false,
         knobs.reply_delay);
    Log(line + " -> code " + std::to_string(outcome.code) +
        (size != reply.size() ? ", " + std::to_string(size) + " bytes" : std::string()));
}

}  // namespace zqemu
