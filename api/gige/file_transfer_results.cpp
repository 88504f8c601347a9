/*
 * Maps the integer result of a transfer to a log text and a ZQ_STATE in one switch that keeps no
 * state. Several codes share a state and differ only in text: -1 and -7 both give
 * ZQ_E_FILE_INVALID, -2 and -3 both give ZQ_E_NETWORK_ERROR.
 */
#include "api/gige/file_transfer_results.h"

namespace FQAPI {

FileTransferReport FileTransferResult(int tcp_result, bool download) {
    switch (tcp_result) {
        case 0:
            return {nullptr, ZQ_SUCCESS};
        case -1:
            return {" tcp file transmission input param illegal, file_type:", ZQ_E_FILE_INVALID};
        case -2:
            return {download ? " tcp file transmission recv failed, file_type:"
                             : " tcp file transmission send failed, file_type:",
                    ZQ_E_NETWORK_ERROR};
        case -3:
            return {" tcp file transmission receive rsp network error, file_type:", ZQ_E_NETWORK_ERROR};
        case -4:
            return {" tcp file transmission receive rsp msg not match, file_type:", ZQ_E_DEVICE_ERROR};
        case -5:
            return {" tcp file transmission md5sum error, file_type:", ZQ_E_CRC_CHECK_FAILED};
        case -6:
            return {" tcp file transmission socket has not connected, file_type:", ZQ_ERROR};
        case -7:
            return {" tcp file format error or can't open, file_type:", ZQ_E_FILE_INVALID};
        default:
            // An unlisted code still counts as a failure, but with a null text it gets no line.
            return {nullptr, ZQ_ERROR};
    }
}

}  // namespace FQAPI
