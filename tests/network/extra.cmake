# The file transfers are tested against the camera emulator's file channel.
if(TARGET zq_emulator)
  target_link_libraries(network_tests PRIVATE zq_emulator)
endif()

# socket() passes through the tests' own wrapper, which can make it fail.
target_sources(network_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/network/socket_failure.cpp)
target_link_options(network_tests PRIVATE -Wl,--wrap=socket)

# The application of the download tests that kill it part-way.
add_executable(download_child ${CMAKE_CURRENT_SOURCE_DIR}/network/download_child.cpp)
target_link_libraries(download_child PRIVATE zq_static)
target_compile_options(download_child PRIVATE ${ZQ_WARNINGS})
add_dependencies(network_tests download_child)
target_compile_definitions(network_tests PRIVATE ZQ_TEST_DOWNLOAD_CHILD="$<TARGET_FILE:download_child>")
