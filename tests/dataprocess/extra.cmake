# The processing library is tested through its exported functions, loaded
# by path as libZqCameraApi loads it; scenes are rendered by the tests' own code.
# The filters' row loops, pure functions, are compiled in as well, so both of
# their forms can be compared.
target_sources(dataprocess_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/dataprocess/dp_library.cpp
                                         ${CMAKE_CURRENT_SOURCE_DIR}/dataprocess/scene.cpp
                                         ${PROJECT_SOURCE_DIR}/dataprocess/src/row_kernels.cpp)
target_compile_definitions(dataprocess_tests PRIVATE ZQ_TEST_DATAPROCESS_PATH="$<TARGET_FILE:ZqDataProcess>")
# The speckle and two-sensor cameras' files come from the emulator.
target_link_libraries(dataprocess_tests PRIVATE zq_emulator ${CMAKE_DL_LIBS})
add_dependencies(dataprocess_tests ZqDataProcess)

# The library exports the names the loader looks up and nothing else.
add_test(NAME dataprocess.exported_names
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/manager/check_exports.sh $<TARGET_FILE:ZqDataProcess>
                 ${CMAKE_CURRENT_SOURCE_DIR}/dataprocess/expected_exports.txt)
