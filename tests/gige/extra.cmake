# The control channel, the legacy block transfer and the streams run against
# the camera emulator on loopback.
target_link_libraries(gige_tests PRIVATE zq_emulator)
# The documents of tests/gige/data/.
target_compile_definitions(gige_tests PRIVATE ZQ_TEST_GIGE_DATA="${CMAKE_CURRENT_SOURCE_DIR}/gige/data/")

# The recording stand-in of the processing library; the process tests load it
# by path in place of the real one.
# A second one lacks two functions.
foreach(recorder zq_dp_recorder zq_dp_recorder_partial zq_dp_recorder_no_filter zq_dp_recorder_no_optional)
  add_library(${recorder} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/gige/recorder/processing_recorder.cpp)
  target_include_directories(${recorder} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${recorder} PRIVATE ZQ_DATA_PROCESS_BUILD)
  target_compile_options(${recorder} PRIVATE ${ZQ_WARNINGS})
  set_target_properties(${recorder} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${recorder})
  add_dependencies(gige_tests ${recorder})
endforeach()
target_compile_definitions(zq_dp_recorder_partial PRIVATE ZQ_RECORDER_PARTIAL)
target_compile_definitions(zq_dp_recorder_no_filter PRIVATE ZQ_RECORDER_NO_FILTER)
target_compile_definitions(zq_dp_recorder_no_optional PRIVATE ZQ_RECORDER_NO_OPTIONAL)
add_dependencies(gige_tests ZqDataProcess)
target_compile_definitions(gige_tests PRIVATE ZQ_TEST_RECORDER_PATH="$<TARGET_FILE:zq_dp_recorder>"
                                              ZQ_TEST_PARTIAL_RECORDER_PATH="$<TARGET_FILE:zq_dp_recorder_partial>"
                                              ZQ_TEST_NO_FILTER_RECORDER_PATH="$<TARGET_FILE:zq_dp_recorder_no_filter>"
                                              ZQ_TEST_NO_OPTIONAL_RECORDER_PATH="$<TARGET_FILE:zq_dp_recorder_no_optional>"
                                              ZQ_TEST_DATAPROCESS_PATH="$<TARGET_FILE:ZqDataProcess>")
