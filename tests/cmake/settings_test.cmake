# Configures a small project that reads cmake/Settings.cmake, the way a
# developer configures and reconfigures a build folder, and checks the update
# endpoint each time.
#   cmake -DSOURCE=<repository> -DWORK=<scratch folder> -P settings_test.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/probe")
file(WRITE "${WORK}/probe/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(settings_probe NONE)
include(\"${SOURCE}/cmake/Settings.cmake\")
file(WRITE \"\${CMAKE_BINARY_DIR}/endpoint.txt\" \"\${LUMIVORA_UPDATE_ENDPOINT}\")
")

set(_failures 0)

# configure(<folder> <expected endpoint> [-D…]...)
function(configure folder expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/probe" -B "${WORK}/${folder}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "configure ${folder} ${ARGN} failed:\n${out}${err}")
    return()
  endif()
  file(READ "${WORK}/${folder}/endpoint.txt" got)
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${folder} ${ARGN}: endpoint `${got}`, expected `${expected}`")
  endif()
endfunction()

# Derived from the base URL, without doubled slashes, and again whenever the
# base URL changes.
configure(plain "https://hoc.lumivora.vn/downloads/latest.json")
configure(derived "https://a.example/downloads/latest.json" -DLUMIVORA_URL=https://a.example/)
configure(derived "https://b.example:8443/downloads/latest.json" "-DLUMIVORA_URL=https://b.example:8443//")
configure(derived "https://b.example:8443/downloads/latest.json")
configure(derived "https://c.example/base/downloads/latest.json" -DLUMIVORA_URL=https://c.example/base/)

# Given on its own, the endpoint stays through later changes of the base URL
# until it is emptied.
configure(derived "https://u.example/m.json" -DLUMIVORA_UPDATE_ENDPOINT=https://u.example/m.json)
configure(derived "https://u.example/m.json" -DLUMIVORA_URL=https://d.example)
configure(derived "https://d.example/downloads/latest.json" -DLUMIVORA_UPDATE_ENDPOINT=)
configure(derived "https://e.example/downloads/latest.json" -DLUMIVORA_URL=https://e.example)

# Both given at the first configure, as the test builds do.
configure(both "https://127.0.0.1:2/downloads/latest.json" -DLUMIVORA_URL=http://127.0.0.1:1
          -DLUMIVORA_UPDATE_ENDPOINT=https://127.0.0.1:2/downloads/latest.json)
configure(both "https://127.0.0.1:2/downloads/latest.json" -DLUMIVORA_URL=http://127.0.0.1:3)
