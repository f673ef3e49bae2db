# For the build's script checks of a binary's symbols (run with cmake -P).
#
#   defined_symbols(<binary> <out list> [nm options...])
#
# Runs ${NM} (nm when unset) with the options and --demangle on the binary
# and sets <out list> to the names of the symbols it lists with an address
# ("<address> <type> <name>"; a name may hold spaces and parentheses).
# A failing nm stops the check: an empty list would pass any check that
# looks for a symbol that must not be there.
function(defined_symbols _binary _out)
  if(NOT NM)
    set(NM nm)
  endif()
  execute_process(
    COMMAND ${NM} ${ARGN} --demangle ${_binary}
    OUTPUT_VARIABLE _symbols
    ERROR_VARIABLE _errors
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${_binary}: ${_errors}")
  endif()
  string(REPLACE "\n" ";" _lines "${_symbols}")
  set(_names "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND _names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${_out} "${_names}" PARENT_SCOPE)
endfunction()
