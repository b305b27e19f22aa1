# GoogleTest for the unit tests. The native builds use Debian's libgtest-dev;
# the cross build compiles Debian's GoogleTest sources (the googletest
# package, /usr/src/googletest) with the same MinGW-w64 compiler as the
# plug-in, so the same unit-test programs run under Wine. Either way the
# targets are GTest::gtest, GTest::gmock and GTest::gtest_main.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()
set(QEM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${QEM_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${QEM_GTEST_SOURCE_DIR}: install Debian's googletest "
    "(tools/deps.sh all) or set QEM_GTEST_SOURCE_DIR")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest with the plug-in" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "Build GoogleMock too" FORCE)
# Static, like every program of the cross build: nothing to find under Wine.
set(BUILD_SHARED_LIBS OFF)
# SYSTEM: its headers raise no warnings in our sources; EXCLUDE_FROM_ALL: only
# what the tests link is built.
add_subdirectory(${QEM_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(MINGW)
  foreach(t gtest gmock)
    target_compile_definitions(${t} PUBLIC GTEST_HAS_NOTIFICATION_=1)
    target_compile_options(${t} PUBLIC
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/gtest_notification_win32.h>")
  endforeach()
endif()
