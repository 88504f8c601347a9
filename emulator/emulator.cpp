/*
 * Sorts the cameras by family and knobs into groups, builds the front ends each group needs and
 * runs them as one set. Changes in a camera model come back through listeners and are passed on to
 * the running front ends. The set is built and started in local variables and becomes visible to
 * those listeners only once all of it runs. fronts_mutex_ guards the handover in both directions,
 * so a notification finds either a complete running set or none.
 */
#include "emulator/emulator.h"

#include "emulator/front_ff_record.h"
#include "emulator/front_file.h"
#include "emulator/front_gvcp.h"
#include "emulator/front_gvsp_registers.h"
#include "emulator/front_laser.h"
#include "emulator/front_legacy.h"
#include "emulator/front_second.h"
#include "emulator/front_second_tcp.h"

namespace zqemu {

Emulator::Emulator(LogSink log) : log_(std::move(log)) {}

Emulator::~Emulator() { Stop(); }

CameraModel& Emulator::AddCamera(const Identity& identity, const Knobs& knobs) {
    // Models are held by pointer, so a growing vector does not move them and the references,
    // listeners and front ends that point at them stay valid.
    cameras_.push_back(std::make_unique<CameraModel>(identity, knobs));
    return *cameras_.back();
}

void Emulator::Start() {
    // A second Start replaces the running set: the old sockets must be gone before the same
    // addresses are bound again.
    Stop();
    std::vector<CameraModel*> gvcp;
    std::vector<CameraModel*> ff;
    std::vector<CameraModel*> second;
    std::vector<CameraModel*> legacy;
    std::vector<CameraModel*> laser;
    for (auto& camera : cameras_) {
        // Laser and legacy service come on top of the family's own front ends, so one camera can
        // appear in several lists.
        if (camera->GetIdentity().family != Family::kSecond && camera->GetKnobs().laser.enabled) {
            laser.push_back(camera.get());
        }
        if (camera->GetIdentity().family != Family::kSecond && camera->GetKnobs().legacy.enabled) {
            legacy.push_back(camera.get());
        }
        camera->SetAddressListener(
            [this, model = camera.get()](uint32_t old_ip, uint32_t new_ip) { AddressChanged(*model, old_ip, new_ip); });
        camera->SetRegisterListener([this, model = camera.get()](uint32_t address, uint32_t value) {
            RegisterWritten(*model, address, value);
        });
        camera->SetKnobsListener([this, model = camera.get()] { KnobsChanged(*model); });
        switch (camera->GetIdentity().family) {
            case Family::kFfReply:
                // This family speaks GVCP as well, so it joins both lists.
                ff.push_back(camera.get());
                gvcp.push_back(camera.get());
                break;
            case Family::kGvcp:
                gvcp.push_back(camera.get());
                break;
            case Family::kSecond:
                second.push_back(camera.get());
                break;
        }
    }
    std::vector<std::unique_ptr<FrontEnd>> fronts;
    FrontGvspRegisters* streams = nullptr;
    if (!gvcp.empty()) {
        fronts.push_back(std::make_unique<FrontGvcp>(gvcp, log_));
        fronts.push_back(std::make_unique<FrontFile>(gvcp, log_));
        auto senders = std::make_unique<FrontGvspRegisters>(gvcp, log_);
        // The plain pointer is taken before ownership moves into the list; the object itself stays
        // where it is.
        streams = senders.get();
        fronts.push_back(std::move(senders));
    }
    if (!ff.empty()) {
        fronts.push_back(std::make_unique<FrontFfRecord>(ff, log_));
    }
    if (!second.empty()) {
        fronts.push_back(std::make_unique<FrontSecond>(second, log_));
        fronts.push_back(std::make_unique<FrontSecondTcp>(second, log_));
    }
    if (!legacy.empty()) {
        fronts.push_back(std::make_unique<FrontLegacy>(legacy, log_));
    }
    if (!laser.empty()) {
        fronts.push_back(std::make_unique<FrontLaser>(laser, log_));
    }
    // If one front end throws, the whole list is stopped, including those not yet started, so Stop
    // has to work on a front end that never ran. Changes reported during this phase are dropped
    // because running_ is still false.
    try {
        for (auto& front : fronts) {
            front->Start();
        }
    } catch (...) {
        for (auto& front : fronts) {
            front->Stop();
        }
        throw;
    }
    std::lock_guard<std::mutex> lock(fronts_mutex_);
    fronts_ = std::move(fronts);
    streams_ = streams;
    running_ = true;
}

void Emulator::Stop() {
    std::vector<std::unique_ptr<FrontEnd>> fronts;
    {
        std::lock_guard<std::mutex> lock(fronts_mutex_);
        running_ = false;
        streams_ = nullptr;
        fronts.swap(fronts_);
    }
    // Joined outside the lock: a front end's thread may be in AddressChanged.
    for (auto& front : fronts) {
        front->Stop();
    }
}

void Emulator::AddressChanged(CameraModel& camera, uint32_t old_ip, uint32_t new_ip) {
    // The lock is held through the calls, so Stop cannot take the front ends away meanwhile. A
    // handler must therefore not call back into a method that takes this mutex.
    std::lock_guard<std::mutex> lock(fronts_mutex_);
    if (!running_) {
        return;
    }
    for (auto& front : fronts_) {
        front->OnAddressChanged(camera, old_ip, new_ip);
    }
}

void Emulator::RegisterWritten(CameraModel& camera, uint32_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(fronts_mutex_);
    if (!running_) {
        return;
    }
    for (auto& front : fronts_) {
        front->OnRegisterWritten(camera, address, value);
    }
}

void Emulator::KnobsChanged(CameraModel& camera) {
    std::lock_guard<std::mutex> lock(fronts_mutex_);
    if (!running_) {
        return;
    }
    for (auto& front : fronts_) {
        front->OnKnobsChanged(camera);
    }
}

FrontGvsp* Emulator::StreamSender(size_t index) {
    std::lock_guard<std::mutex> lock(fronts_mutex_);
    // The index counts cameras in the order they were added. The sender comes from a front end
    // that Stop destroys, so ask again after a restart.
    if (!running_ || streams_ == nullptr || index >= cameras_.size()) {
        return nullptr;
    }
    return streams_->Sender(*cameras_[index]);
}

}  // namespace zqemu
