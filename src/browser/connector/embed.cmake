# Assembles one served script from its source and writes it as one C++ raw string literal, byte for
# byte, for browser/connector/connector_script.cc to include. A line "// include NAME.js" in the
# source is replaced by the file NAME.js beside it, indented as that line is: so the loader and the
# connector share one SHA-256 without either holding a copy. The literal's delimiter must not occur
# in the script: the build stops if it does rather than serve a cut script. Usage: cmake
# -DINPUT=connector.js -DSCRIPT=connector.js -DOUTPUT=connector_js.inc -P embed.cmake (SCRIPT
# receives the assembled script, which node checks.)
cmake_minimum_required(VERSION 3.25)

set(delimiter "nimbrel_js")
file(READ "${INPUT}" text)
get_filename_component(folder "${INPUT}" ABSOLUTE)
get_filename_component(folder "${folder}" DIRECTORY)
while(text MATCHES "\n( *)// include ([a-z0-9_-]+\\.js)\n")
  set(indent "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  file(READ "${folder}/${name}" piece)
  # Every line but blank ones gets the indentation; the first line takes the marker's own.
  string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" piece "${piece}")
  string(REPLACE "\n${indent}// include ${name}\n" "\n${indent}${piece}" text "${text}")
endwhile()
string(FIND "${text}" ")${delimiter}\"" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains )${delimiter}\", the end of the C++ string it is embedded in")
endif()
# Written only when changed, so that an unchanged script recompiles nothing.
function(write_if_changed path content)
  file(WRITE "${path}.tmp" "${content}")
  file(COPY_FILE "${path}.tmp" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.tmp")
endfunction()
write_if_changed("${SCRIPT}" "${text}")
write_if_changed("${OUTPUT}" "R\"${delimiter}(${text})${delimiter}\"\n")

