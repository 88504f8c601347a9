# The file transfers are tested against the camera emulator's file channel.
if(TARGET zq_emulator)
  target_link_libraries(network_tests PRIVATE zq_emulator)
endif()
