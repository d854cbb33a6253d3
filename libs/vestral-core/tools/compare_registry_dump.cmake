# Runs `vestral-registry dump` and compares its output with the committed golden.
execute_process(COMMAND ${TOOL} dump OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vestral-registry dump failed with status ${status}")
endif()
file(READ ${GOLDEN} golden)
if(NOT dump STREQUAL golden)
  message(FATAL_ERROR "vestral-registry dump differs from ${GOLDEN}")
endif()
