// The settings of FQAPI::DeviceGige that are not plain features: the
// camera's MAC address, serial number and camera id, its persistent network
// settings, the user's custom id and the region of the depth image.

#include <optional>
#include <string>

#include "api/common/common_net.h"
#include "api/common/logging.h"
#include "api/gige/device_gige.h"
#include "api/gige/gige_feature_regs.h"

namespace FQAPI {

namespace {

constexpr int kRequestMs = 2000;
// The three identity areas lie 16 bytes apart: a longer text would run into
// the next one.
constexpr uint32_t kModifyMacMem = 0x1000B128;     // MODIFY_MAC_ADDR
constexpr uint32_t kModifySerialMem = 0x1000B138;  // MODIFY_SN_ADDR
constexpr uint32_t kModifyIdMem = 0x1000B148;      // MODIFY_VENID_ADDR
constexpr size_t kIdentityTextMax = 16;
constexpr uint32_t kIpReg = 0x064C;       // IP_REG
constexpr uint32_t kIpMaskReg = 0x065C;   // IP_MASK_REG
constexpr uint32_t kGatewayReg = 0x066C;  // IP_GETWAY_REG
constexpr uint32_t kCustomIdMem = 0x1007C000;
constexpr size_t kCustomIdMax = 128;
constexpr uint32_t kSaveParamReg = 0x10000014;  // ZQ_CMD_SAVE_PARAM
constexpr int kRegionIds[4] = {ZQ_INT_3D_IMAGE_OFFSET_X, ZQ_INT_3D_IMAGE_OFFSET_Y, TOF_Roi_brx, TOF_Roi_bry};

}  // namespace

bool DeviceGige::set_camera_info(std::string mac, std::string serial, std::string camera_id) {
    bool ok = true;
    const struct {
        const std::string& text;
        uint32_t addr;
        const char* label;
    } areas[] = {
        {mac, kModifyMacMem, " mac:"}, {serial, kModifySerialMem, " sn:"}, {camera_id, kModifyIdMem, " cameraid:"}};
    for (const auto& area : areas) {
        if (area.text.empty()) {
            continue;
        }
        // The whole length is checked before it is narrowed for the request.
        const bool fits = area.text.size() <= kIdentityTextMax;
        if (!fits) {
            LOG(ERROR) << Tag() << " set_camera_info, text longer than " << kIdentityTextMax
                       << " bytes:" << area.text.size() << area.label << area.text;
        }
        ok = fits && set_mem(area.addr, area.text.data(), static_cast<uint16_t>(area.text.size())) && ok;
        LOG(WARNING) << Tag() << " set_camera_info, ret:" << ok << area.label << area.text;
    }
    return ok;
}

bool DeviceGige::set_camera_ipv4(std::string ip, std::string mask, std::string gateway) {
    auto refuse = [this](const char* text) {
        LOG(ERROR) << "set_camera_ipv4 " << Tag() << text;
        return false;
    };
    if (!opened_.load()) {
        return refuse(" set_camera_ipv4 failed, not open");
    }
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway_address = 0;
    if (!ParseIpv4(ip, address)) {
        return refuse(" set_camera_ipv4 failed, ip param illegal");
    }
    if (!ParseIpv4(mask, netmask)) {
        return refuse(" set_camera_ipv4 failed, mask param illegal");
    }
    if (!ParseIpv4(gateway, gateway_address)) {
        return refuse(" set_camera_ipv4 failed, getway param illegal");
    }
    // The camera must not take an address of this host: the one it was
    // opened through first, then every other, compared as addresses (the
    // same address can be written as several texts).
    if (const std::optional<std::string> local = HostAddressText(address, device_info()->local_ip)) {
        LOG(ERROR) << Tag() << " set_camera_ipv4 error, modify dst ip:" << ip << " is same as local host ip:" << *local
                   << " please ensure dst camera ip different local host ip";
        return false;
    }
    bool ok = set_reg(kIpReg, address, kRequestMs);
    ok = set_reg(kIpMaskReg, netmask, kRequestMs) && ok;
    ok = set_reg(kGatewayReg, gateway_address, kRequestMs) && ok;
    LOG(WARNING) << Tag() << " set_camera_ipv4, ret:" << ok << " src_ip:" << device_info()->ip << " dst_ip:" << ip
                 << " mask:" << mask << " getway:" << gateway;
    return ok;
}

bool DeviceGige::set_custom_id(const std::string& text) {
    bool ok = false;
    if (text.size() > kCustomIdMax) {
        LOG(ERROR) << Tag() << " set_custom_id, text longer than " << kCustomIdMax << " bytes:" << text.size();
    } else {
        ok = set_mem(kCustomIdMem, text.data(), static_cast<uint16_t>(text.size()));
    }
    LOG(WARNING) << Tag() << " set_custom_id, ret:" << ok;
    return ok;
}

bool DeviceGige::set_roi_offset(int offset_x, int offset_y, int brx, int bry) {
    if (stream_started_.load()) {
        LOG(ERROR) << Tag() << " please stop stream before set_roi_offset";
        return false;
    }
    const int values[4] = {offset_x, offset_y, brx, bry};
    uint32_t addrs[4] = {};
    std::map<uint32_t, uint32_t> registers;
    for (size_t i = 0; i < 4; ++i) {
        if (!FeatureRegister(kRegionIds[i], addrs[i])) {
            return false;
        }
        registers[addrs[i]] = static_cast<uint32_t>(values[i]);
    }
    if (!set_reg_list(registers)) {
        return false;
    }
    ImageSizeInfo sizes;
    if (!get_image_size_info(sizes, false)) {
        return false;
    }
    bool ok = set_reg(kSaveParamReg, 1, kRequestMs);
    unsigned int read_back[4] = {};
    bool read_ok = true;
    for (size_t i = 0; i < 4 && read_ok; ++i) {
        read_ok = get_reg<unsigned int>(addrs[i], read_back[i], kRequestMs);
    }
    ok = ok && read_ok;
    if (ok) {
        ParamsWriteGuard guard(params_lock_);
        for (size_t i = 0; i < 4; ++i) {
            params_[kRegionIds[i]] = read_back[i];
        }
    }
    return read_tof_intrinsics() && ok;
}

}  // namespace FQAPI
