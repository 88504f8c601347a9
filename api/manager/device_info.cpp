/*
 * Turns a camera's internal record into the fixed-size public one and supplies the text
 * conversions this needs. The conversion writes text through one helper that bounds it to the
 * field, and takes its descriptive text from the camera tag. The tag is built from model name,
 * address and port on first request, then kept in the record.
 */
#include "api/manager/device_info.h"

#include <cstring>

#include "api/manager/device_types.h"

namespace FQAPI {

const char* DeviceModelName(int device_type) {
    switch (device_type) {
// Each row of the device type list becomes one case, so two rows with the same code would not
// compile.
#define ZQ_X_MODEL_CASE_(name, code, model) \
    case code:                              \
        return model;
        ZQ_DEVICE_TYPE_LIST(ZQ_X_MODEL_CASE_)
#undef ZQ_X_MODEL_CASE_
        default:
            return nullptr;
    }
}

void MakeCameraTag(const std::string& ip, int& port, int device_type, std::string& tag) {
    const char* model = DeviceModelName(device_type);
    tag = "camera_";
    tag += model != nullptr ? std::string(model) : std::to_string(device_type);
    tag += "_";
    tag += ip;
    tag += "_";
    tag += std::to_string(port);
}

std::string DeviceInfo::GetCameraTag(bool long_form) const {
    // A kept tag does not follow later changes of address, port or type; emptying camera_tag makes
    // the next call rebuild it.
    if (camera_tag.empty()) {
        // MakeCameraTag takes the port by non-const reference, which a member of a const object
        // cannot bind to, hence the copy.
        int port = control_port;
        MakeCameraTag(ip, port, device_type, camera_tag);
    }
    if (!long_form) {
        return camera_tag;
    }
    return camera_tag + "_" + std::to_string(handle) + "_" + camera_id;
}

std::string ReadTextField(const char (&field)[ZQ_TEXT_FIELD_SIZE]) {
    return std::string(field, strnlen(field, ZQ_TEXT_FIELD_SIZE));
}

void WriteTextField(char (&field)[ZQ_TEXT_FIELD_SIZE], const std::string& text) {
    std::memset(field, 0, ZQ_TEXT_FIELD_SIZE);
    std::memcpy(field, text.data(), text.size() < ZQ_TEXT_FIELD_SIZE ? text.size() : ZQ_TEXT_FIELD_SIZE);
}

void DeviceInfo::ToZqDeviceInfo(ZqDeviceInfo* out) const {
    if (out == nullptr) {
        return;
    }
    std::memset(static_cast<void*>(out), 0, sizeof(ZqDeviceInfo));
    out->handle = handle;
    out->dev_type = device_type;
    WriteTextField(out->ip, ip + ":" + std::to_string(control_port));

    // A 16-character GVCP id keeps characters 0-7 and 12-15; a second-family
    // id is kept whole.
    std::string id_text;
    if (camera_id.size() == 16) {
        id_text = camera_id.substr(0, 8) + camera_id.substr(12, 4);
    }
    // Runs second so that it overrides the shortening: "0123456789abcdef" becomes "01234567cdef"
    // above but stays whole here. An id that meets neither condition leaves the field all zeros.
    if (DeviceTypeTraitsOf(device_type).family == kFamilySecond && camera_id.size() < ZQ_TEXT_FIELD_SIZE) {
        id_text = camera_id;
    }
    WriteTextField(out->cameraid, id_text);

    WriteTextField(out->firmware_ver, firmware_version);
    WriteTextField(out->serial_number, serial_number);
    WriteTextField(out->mac, mac);
    WriteTextField(out->algor_ver, algorithm_version);
    WriteTextField(out->info, GetCameraTag(false));
    WriteTextField(out->netmask, netmask);
    WriteTextField(out->gateway, gateway);
}

std::string BytesToString(const uint8_t* bytes, int start, int end, bool hexadecimal, char separator) {
    std::string text;
    // Returning here also keeps count - 1 below from wrapping on an empty range.
    if (bytes == nullptr || end <= start) {
        return text;
    }
    // Written in place into room for the longest form, then cut to length.
    static const char kDigits[] = "0123456789abcdef";
    const size_t count = static_cast<size_t>(end - start);
    // Four decimal bytes with a separator reserve 12 + 3 = 15 characters; 10, 0, 0, 1 fill 8 of
    // them.
    text.resize(count * (hexadecimal ? 2 : 3) + (separator != 0 ? count - 1 : 0));
    char* out = &text[0];
    for (int i = start; i < end; ++i) {
        const uint8_t value = bytes[i];
        if (hexadecimal) {
            *out++ = kDigits[value >> 4];
            *out++ = kDigits[value & 0x0F];
        } else {
            if (value >= 100) {
                *out++ = kDigits[value / 100];
            }
            // Tests the whole value, not the tens digit, so 105 keeps its middle zero while 7 gets
            // no padding.
            if (value >= 10) {
                *out++ = kDigits[value / 10 % 10];
            }
            *out++ = kDigits[value % 10];
        }
        if (separator != 0 && i + 1 < end) {
            *out++ = separator;
        }
    }
    text.resize(static_cast<size_t>(out - text.data()));
    return text;
}

}  // namespace FQAPI
