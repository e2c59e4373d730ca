# Runs PROGRAM with the argument ARG in WORKDIR and fails unless it exits with 0
# and its standard output is exactly the contents of EXPECTED.
execute_process(COMMAND ${PROGRAM} ${ARG} WORKING_DIRECTORY ${WORKDIR} OUTPUT_VARIABLE output RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${ARG} exited with ${status}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} ${ARG} printed:\n${output}\nexpected:\n${expected}")
endif()
