# The "TRSET" exchange runs against the camera emulator in network namespaces.
target_link_libraries(tovrik_tests PRIVATE zq_emulator)
