# The connector script and its stable loader are JavaScript of their own (connector.js,
# loader-1.js), turned into the C++ strings that ConnectorScript serves when nimbrel_browser is
# built, and checked by node and eslint in the tests. Included at the end of
# src/browser/CMakeLists.txt, once its targets exist.
set(connector_js ${CMAKE_CURRENT_LIST_DIR}/connector.js)
set(loader_js ${CMAKE_CURRENT_LIST_DIR}/loader-1.js)
foreach(script connector loader)
  set(inc ${CMAKE_CURRENT_BINARY_DIR}/generated/browser/${script}_js.inc)
  add_custom_command(
    OUTPUT ${inc}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${${script}_js} -DOUTPUT=${inc}
            -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
    DEPENDS ${${script}_js} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
    COMMENT "Embedding the ${script} script"
    VERBATIM)
  target_sources(nimbrel_browser PRIVATE ${inc})
endforeach()
target_include_directories(nimbrel_browser PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# browser_tests compares the served string with the file, byte for byte.
if(TARGET browser_tests)
  target_compile_definitions(browser_tests PRIVATE NIMBREL_CONNECTOR_JS="${connector_js}"
                                                   NIMBREL_LOADER_JS="${loader_js}")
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
