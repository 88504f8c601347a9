# The file transfers are tested against the camera emulator's file channel.
if(TARGET zq_emulator)
  target_link_libraries(network_tests PRIVATE zq_emulator)
endif()

# socket() passes through the tests' own wrapper, which can make it fail.
target_sources(network_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/network/socket_failure.cpp)
target_link_options(network_tests PRIVATE -Wl,--wrap=socket)
