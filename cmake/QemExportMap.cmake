# qem_export_map(HEADER MAP): writes the linker's version script that exports
# the entry points named in HEADER's QEM_TS3_ENTRY_POINTS list (one X(name) a
# line, the ts3plugin_ prefix left off) and hides everything else. Runs at
# configure time; a change of the header configures again.
function(qem_export_map header map)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(READ ${header} text)
  # The lines end in a backslash, which a CMake list would take for an
  # escape: match the names in the whole text instead.
  string(REGEX MATCHALL "\n *X\\([A-Za-z]+\\)" entries "${text}")
  set(body "")
  set(count 0)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\n *X\\(([A-Za-z]+)\\)$" "\\1" name "${entry}")
    string(APPEND body "    ts3plugin_${name};\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(NOT count EQUAL 15)
    message(FATAL_ERROR "${header}: ${count} entry points in QEM_TS3_ENTRY_POINTS, want 15")
  endif()
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n${body}  local: *;\n};\n" @ONLY)
endfunction()
