# Draws the extension's icons again with nimbrel_pictures into OUT and fails when any differs from
# the one kept in ICONS: a change to the app's drawings must come with the icons drawn from them.
#   cmake -DPICTURES=... -DICONS=... -DOUT=... -P check_extension_icons.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${PICTURES}" --extension-icons "${OUT}" RESULT_VARIABLE drawn)
if(NOT drawn EQUAL 0)
  message(FATAL_ERROR "nimbrel_pictures --extension-icons failed (${drawn})")
endif()
file(GLOB kept RELATIVE "${ICONS}" "${ICONS}/*.png")
file(GLOB made RELATIVE "${OUT}" "${OUT}/*.png")
if(NOT kept STREQUAL made)
  message(FATAL_ERROR "the kept icons (${kept}) are not the ones drawn (${made})")
endif()
foreach(name IN LISTS kept)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${ICONS}/${name}" "${OUT}/${name}"
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "extension/icons/${name} is not what the app's drawings give: run "
                        "nimbrel_pictures --extension-icons extension/icons")
  endif()
endforeach()
