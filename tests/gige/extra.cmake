# The control channel and the legacy block transfer run against the camera emulator on loopback.
target_link_libraries(gige_tests PRIVATE zq_emulator)
