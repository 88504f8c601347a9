# The streams are received from the camera emulator's GVSP sender.
if(TARGET zq_emulator)
  target_link_libraries(gige_tests PRIVATE zq_emulator)
endif()
