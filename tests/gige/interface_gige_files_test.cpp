// FQAPI::InterfaceGige's file, firmware and configuration operations against
// emulated cameras: their checks and refusal lines (latched or not), what
// reaches the device layer, the texts kept of the memory-read windows, the
// filter and algorithm-parameter documents, the configuration file and the
// two calibration files of the parameter folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/gige/interface_gige.h"
#include "emulator/camera_documents.h"
#include "tests/gige/gige_camera.h"
#include "tests/gige/interface_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/test_process.h"

namespace {

using namespace gigetest;
using FQAPI::InterfaceGige;
using zqemu::Profile;
using zqtest::LogCapture;
namespace docs = zqemu::document_data;

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(InterfaceGigeFiles, WithoutADeviceObjectEveryOperationRefuses) {
    ZQ_TEST_IN_FRESH_PROCESS();  // the latched lines: each operation's latch is the process's, set as it loads
    InterfaceGige gige;
    LogCapture logs;
    // Logged at every call.
    EXPECT_EQ(gige.UpLoadFiles({"a.bin"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.UpLoadFiles({"a.bin"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(logs.Count(el::Level::Error, "{-4} UpLoadFiles  device is NULL"), 2);
    EXPECT_EQ(gige.FirmwareUpgrade("fw.bin"), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-13} FirmwareUpgrade  device is NULL"));
    // Latched: a run of refusals leaves one line.
    EXPECT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_E_INPUT_ILLEGAL);
    EXPECT_EQ(logs.Count(el::Level::Error, "{-4} GetFileFromDeviceByTcp  device is NULL"), 1);
    EXPECT_FALSE(gige.SetJsonString("{}"));
    EXPECT_EQ(gige.GetLastError(), "SetJsonString  device is NULL");
    EXPECT_FALSE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, "{}"));
    EXPECT_EQ(gige.GetLastError(), "SetConfigJsonParams  device is NULL");
    EXPECT_FALSE(gige.SetJsonString("{}"));
    EXPECT_EQ(logs.Count(el::Level::Error, "SetJsonString  device is NULL"), 1);
    EXPECT_FALSE(gige.SaveJsonConf());
    EXPECT_EQ(gige.SetParamPath("./"), ZQ_E_INPUT_ILLEGAL);
    EXPECT_TRUE(logs.Contains(el::Level::Error, "{-4} SetParamPath  device is NULL"));
    EXPECT_FALSE(FileExists("tof1.json"));
    EXPECT_EQ(gige.GetFileFromDeviceByMem(ZQ_STRING_DEVICE_OS_VERSION), "");
}

TEST(InterfaceGigeFiles, UploadsFirmwareAndDownloadsReachTheDevice) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);

    WriteText("route.bin", "map bytes");
    ASSERT_EQ(gige.UpLoadFiles({"route.bin"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_SUCCESS);
    const auto map = camera.Model().LastUpload(11);
    ASSERT_TRUE(map && map->bytes);
    EXPECT_EQ(std::string(map->bytes->begin(), map->bytes->end()), "map bytes");
    // The device layer's own checks stand.
    EXPECT_EQ(gige.UpLoadFiles({"route.txt"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_E_INPUT_ILLEGAL);

    const std::string csv = "x,y\n1,2\n";
    camera.Model().PutFile(6, Bytes(csv.begin(), csv.end()));
    ASSERT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_SUCCESS);
    EXPECT_EQ(zqtest::ReadFile("apd.csv"), csv);

    // During a reconnect the firmware is refused before the camera is asked.
    WriteText("fw.img", "firmware image");
    gige.device()->notify_reconnect(false);
    const size_t mark = camera.Mark();
    LogCapture logs;
    EXPECT_EQ(gige.FirmwareUpgrade("fw.img"), ZQ_E_RECONNECTING);
    EXPECT_TRUE(
        logs.Contains(el::Level::Error, "{-5} FirmwareUpgrade " + gige.DeviceName() + " device is reconnecting"));
    EXPECT_TRUE(camera.RequestsSince(mark).empty());
    EXPECT_FALSE(camera.Model().LastUpload(5).has_value());
    // ... while uploads have no such test.
    EXPECT_EQ(gige.UpLoadFiles({"route.bin"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_SUCCESS);
    gige.device()->notify_reconnect(true);
    ASSERT_EQ(gige.FirmwareUpgrade("fw.img"), ZQ_SUCCESS);
    EXPECT_TRUE(camera.Model().LastUpload(5).has_value());
    EXPECT_TRUE(camera.Model().WaitFor([&] { return camera.Model().GetCounters().restarts == 1; }, kWait));

    gige.Close();
    EXPECT_EQ(gige.UpLoadFiles({"route.bin"}, static_cast<ZQ_UPLOAD_FILE_TYPE>(11)), ZQ_E_DEVICE_NOT_CONNECTED);
    // A closed device: one line for a run of refusals, again once a call has
    // passed the checks.
    EXPECT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_E_DEVICE_NOT_CONNECTED);
    const std::string refusal = "{-13} GetFileFromDeviceByTcp " + gige.DeviceName() + " device not open";
    EXPECT_EQ(logs.Count(el::Level::Error, refusal), 1);
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    ASSERT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_SUCCESS);
    gige.Close();
    EXPECT_EQ(gige.GetFileFromDeviceByTcp(ZQ_STRING_APD_CALIB_NAME, "apd"), ZQ_E_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(logs.Count(el::Level::Error, refusal), 2);
}

TEST(InterfaceGigeFiles, MemoryReadTextsAreKeptAcrossFailedReads) {
    zqemu::Knobs knobs;
    knobs.file_channel = false;  // no fallback for the algorithm parameters' window either
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    struct Row {
        int id;
        uint32_t window;
        const char* text;
    };
    const Row rows[] = {
        {ZQ_STRING_ALGORITHM_PARAMS, zqemu::kAlgorithmParamsWindow, docs::kAlgorithmParams},
        {ZQ_STRING_ALGORITHM_VERSION, zqemu::kAlgorithmVersionWindow, docs::kAlgorithmVersionText},
        {ZQ_STRING_DEVICE_OS_VERSION, zqemu::kOsVersionWindow, docs::kOsVersionText},
        {ZQ_STRING_LOCATION_MAP_NAME, zqemu::kMapNameWindow, docs::kMapNames},
    };
    // A failed read before any success gives the empty text.
    camera.Model().EditKnobs([](zqemu::Knobs& k) { k.control.failing_document_reads.insert(zqemu::kOsVersionWindow); });
    LogCapture logs;
    EXPECT_EQ(gige.GetFileFromDeviceByMem(ZQ_STRING_DEVICE_OS_VERSION), "");
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " GetFileFromDeviceByMem err, cmd:" +
                                                    GetFeatureString(ZQ_STRING_DEVICE_OS_VERSION)));
    camera.Model().EditKnobs([](zqemu::Knobs& k) { k.control.failing_document_reads.clear(); });

    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        const std::string& text = gige.GetFileFromDeviceByMem(row.id);
        EXPECT_EQ(text, row.text);
        // The camera's text changes, then its window fails: the last text read stays.
        camera.Model().SetDocument(row.window, "changed");
        EXPECT_EQ(gige.GetFileFromDeviceByMem(row.id), "changed");
        camera.Model().EditKnobs([&](zqemu::Knobs& k) { k.control.failing_document_reads.insert(row.window); });
        EXPECT_EQ(gige.GetFileFromDeviceByMem(row.id), "changed");
    }

    // Not a memory-read id: the empty text, and the last-error text emptied.
    gige.device()->notify_reconnect(false);
    ASSERT_EQ(gige.GetLastError(), " reconnecting ");
    EXPECT_EQ(gige.GetFileFromDeviceByMem(4010), "");
    EXPECT_EQ(gige.GetLastError(), "");
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " not support this cmd:" + GetFeatureString(4010) +
                                                    " when GetFileFromDeviceByMem"));
    gige.device()->notify_reconnect(true);

    // A closed device reads nothing and hands out what it kept.
    gige.Close();
    EXPECT_EQ(gige.GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_VERSION), "changed");
}

TEST(InterfaceGigeFiles, FilterAndAlgorithmDocuments) {
    zqemu::Knobs knobs;
    knobs.file_channel = false;  // every document goes through memory here
    ProfileCamera camera(Profile::kGeneric, {}, knobs);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    const std::string before = gige.FilterText();
    const std::string filter = R"({"filter_simple": {"filter_level": 2}})";

    // Not JSON: refused without a line of the operation and without a request.
    LogCapture logs;
    size_t mark = camera.Mark();
    EXPECT_FALSE(gige.SetJsonString("{\"filter_simple\": "));
    EXPECT_FALSE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, "not json"));
    EXPECT_TRUE(camera.RequestsSince(mark).empty());
    EXPECT_EQ(logs.Count(el::Level::Error, gige.DeviceName()), 0);
    EXPECT_EQ(gige.FilterText(), before);

    // Refused by the camera: false, and the kept document unchanged.
    camera.AddFault(kWriteMem, zqemu::kFilterWindow, zqemu::ControlFaultKind::kStatus, 0x8006, 10);
    EXPECT_FALSE(gige.SetJsonString(filter));
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " set filterfile to devmem err!"));
    EXPECT_EQ(gige.FilterText(), before);
    camera.Model().EditKnobs([](zqemu::Knobs& k) { k.control_faults.clear(); });

    ASSERT_TRUE(gige.SetJsonString(filter));
    EXPECT_EQ(camera.Model().Document(zqemu::kFilterWindow), filter);
    EXPECT_EQ(gige.FilterText(), filter);

    // Only the algorithm parameters are written.
    mark = camera.Mark();
    EXPECT_TRUE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_VERSION, "{\"a\": 1}"));
    EXPECT_TRUE(camera.RequestsSince(mark).empty());
    const std::string params = R"({"obstacle": {"zone": 3}})";
    ASSERT_TRUE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, params));
    EXPECT_EQ(camera.Model().Document(zqemu::kAlgorithmParamsWindow), params);
    // What was written is the kept text while the window cannot be read.
    camera.Model().EditKnobs(
        [](zqemu::Knobs& k) { k.control.failing_document_reads.insert(zqemu::kAlgorithmParamsWindow); });
    EXPECT_EQ(gige.GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS), params);
    camera.AddFault(kWriteMem, zqemu::kAlgorithmParamsWindow, zqemu::ControlFaultKind::kStatus, 0x8006, 10);
    EXPECT_FALSE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_PARAMS, "{}"));
    EXPECT_TRUE(logs.Contains(el::Level::Error, gige.DeviceName() + " operate_file_from_devmem err, cmd:" +
                                                    GetFeatureString(ZQ_STRING_ALGORITHM_PARAMS)));
    EXPECT_EQ(gige.GetFileFromDeviceByMem(ZQ_STRING_ALGORITHM_PARAMS), params);

    // The record names no configuration file (the open empties it).
    EXPECT_FALSE(gige.SaveJsonConf());
    EXPECT_TRUE(
        logs.Contains(el::Level::Error, gige.DeviceName() + " SaveJsonConf failed, no configuration file path"));

    gige.Close();
    EXPECT_FALSE(gige.SetJsonString(filter));
    EXPECT_EQ(gige.GetLastError(), "SetJsonString " + gige.DeviceName() + " device not open");
    EXPECT_FALSE(gige.SetConfigJsonParams(ZQ_STRING_ALGORITHM_VERSION, "{}"));
    EXPECT_EQ(gige.GetLastError(), "SetConfigJsonParams " + gige.DeviceName() + " device not open");
}

TEST(InterfaceGigeFiles, LongFilterDocumentsTravelOverTheFileChannel) {
    ProfileCamera camera(Profile::kGeneric);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera), ZQ_SUCCESS);
    const std::string filter = "{\"filter_simple\": {\"note\": \"" + std::string(2000, 'x') + "\"}}";
    ASSERT_TRUE(gige.SetJsonString(filter));
    const auto sent = camera.Model().LastUpload(20);
    ASSERT_TRUE(sent && sent->bytes);
    EXPECT_EQ(std::string(sent->bytes->begin(), sent->bytes->end()), filter);
    EXPECT_EQ(gige.FilterText(), filter);
    gige.Close();
}

TEST(InterfaceGigeFiles, TheParameterFolderGetsBothCalibrationDocuments) {
    ProfileCamera camera(Profile::kW9);
    InterfaceGige gige;
    ASSERT_EQ(OpenInterface(gige, camera, ZQ_DEVICE_W9), ZQ_SUCCESS);
    const std::string first = *camera.Model().Document(zqemu::kCalibrationWindow);
    const std::string second = *camera.Model().Document(zqemu::kCalibrationWindow2);
    ASSERT_NE(first, second);

    ASSERT_EQ(::mkdir("calib", 0755), 0);
    ASSERT_EQ(gige.SetParamPath("calib/"), ZQ_SUCCESS);
    EXPECT_EQ(zqtest::ReadFile("calib/tof1.json"), first);
    EXPECT_EQ(zqtest::ReadFile("calib/tof2.json"), second);
    // No separator is put in: the names follow the folder text directly.
    ASSERT_EQ(gige.SetParamPath("calib"), ZQ_SUCCESS);
    EXPECT_EQ(zqtest::ReadFile("calibtof1.json"), first);
    EXPECT_EQ(zqtest::ReadFile("calibtof2.json"), second);

    // Both writes are tried; either failing is -16.
    ASSERT_EQ(::mkdir("half", 0755), 0);
    ASSERT_EQ(::mkdir("half/tof1.json", 0755), 0);
    EXPECT_EQ(gige.SetParamPath("half/"), ZQ_E_FILE_INVALID);
    EXPECT_EQ(zqtest::ReadFile("half/tof2.json"), second);

    // A failed read ends it before anything is written.
    camera.Model().EditKnobs(
        [](zqemu::Knobs& k) { k.control.failing_document_reads.insert(zqemu::kCalibrationWindow2); });
    ASSERT_EQ(::mkdir("none", 0755), 0);
    EXPECT_EQ(gige.SetParamPath("none/"), ZQ_E_GET_DEVICEINFO_ERROR);
    EXPECT_FALSE(FileExists("none/tof1.json"));
    gige.Close();
}

}  // namespace
