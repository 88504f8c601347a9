# The reference of the public header: Doxygen renders it with every warning
# an error, so each declaration keeps its comment (arguments and result
# included).
find_program(ZQ_DOXYGEN doxygen)
if(ZQ_DOXYGEN)
  add_test(NAME docs.public_header
           COMMAND sh -c "(cat docs/Doxyfile; echo OUTPUT_DIRECTORY=\"$0\"; echo WARN_AS_ERROR=FAIL_ON_WARNINGS) | \"$1\" -"
                   ${CMAKE_CURRENT_BINARY_DIR}/docs ${ZQ_DOXYGEN}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
else()
  add_test(NAME docs.public_header COMMAND sh -c "echo 'doxygen is missing: scripts/setup-deps installs it'; exit 1")
endif()
