# Writes plugin_version.h into OUT from cmake/plugin_version.h.in, with the
# version of the project() line of the top CMakeLists.txt: for a build
# without CMake's configure step (the README's MSVC command).
#   cmake -DOUT=DIR -P cmake/QemVersionHeader.cmake
if(NOT OUT)
  message(FATAL_ERROR "usage: cmake -DOUT=DIR -P cmake/QemVersionHeader.cmake")
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt line REGEX "^project\\(qem_voice VERSION [0-9.]+")
string(REGEX REPLACE "^project\\(qem_voice VERSION ([0-9.]+).*" "\\1" PROJECT_VERSION "${line}")
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no project(qem_voice VERSION x.y.z) in CMakeLists.txt")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/plugin_version.h.in ${OUT}/plugin_version.h @ONLY)
