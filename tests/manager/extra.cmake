target_compile_definitions(manager_tests PRIVATE ZQ_TEST_LIBRARY_PATH="$<TARGET_FILE:ZqCameraApi>")
add_dependencies(manager_tests ZqCameraApi)

# The library's objects load the processing library from the folder of the
# binary that holds them: the manager tests live in a folder of their own
# with a link to the real one (the other suites load none).
set_target_properties(manager_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/manager)
add_dependencies(manager_tests ZqDataProcess)
add_custom_command(TARGET manager_tests POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:ZqDataProcess>
                           $<TARGET_FILE_DIR:manager_tests>/libZqDataProcess.so)
target_compile_definitions(manager_tests PRIVATE ZQ_TEST_DATAPROCESS_PATH="$<TARGET_FILE:ZqDataProcess>")

# Stand-ins of the processing library, one folder per variant.
set(ZQ_DOUBLE_VARIANTS kept wrong empty noversion)
set(ZQ_DOUBLE_kept_DEFINE ZQ_DOUBLE_VERSION="1.2.11")
set(ZQ_DOUBLE_wrong_DEFINE ZQ_DOUBLE_VERSION="2.0.0")
set(ZQ_DOUBLE_empty_DEFINE ZQ_DOUBLE_VERSION="")
set(ZQ_DOUBLE_noversion_DEFINE ZQ_DOUBLE_NO_VERSION)
foreach(variant ${ZQ_DOUBLE_VARIANTS})
  add_library(zq_dp_double_${variant} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/manager/data_process_double.cpp)
  target_include_directories(zq_dp_double_${variant} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(zq_dp_double_${variant} PRIVATE ZQ_DATA_PROCESS_BUILD ${ZQ_DOUBLE_${variant}_DEFINE})
  set_target_properties(zq_dp_double_${variant} PROPERTIES OUTPUT_NAME ZqDataProcess
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dp_${variant})
  add_dependencies(manager_tests zq_dp_double_${variant})
endforeach()
target_compile_definitions(manager_tests PRIVATE ZQ_TEST_DOUBLES_DIR="${CMAKE_CURRENT_BINARY_DIR}")

# The application of the process-level tests.  It loads the processing
# library beside itself: a copy sits in each double's folder and in dp_none
# (no library), and the one built here has none beside it.
add_executable(manager_child ${CMAKE_CURRENT_SOURCE_DIR}/manager/manager_child.cpp)
target_link_libraries(manager_child PRIVATE zq_static)
target_compile_options(manager_child PRIVATE ${ZQ_WARNINGS})
add_dependencies(manager_tests manager_child)
foreach(folder ${ZQ_DOUBLE_VARIANTS} none)
  add_custom_command(TARGET manager_child POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/dp_${folder}
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:manager_child> ${CMAKE_CURRENT_BINARY_DIR}/dp_${folder}/)
endforeach()
target_compile_definitions(manager_tests PRIVATE ZQ_TEST_CHILD_PATH="$<TARGET_FILE:manager_child>")

# The exported-name table of the shared library against the expected list.
add_test(NAME manager.exported_names
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/manager/check_exports.sh $<TARGET_FILE:ZqCameraApi>
                 ${CMAKE_CURRENT_SOURCE_DIR}/manager/expected_exports.txt)

# Discovery, open and force IP run against the camera emulator in network namespaces.
target_link_libraries(manager_tests PRIVATE zq_emulator)

# The application that exits while a callback that closed its device still
# runs (callback_exit_test.cpp).
add_executable(callback_exit_child ${CMAKE_CURRENT_SOURCE_DIR}/manager/callback_exit_child.cpp)
target_link_libraries(callback_exit_child PRIVATE zq_static zq_emulator)
target_include_directories(callback_exit_child PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(callback_exit_child PRIVATE ${ZQ_WARNINGS})
add_dependencies(manager_tests callback_exit_child)
target_compile_definitions(manager_tests PRIVATE ZQ_TEST_CALLBACK_EXIT_CHILD_PATH="$<TARGET_FILE:callback_exit_child>")

# The library names features through FQAPI::FeatureName, resolved before a log
# line begins (a lookup that logs inside a log statement breaks both lines and
# takes the logger's locks in two orders); only the export itself calls
# GetFeatureString.
add_test(NAME manager.feature_names_resolved_before_log_lines
         COMMAND sh -c "! grep -rn --include=*.cpp --include=*.h 'GetFeatureString *(' api | grep -v '^api/manager/zq_camera_api.cpp:'"
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
