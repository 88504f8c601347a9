// FQAPI::DeviceGige: the connection to one camera of the main (GigE)
// family.  One class over several source files, one per concern:
//   device_gige_control.cpp   the control channel: register and memory
//                             access with acknowledgements, both resend modes
//   gige_reg_names.cpp        the register labels behind get_regname
// Members are grouped by concern below, each group saying who writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "api/gige/gige_reg_names.h"
#include "api/manager/device_info.h"
#include "api/network/socket_udp.h"
#include "include/zq_camera_api.h"

namespace FQAPI {

class DeviceGige {
public:
    explicit DeviceGige(const ZQ_DEVICE_TYPE& type) { device_info_.device_type = type; }
    DeviceGige(const DeviceGige&) = delete;
    DeviceGige& operator=(const DeviceGige&) = delete;

    // --- Control channel (device_gige_control.cpp) ---------------------
    // Connects the control socket to the camera's control port 3956 and
    // records the camera's address (and its tag) in the device record.  With
    // a local IP text the socket is bound to it first; without one the
    // system picks the source address.  Before any accessor.
    bool connect_control(const std::string& ip, const std::string& local_ip);

    // The six accessors.  Each sends one request (re-sent up to a bounded
    // number of times in retry mode), checks the acknowledgement and its
    // data, logs its own failure and answers true only for a full success.
    // Any thread; the control mutex serialises the exchanges.
    // get_reg is instantiated for unsigned int and float.
    template <typename T>
    bool get_reg(uint32_t addr, T& value, int timeout_ms);
    bool set_reg(uint32_t addr, uint32_t value, int timeout_ms);
    bool set_reg_list(std::map<uint32_t, uint32_t> registers);
    bool get_mem(uint32_t addr, uint16_t count, void* data, uint16_t& received, bool one_datagram);
    bool set_mem(uint32_t addr, const void* data, uint16_t length);

    // The status of the last acknowledgement a memory accessor examined in
    // retry mode (0 or 0x8001 after a success).
    int get_last_error_code() const { return last_error_code_.load(); }

    // The label of a register or memory address for log lines (decimal text
    // and a Warning for an address the map does not know).
    static const char* get_regname(const uint32_t& addr) { return GigeRegisterName(addr); }

    // --- Flags other parts of the device layer set ---------------------
    // The firmware check turns the retry mode on for firmware that resends.
    void set_request_resend(bool on) { resend_enable_.store(on); }
    // The reconnect thread marks its run; it only thins the channel's logs.
    void set_reconnecting(bool on) { reconnecting_.store(on); }

    const DeviceInfo& device_info() const { return device_info_; }
    // The control socket's descriptor (-1 before connect_control), for
    // tests and benchmarks that look at its traffic.
    int control_handle() const { return udp_util_gvcp_.handle(); }

private:
    struct Exchange;
    enum class Op { kGetReg, kSetReg, kSetRegList, kGetMem, kSetMem };

    // --- Control channel (device_gige_control.cpp) ---------------------
    // One request on the control socket in the current mode.
    void RunExchange(Exchange& exchange);
    // The line of a failed header check, in the mode's wording (retry mode:
    // the last try's); counted per accessor and message for the thinning
    // while reconnecting.
    template <Op op>
    void LogHeaderFailure(const Exchange& exchange, uint32_t addr_or_pairs) const;
    const std::string& Tag() const { return device_info_.camera_tag; }

    SocketUdp udp_util_gvcp_;        // connected by connect_control; used only under ctrl_mutex_
    std::mutex ctrl_mutex_;          // held across drain, request, waits and retries
    std::atomic<bool> ctrl_need_clean_{false};  // one-wait mode: drain before the next request
    std::atomic<int32_t> last_error_code_{0};   // retry-mode status of the memory accessors

    // --- Device record ------------------------------------------------
    // Written before the accessors run (construction, connect_control).
    DeviceInfo device_info_;

    // --- Device flags (the firmware version check) ---------------------
    std::atomic<bool> resend_enable_{false};  // the request-resend flag: retry mode

    // --- Connection state (the reconnect thread) -----------------------
    std::atomic<bool> reconnecting_{false};
};

}  // namespace FQAPI
