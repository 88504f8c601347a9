#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

int main(int argc, char** argv) {
    zqtest::InstallLogCapture();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
