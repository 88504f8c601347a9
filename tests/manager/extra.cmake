target_compile_definitions(manager_tests PRIVATE ZQ_TEST_LIBRARY_PATH="$<TARGET_FILE:ZqCameraApi>")
add_dependencies(manager_tests ZqCameraApi)

# The exported-name table of the shared library against the expected list.
add_test(NAME manager.exported_names
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/manager/check_exports.sh $<TARGET_FILE:ZqCameraApi>
                 ${CMAKE_CURRENT_SOURCE_DIR}/manager/expected_exports.txt)
