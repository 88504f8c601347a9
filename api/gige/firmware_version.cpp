/*
 * Judges a version text in two steps: the part from the first underscore on is compared with date
 * thresholds to raise flags, then the number of dots selects one of two forms, each with its own
 * limits. Lines and flags gather as the checks run, so an early return keeps whatever was set
 * before it. It also leaves write_clock false, because that is decided only at the very end.
 */
#include "api/gige/firmware_version.h"

#include <algorithm>

#include "api/common/log_text.h"
#include "api/manager/device_types.h"

namespace FQAPI {

FirmwareCheck CheckFirmwareVersion(const std::string& version, int device_type, DeviceFlags& flags) {
    FirmwareCheck check;
    const DeviceTypeTraits traits = DeviceTypeTraitsOf(device_type);
    auto error = [&check](const std::string& text) { check.lines.push_back({true, text}); };
    auto warning = [&check](const std::string& text) { check.lines.push_back({false, text}); };
    // The camera's text, as its log lines show it.
    const std::string shown = EscapeForLog(version);

    const size_t underscore = version.find('_');
    if (underscore == std::string::npos) {
        error(" device firmware version is error, not find '_', device version:" + shown);
        flags.old_firmware = true;
        return check;
    }
    // Dates compare as plain texts: "_230510" against the thresholds.
    const std::string date = version.substr(underscore);
    // The underscore is part of both sides, so "_230615" passes this threshold and the next but
    // not "_230626".
    if (date >= "_230510") {
        flags.request_resend = true;
    }
    if (date >= "_230608") {
        flags.tcp_file_transfer = true;
    }
    if (date >= "_230626") {
        flags.avoid_io_result = true;
    }
    // Null means the type has no such limit; it is tested first because a std::string must not be
    // compared with a null pointer.
    if (traits.old_firmware_before != nullptr && date < traits.old_firmware_before) {
        flags.old_firmware = true;
    }

    const auto dots = std::count(version.begin(), version.end(), '.');
    if (dots < 3) {
        // The "V" form: V1.1.3_240105 is version V1.1.
        const size_t last_dot = version.rfind('.');
        // Without this test, substr would get npos as its length and return the whole text as the
        // version.
        if (last_dot == std::string::npos) {
            error(" device firmware version is error, not find '.', device version:" + shown);
            flags.old_firmware = true;
            return check;
        }
        const std::string v = version.substr(0, last_dot);
        if (v < "V1.0") {
            error(
                " device firmware version is lower, please upgrade the dev firmware to after V1.0 version, device "
                "version:" +
                shown);
            flags.old_firmware = true;
            return check;
        }
        flags.algorithm_support = true;
        flags.image_size_preread = true;
        // The only check that returns a nonzero result; firmware that is too old keeps 0 and is
        // marked by old_firmware.
        if (traits.highest_version < v) {
            error(" device firmware version is high, please upgrade the sdk version, device version:" + shown);
            check.result = -8;
            check.summary = false;
            return check;
        }
    } else {
        if (date < traits.oldest_date) {
            error(
                " device firmware version is lower, please upgrade the dev firmware to after 230307 version, device "
                "version:" +
                shown);
            flags.old_firmware = true;
            return check;
        }
        flags.algorithm_support = date >= "_230318";
        warning(flags.algorithm_support ? " device firmware version support algor, device version:" + shown
                                        : " device firmware version not support algor, device version:" + shown);
        // The two thresholds differ: "_230320" supports the algorithms but not the pre-read.
        flags.image_size_preread = date >= "_230324";
        warning(flags.image_size_preread
                    ? " device firmware version support preget width, device version:" + shown
                    : " device firmware version not support preget width, device version:" + shown);
    }
    // Newer firmware of some types keeps its own clock.
    check.write_clock = !(date >= "_230629" && traits.own_clock_on_newer_firmware);
    return check;
}

}  // namespace FQAPI
