# The SDK as an application developer gets it: the tests install this build
# into a prefix of their own and build the sample against it.
find_program(ZQ_READELF readelf REQUIRED)
find_program(ZQ_PKG_CONFIG pkg-config REQUIRED)
target_compile_definitions(install_tests PRIVATE
  ZQ_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
  ZQ_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZQ_TEST_CMAKE="${CMAKE_COMMAND}"
  ZQ_TEST_CC="${CMAKE_C_COMPILER}"
  ZQ_TEST_CXX="${CMAKE_CXX_COMPILER}"
  ZQ_TEST_READELF="${ZQ_READELF}"
  ZQ_TEST_PKG_CONFIG="${ZQ_PKG_CONFIG}")
# Everything the install rules copy must be built before the tests run.
add_dependencies(install_tests ZqCameraApi ZqDataProcess zq_camera_emulator zq_sample)
