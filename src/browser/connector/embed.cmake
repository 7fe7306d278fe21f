# Writes the connector script as one C++ raw string literal, byte for byte, for
# browser/connector_script.cc to include. The literal's delimiter must not occur in the script:
# the build stops if it does rather than serve a cut script.
# Usage: cmake -DINPUT=connector.js -DOUTPUT=connector_js.inc -P embed.cmake
cmake_minimum_required(VERSION 3.25)

set(delimiter "nimbrel_js")
file(READ "${INPUT}" text)
string(FIND "${text}" ")${delimiter}\"" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains )${delimiter}\", the end of the C++ string it is embedded in")
endif()
file(WRITE "${OUTPUT}.tmp" "R\"${delimiter}(${text})${delimiter}\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
