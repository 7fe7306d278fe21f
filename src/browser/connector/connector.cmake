# The connector script is JavaScript of its own (connector.js), turned into the C++ string that
# ConnectorScript serves when nimbrel_browser is built, and checked by node and eslint in the
# tests. Included at the end of src/browser/CMakeLists.txt, once its targets exist.
set(connector_js ${CMAKE_CURRENT_LIST_DIR}/connector.js)
set(connector_inc ${CMAKE_CURRENT_BINARY_DIR}/generated/browser/connector_js.inc)
add_custom_command(
  OUTPUT ${connector_inc}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${connector_js} -DOUTPUT=${connector_inc}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${connector_js} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the connector script"
  VERBATIM)
target_sources(nimbrel_browser PRIVATE ${connector_inc})
target_include_directories(nimbrel_browser PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# browser_tests compares the served string with the file, byte for byte.
if(TARGET browser_tests)
  target_compile_definitions(browser_tests PRIVATE NIMBREL_CONNECTOR_JS="${connector_js}")
endif()

# `node --check` parses the script as the browser will; eslint (pinned by package-lock.json,
# installed by scripts/install-deps) holds it to ES2017 and a small rule set (eslint.config.mjs).
find_program(NODE_PROGRAM node)
if(NIMBREL_BUILD_TESTS AND NODE_PROGRAM)
  add_test(NAME connector_syntax
           COMMAND ${NODE_PROGRAM} --check connector.js
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME connector_lint
           COMMAND ${NODE_PROGRAM} node_modules/eslint/bin/eslint.js --max-warnings 0 connector.js
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(connector_syntax connector_lint PROPERTIES LABELS "lint" TIMEOUT 120)
endif()
