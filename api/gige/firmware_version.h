// What a camera's firmware version text says about the firmware: the six
// device flags, whether this library may drive it at all, and whether the
// host's clock is written to it.  A pure function of the text and the
// device type; the device object logs the lines and writes the clock.
#pragma once

#include <string>
#include <vector>

namespace FQAPI {

// The device flags, in the order the device layer hands them out.
struct DeviceFlags {
    bool request_resend = false;      // the camera answers re-sent requests: the control channel's retry mode
    bool tcp_file_transfer = false;   // uploads and firmware go over the TCP file channel
    bool avoid_io_result = false;     // the avoid-I/O result and obstacle-mode registers exist
    bool algorithm_support = false;   // the firmware runs the on-camera algorithms
    bool image_size_preread = false;  // the firmware reports its image sizes before streaming
    bool old_firmware = false;        // too old (or unreadable) to stream with this library
};

struct FirmwareLine {
    bool error = false;  // Error, else Warning
    std::string text;    // after the camera tag
};

struct FirmwareCheck {
    int result = 0;            // 0, or -8 (ZQ_E_API_NEED_UPDATE): firmware newer than this library knows
    bool write_clock = false;  // the host's clock goes to the camera
    bool summary = true;       // the summary line is written (not after a refusal)
    std::vector<FirmwareLine> lines;
};

// Reads `version` (the firmware text of the camera, e.g. "1.0.2.5_230510" or
// "V1.1.3_240105") for a camera of `device_type` and sets the flags it
// allows; flags already set stay set, except that the dotted form decides
// the algorithm and pre-read flags either way.
FirmwareCheck CheckFirmwareVersion(const std::string& version, int device_type, DeviceFlags& flags);

}  // namespace FQAPI
