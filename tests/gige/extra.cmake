# The legacy block transfer is tested against the camera emulator.
target_link_libraries(gige_tests PRIVATE zq_emulator)
