# Fails when the committed page types differ from what quorella_gen_bridge_types writes now.
execute_process(COMMAND ${TOOL} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quorella_gen_bridge_types failed (${status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is not what the command table and the records say.\n"
                      "Regenerate it with: cmake --build ${BUILD_DIR} --target bridge-types")
endif()
