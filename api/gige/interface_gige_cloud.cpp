// The GigE family's point-cloud files: the cloud of the current frame, as
// GetXYZ makes it, written by the shared writer of both families.
#include <atomic>
#include <string>
#include <vector>

#include "api/common/logging.h"
#include "api/common/point_cloud_files.h"
#include "api/gige/interface_gige.h"

namespace FQAPI {

namespace {

constexpr int kXyzDataType = 0;
constexpr int kXyzDataTypeToo = 8;  // the same cloud

// Set by every successful save and cleared by every failure, of any GigE
// interface: a run of failures is logged once.
std::atomic<bool> g_save_xyz_ok{true};

}  // namespace

ZQ_STATE InterfaceGige::SaveXYZ(const std::string& path, int datatype) {
    LOG(INFO) << DeviceName() << " begin save xyz, file_name: " << path << ", datatype:" << datatype;
    const auto fail = [this](ZQ_STATE code, const std::string& message) {
        LogFailure(g_save_xyz_ok, code, "SaveXYZ", message.c_str());
        return code;
    };
    if (!device_) {
        return fail(ZQ_E_INPUT_ILLEGAL, " device is NULL");
    }
    if (!frame_fetched_.load()) {
        return fail(ZQ_E_FUNCTION_CALL_LOGIC_ERROR, " call ZQ_CMD_GET_NEW_FRAME before this function");
    }
    if (!is_connected_.load()) {
        return fail(ZQ_E_RECONNECTING, " device is reconnecting");
    }
    if (datatype != kXyzDataType && datatype != kXyzDataTypeToo) {
        return fail(ZQ_E_NOT_SUPPORT, " not support this datatype");
    }
    // The file type is decided before anything is opened, so a refused
    // name leaves a file of that name as it was.
    PointCloudFileType type = PointCloudFileType::kTxt;
    const PointCloudFileStatus named = PointCloudFileTypeOf(path, &type);
    if (named == PointCloudFileStatus::kNoDot) {
        return fail(ZQ_E_INPUT_ILLEGAL, " Error Filename ");
    }
    if (named != PointCloudFileStatus::kOk) {
        return fail(ZQ_E_NOT_SUPPORT, " not support this filetype");
    }

    // GetXYZ takes the depth/amplitude and XYZ locks itself.
    float* points = nullptr;
    int width = 0;
    int height = 0;
    int count = 0;
    // The file is written from a copy of the cloud taken with it, under
    // the XYZ lock: another thread's GetXYZ or a size change afterwards
    // changes nothing under the writer.
    std::vector<float> cloud;
    if (!GetXYZ(points, width, height, count, datatype, &cloud)) {
        return fail(ZQ_ERROR, " GetXYZ failed");
    }
    const PointCloudWriteResult written =
        WritePointCloudFile(path, type, PointCloudFamily::kGige, cloud.data(), cloud.size(), width, height);
    switch (written.status) {
        case PointCloudFileStatus::kOk:
            g_save_xyz_ok.store(true);
            LOG(INFO) << DeviceName() << " save xyz to " << path << ",points size:" << written.points;
            return ZQ_SUCCESS;
        case PointCloudFileStatus::kOpenFailed:
            return fail(ZQ_E_FILE_INVALID, " Open File Error");
        case PointCloudFileStatus::kWriteFailed:
            // A full disk or a file-size limit: the file holds only a part.
            return fail(ZQ_E_FILE_INVALID, " Write File Error errno " + std::to_string(written.error_number));
        default:
            return fail(ZQ_ERROR, " GetXYZ failed");
    }
}

}  // namespace FQAPI
