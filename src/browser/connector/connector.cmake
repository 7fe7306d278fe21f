# The scripts that the port serves are JavaScript of their own: the loaders (loader-2.js, which
# new snippets pin, and loader-1.js, which snippets made before pin; neither ever changes) and the
# connector (connector.js). Each carries sha256.js, put in place of its "// include sha256.js"
# line when nimbrel_browser is built (embed.cmake), which also turns each assembled script into
# the C++ string ConnectorScript serves. node and eslint check them in the tests. Included at the
# end of src/browser/CMakeLists.txt, once its targets exist.
set(connector_dir ${CMAKE_CURRENT_LIST_DIR})
set(connector_out ${CMAKE_CURRENT_BINARY_DIR}/generated/browser)
find_program(NODE_PROGRAM node)
set(syntax_tests)
foreach(pair connector:connector loader-1:loader loader-2:loader2)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 name)
  list(GET pair 1 stem)
  add_custom_command(
    OUTPUT ${connector_out}/${stem}_js.inc ${connector_out}/${name}.js
    COMMAND ${CMAKE_COMMAND} -DINPUT=${connector_dir}/${name}.js
            -DSCRIPT=${connector_out}/${name}.js -DOUTPUT=${connector_out}/${stem}_js.inc
            -P ${connector_dir}/embed.cmake
    DEPENDS ${connector_dir}/${name}.js ${connector_dir}/sha256.js ${connector_dir}/embed.cmake
    COMMENT "Assembling and embedding ${name}.js"
    VERBATIM)
  target_sources(nimbrel_browser PRIVATE ${connector_out}/${stem}_js.inc)
  # `node --check` parses each assembled script as the browser will.
  if(NIMBREL_BUILD_TESTS AND NODE_PROGRAM)
    add_test(NAME ${stem}_syntax
             COMMAND ${NODE_PROGRAM} --check ${connector_out}/${name}.js
             WORKING_DIRECTORY ${connector_dir})
    list(APPEND syntax_tests ${stem}_syntax)
  endif()
endforeach()
target_include_directories(nimbrel_browser PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# browser_tests compares the served strings with their source files, byte for byte.
if(TARGET browser_tests)
  target_compile_definitions(browser_tests PRIVATE NIMBREL_CONNECTOR_DIR="${connector_dir}")
endif()

# eslint (pinned by package-lock.json, installed by scripts/install-deps) holds the sources to
# ES2017 and a small rule set (eslint.config.mjs); the SHA-256 meets its published test vectors.
if(NIMBREL_BUILD_TESTS AND NODE_PROGRAM)
  add_test(NAME connector_lint
           COMMAND ${NODE_PROGRAM} node_modules/eslint/bin/eslint.js --max-warnings 0
                   connector.js loader-1.js loader-2.js sha256.js
           WORKING_DIRECTORY ${connector_dir})
  add_test(NAME connector_sha256
           COMMAND ${NODE_PROGRAM} --test sha256.test.mjs
           WORKING_DIRECTORY ${connector_dir})
  set_tests_properties(${syntax_tests} connector_lint connector_sha256
                       PROPERTIES LABELS "lint" TIMEOUT 120)
endif()
