#include <gtest/gtest.h>

#include <cstdlib>

#include "api/manager/device_ref.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

int main(int argc, char** argv) {
    zqtest::InstallLogCapture();
    testing::InitGoogleTest(&argc, argv);
    zqtest::GiveEachTestItsOwnFolder();
    // Runs the tests as in a process where the process-wide barrier that
    // lets calls mark their interfaces with plain stores fails after the
    // library loaded: the first sweep, change of the open-device table or
    // reopen that needs it takes the fallback.
    if (std::getenv("ZQ_TEST_FAIL_PROCESS_BARRIER") != nullptr) {
        FQAPI::DeviceRef::FailBarrierForTests();
    }
    return RUN_ALL_TESTS();
}
