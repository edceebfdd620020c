# Tests of the MCP program that need the test broker: the end-to-end cases in
# the unit runner, and the interop run, in which the official MCP client
# library (installed by scripts/test under <build>/interop from the npm
# registry) drives the MCP program over stdio with Node (its test entry, to
# keep the machine's own policy and settings out).
if(TARGET mirelot_test_broker)
  target_compile_definitions(mirelot_tests PRIVATE MIRELOT_TEST_BROKER_PROGRAM="$<TARGET_FILE:mirelot_test_broker>")
  add_dependencies(mirelot_tests mirelot_test_broker)
endif()

if(TARGET mirelot_mcp_fed_roads AND TARGET mirelot_test_broker)
  set(MIRELOT_INTEROP_DIR ${PROJECT_BINARY_DIR}/interop)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package.json ${MIRELOT_INTEROP_DIR}/package.json COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/mcp_interop.mjs ${MIRELOT_INTEROP_DIR}/mcp_interop.mjs COPYONLY)
  # No node is a failure of the test, not a reason to leave it out.
  find_program(MIRELOT_NODE node)
  if(NOT MIRELOT_NODE)
    set(MIRELOT_NODE node)
  endif()
  add_test(NAME mcp_interop
           COMMAND ${CMAKE_COMMAND} -E env MIRELOT_MCP=$<TARGET_FILE:mirelot_mcp_fed_roads>
                   MIRELOT_TEST_BROKER=$<TARGET_FILE:mirelot_test_broker>
                   ${MIRELOT_NODE} ${MIRELOT_INTEROP_DIR}/mcp_interop.mjs
           WORKING_DIRECTORY ${MIRELOT_INTEROP_DIR})
  # Exit code 77: skipped on purpose (MIRELOT_SKIP_INTEROP=1, for offline runs).
  set_tests_properties(mcp_interop PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
