#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_process.h"

int main(int argc, char** argv) {
    zqtest::InstallLogCapture();
    testing::InitGoogleTest(&argc, argv);
    zqtest::GiveEachTestItsOwnFolder();
    return RUN_ALL_TESTS();
}
