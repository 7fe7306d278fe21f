# Assembles the extension for one browser into OUTPUT_DIR: its sources, the SHA-256 the connector
# uses too, and that browser's manifest as manifest.json with the version put in. For Firefox it
# also packs the folder as XPI (a zip archive), byte for byte the same on each build.
# cmake -DSOURCE_DIR=... -DSHA256=... -DBROWSER=chromium|firefox -DVERSION=... -DOUTPUT_DIR=...
#       [-DXPI=path] -P assemble.cmake
cmake_minimum_required(VERSION 3.25)
set(files background.js badge.js runner.js pair.html pair.js icons/toolbar-16.png
    icons/toolbar-32.png icons/nimbrel-48.png icons/nimbrel-128.png)
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
foreach(name ${files})
  get_filename_component(folder ${name} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${name} DESTINATION ${OUTPUT_DIR}/${folder})
endforeach()
file(COPY ${SHA256} DESTINATION ${OUTPUT_DIR})
configure_file(${SOURCE_DIR}/manifest.${BROWSER}.json ${OUTPUT_DIR}/manifest.json @ONLY)
if(XPI)
  file(REMOVE ${XPI})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${XPI} --format=zip "--mtime=1980-01-02 00:00:00 UTC"
            manifest.json ${files} sha256.js
    WORKING_DIRECTORY ${OUTPUT_DIR}
    RESULT_VARIABLE packed)
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "could not pack ${XPI}")
  endif()
endif()
