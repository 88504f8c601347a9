# The control channel, the legacy block transfer and the streams run against
# the camera emulator on loopback.
target_link_libraries(gige_tests PRIVATE zq_emulator)
