# Facts that other files repeat for their readers, checked against their one
# home in the build (a test each, registered by tests/CMakeLists.txt):
#   cmake -DCHECK=readme -DREADME=README.md -DSOURCES=a.cpp,b.cpp -P cmake/QemCheckFacts.cmake
#     the README's MSVC command compiles exactly SOURCES (the Windows
#     build's list) and finds the version header that its first line writes;
#   cmake -DCHECK=manifest -DMANIFEST=fxmanifest.lua -DVERSION=x.y.z -P cmake/QemCheckFacts.cmake
#     the example resource's manifest carries the project's version.
# Prints "1 passed, 0 failed" or why not, and fails then.
function(qem_fail why)
  message("${why}\n0 passed, 1 failed")
  message(FATAL_ERROR "check failed")
endfunction()

if(CHECK STREQUAL "readme")
  file(READ ${README} text)
  string(REGEX MATCH "```bat\n(rem [^\n]*\n)*(cmake [^\n]*\n)?cl [^`]*```" block "${text}")
  if(NOT block)
    qem_fail("${README}: no ```bat block with the cl command")
  endif()
  string(REGEX MATCHALL "src(\\\\[A-Za-z0-9_]+)+\\.cpp" named "${block}")
  string(REPLACE "\\" "/" named "${named}")
  string(REPLACE "," ";" want "${SOURCES}")
  list(SORT named)
  list(SORT want)
  if(NOT named STREQUAL want)
    string(REPLACE ";" " " named "${named}")
    string(REPLACE ";" " " want "${want}")
    qem_fail("the README's MSVC command compiles\n  ${named}\nthe Windows build compiles\n  ${want}")
  endif()
  string(REGEX MATCH "cmake -DOUT=([^ ]+) -P cmake\\\\QemVersionHeader.cmake" line "${block}")
  string(FIND "${block}" " /I${CMAKE_MATCH_1} " at)
  if(NOT line OR at EQUAL -1)
    qem_fail("the README's MSVC command does not write the version header or does not look for it there")
  endif()
elseif(CHECK STREQUAL "manifest")
  file(STRINGS ${MANIFEST} line REGEX "^version ")
  if(NOT line STREQUAL "version '${VERSION}'")
    qem_fail("${MANIFEST}: \"${line}\", want \"version '${VERSION}'\"")
  endif()
else()
  qem_fail("unknown CHECK ${CHECK}")
endif()
message("1 passed, 0 failed")
