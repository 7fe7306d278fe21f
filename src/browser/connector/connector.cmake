# The connector script is JavaScript of its own (connector.js), turned into the C++ string that
# ConnectorScript serves when nimbrel_browser is built. Included at the end of src/browser/CMakeLists.txt, once its targets exist.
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

