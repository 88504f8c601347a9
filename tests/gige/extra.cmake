# The control channel, the legacy block transfer and the streams run against
# the camera emulator on loopback.
target_link_libraries(gige_tests PRIVATE zq_emulator)

# The recording stand-in of the processing library; the process tests load it
# by path in place of the real one.
add_library(zq_dp_recorder SHARED ${CMAKE_CURRENT_SOURCE_DIR}/gige/recorder/processing_recorder.cpp)
target_include_directories(zq_dp_recorder PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(zq_dp_recorder PRIVATE ZQ_DATA_PROCESS_BUILD)
target_compile_options(zq_dp_recorder PRIVATE ${ZQ_WARNINGS})
set_target_properties(zq_dp_recorder PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dp_recorder)
add_dependencies(gige_tests zq_dp_recorder ZqDataProcess)
target_compile_definitions(gige_tests PRIVATE ZQ_TEST_RECORDER_PATH="$<TARGET_FILE:zq_dp_recorder>"
                                              ZQ_TEST_DATAPROCESS_PATH="$<TARGET_FILE:ZqDataProcess>")
