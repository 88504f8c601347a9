// State texts, feature names and the command-name table through the exports.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "api/manager/zq_camera_api_names.h"
#include "api/manager/zq_cmd_names.h"
#include "include/zq_camera_api.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the library's exported text lookups against literals written out by hand. State codes go
// through the name and text functions, once for each listed row and once for values that have no
// row. Feature ids go through one lookup that draws on a list of named ids and, for small numbers,
// on the command-name table; ids it cannot resolve must also leave a warning in the log. The tests
// share only constant data and need no camera, so they can run in any order. The leading spaces
// and odd spellings in the expected strings are part of what is compared.
struct StateCase {
    int value;
    const char* name;
    const char* text;
};

// The whole table, written out independently of the header's list.
const StateCase kStateCases[] = {
    {0, " ZQ_SUCCESS", " Success"},
    {-1, " ZQ_ERROR", " Unknow Error"},
    {-2, " ZQ_E_NOT_SUPPORT", " Not Support"},
    {-3, " ZQ_E_NETWORK_ERROR", " NetWork Error"},
    {-4, " ZQ_E_INPUT_ILLEGAL", " Input Param Illegal"},
    {-5, " ZQ_E_RECONNECTING", " Device Reconnecting"},
    {-6, " ZQ_E_DEVICE_ERROR", " Device Response Error"},
    {-7, " ZQ_E_DEVICE_NEED_UPDATE", " Device Firmware Need Update"},
    {-8, " ZQ_E_API_NEED_UPDATE", " Api Need Update"},
    {-9, " ZQ_E_CTRL_PERMISS_ERROR", " Contral Device Permission Failed"},
    {-10, " ZQ_E_GET_DEVICEINFO_ERROR", " Get Device Info Error"},
    {-11, " ZQ_E_IMAGE_SIZE_ERROR", " Image Size Mismatching Real Stream"},
    {-12, " ZQ_E_IMAGE_PARTITION_ERROR", " Image Partition Error"},
    {-13, " ZQ_E_DEVICE_NOT_CONNECTED", " Device not connected"},
    {-14, " ZQ_E_DEVICE_INIT_FAILED", " Device init failed"},
    {-15, " ZQ_E_DEVICE_NOT_FOUND", " Device not found"},
    {-16, " ZQ_E_FILE_INVALID", " File invalid or open file error"},
    {-17, " ZQ_E_CRC_CHECK_FAILED", " Check Crc or Md5 Failed"},
    {-18, " ZQ_E_TIME_OUT", " Time out"},
    {-19, " ZQ_E_FRAME_LOSS", " Frame lost"},
    {-20, " ZQ_E_ENABLE_ANYSTREAM_FAILED", " Enable any stream failed"},
    {-21, " ZQ_E_NOT_RECEIVE_STREAM", " Not receive any stream"},
    {-22, " ZQ_E_PARSE_STREAM_FAILED", " Parse stream failed"},
    {-23, " ZQ_E_PROCESS_IMAGE_FAILED", " Process image failed"},
    {-24, " ZQ_E_SETTING_NOT_ALLOWED", " Setting not allowed when open always work mode"},
    {-26, " ZQ_E_FUNCTION_CALL_LOGIC_ERROR", " Function call logic error"},
    {-27, " ZQ_E_IPAPPDR_UNREACHABLE_ERROR", " IP Address unreachable or network environment error"},
    {-28, " ZQ_E_FRAME_ID_NOT_MATCH", " FrameId not match"},
    {-29, " ZQ_E_FRAME_MULTI_MACHINE", " Found Multi machine signal"},
    {25, " ZQ_W_LOAD_DATAPROCESSLIB_ERROR", " Load DataProcess lib error"},
};

TEST(StateTexts, EveryStateHasItsNameAndText) {
    for (const StateCase& c : kStateCases) {
        EXPECT_STREQ(FqGetErrorStateString(static_cast<ZQ_STATE>(c.value)), c.name) << c.value;
        EXPECT_STREQ(FqGetErrorString(static_cast<ZQ_STATE>(c.value)), c.text) << c.value;
    }
}

// The values sit at the edges of the table: -25 is the gap between -24 and -26, 24 and 26 surround
// the only positive row, and -30 is one past the last negative row. Both functions fall back to
// the same text, so the name lookup does not answer with the name of -1.
TEST(StateTexts, ValuesOutsideTheTableAreUnknown) {
    for (int value : {-25, 1, 12, 24, 26, -30, INT_MIN, INT_MAX}) {
        EXPECT_STREQ(FqGetErrorString(static_cast<ZQ_STATE>(value)), " Unknow Error") << value;
        EXPECT_STREQ(FqGetErrorStateString(static_cast<ZQ_STATE>(value)), " Unknow Error") << value;
    }
}

// The marker repeats the version text after a prefix, so a version change has to update both
// literals.
TEST(Version, TextAndMarker) {
    EXPECT_STREQ(FqGetApiVersion(), "2.4.25,20240710");
    EXPECT_STREQ(FQAPI::kApiVersionMarker, "API_VERSION:2.4.25,20240710");
}

// An id above 10000 gets the name of the id 10000 lower: 16009 answers as 6009, and 11001 as 1001.
TEST(FeatureNames, NamedIdsIncludingOddSpellings) {
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {6009, "ZQ_PTR_FRAME_DATA"},
        {16009, "ZQ_PTR_FRAME_DATA"},
        {1522, "ZQ_INI_RELOC_DEBUG_MODE"},
        {5102, "ZQ_CMD_SAVE_DEFAULT_PARARM"},
        {100, "TOF_Roi_brx"},
        {108, "TOF_RmFlyFilterK0"},
        {1001, "ZQ_INT_FIRST_EXPOSURE"},
        {1750, "ZQ_INT_LVDS_DELAY_TIME"},
        {2106, "ZQ_FLOAT_DTOF_FPS"},
        {3122, "ZQ_BOOL_ENABLE_AUTO_RECONNECT"},
        {4109, "ZQ_STRING_FILTER_PARAMS_INNER"},
        {5001, "ZQ_CMD_GET_NEW_FRAME"},
        {16109, "ZQ_PTR_RGB_IMAGE_INFO"},
        {11001, "ZQ_INT_FIRST_EXPOSURE"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(GetFeatureString(c.id), c.name) << c.id;
    }
    // Pins the size of the whole list, because the cases above sample only a few ids and would
    // miss an added or dropped name.
    EXPECT_EQ(FQAPI::NamedFeatureCount(), 216u);
}

TEST(FeatureNames, SmallIdsComeFromTheCommandTable) {
    EXPECT_STREQ(GetFeatureString(0), "NULL");
    EXPECT_STREQ(GetFeatureString(25), "RETURNVERSION");
    EXPECT_STREQ(GetFeatureString(43), "GET_EXTRA_IMAGE_JPEG");
    EXPECT_STREQ(GetFeatureString(44), "");
    // Ties ids 0 to 44 to the table entry at the same index. The literals above are still needed,
    // since this loop would also pass if the table's contents changed.
    for (int i = 0; i < 45; ++i) {
        EXPECT_STREQ(GetFeatureString(i), FQAPI::g_cmdNames[i]);
    }
}

// The warning carries the id after reduction, so 16110 is logged as 6110. Exactly 10000 is not
// reduced. 10005 becomes 5 yet stays unknown, although plain 5 is answered from the command table.
TEST(FeatureNames, UnknownIdsLogTheLookedUpId) {
    const struct {
        int id;
        int logged;
    } cases[] = {{45, 45},   {64, 64},    {-1, -1},      {99, 99},           {1006, 1006}, {10000, 10000},
                 {10005, 5}, {10099, 99}, {16110, 6110}, {INT_MIN, INT_MIN}, {6999, 6999}};
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of one from including warnings of earlier
        // ids.
        zqtest::LogCapture log;
        EXPECT_STREQ(GetFeatureString(c.id), "Unknow cmd") << c.id;
        EXPECT_EQ(log.Count(el::Level::Warning, "Not found this cmd:" + std::to_string(c.logged)), 1) << c.id << "\n"
                                                                                                      << log.Dump();
    }
}

}  // namespace
