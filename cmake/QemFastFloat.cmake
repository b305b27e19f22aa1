# fast_float, the decimal conversion of the voice unit: header-only, from
# Debian's libfast-float-dev (/usr/include/fast_float). qem_fast_float makes
# its headers reachable for every build:
# - native builds find them on the compiler's default path;
# - the MinGW cross compiler does not search /usr/include (nor should it: the
#   rest is Linux's), so the one directory fast_float/ is copied into the
#   build tree and that copy alone is added as a system include directory.
find_path(QEM_FAST_FLOAT_INCLUDE fast_float/fast_float.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT QEM_FAST_FLOAT_INCLUDE)
  message(FATAL_ERROR "fast_float not found: install libfast-float-dev (tools/deps.sh build)")
endif()
add_library(qem_fast_float INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(QEM_FAST_FLOAT_STAGED ${CMAKE_BINARY_DIR}/third_party/fast_float_include)
  file(COPY ${QEM_FAST_FLOAT_INCLUDE}/fast_float DESTINATION ${QEM_FAST_FLOAT_STAGED})
  target_include_directories(qem_fast_float SYSTEM INTERFACE ${QEM_FAST_FLOAT_STAGED})
endif()
# The conversion throws nothing and fast_float's functions are noexcept; an
# unoptimised build would still give them exception tables that refer to the
# C++ runtime's personality routine, which links the runtime's exception
# support (and its emergency pool, a 71 KB allocation that is never freed)
# into the plug-in. Compiled without exceptions, it refers to none of it.
if(NOT MSVC)
  set_source_files_properties(src/voice_number.cpp DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS -fno-exceptions)
endif()
