# Checks that the loadable module exports the factory and nothing else.
#
#   cmake -DMODULE=<path to libpellarn.so> [-DNM=<nm>] -P CheckExports.cmake
#
# The host finds the cache through IPellarn::CreatePellarn() alone; any other
# defined dynamic symbol would be an accidental ABI (and a chance for two
# copies of one inline to bind to each other across modules). Only symbols
# the linker itself may define are tolerated: none of them names our code.
cmake_minimum_required(VERSION 3.20)

if(NOT MODULE)
  message(FATAL_ERROR "MODULE is not set")
endif()
if(NOT NM)
  set(NM nm)
endif()

execute_process(
  COMMAND ${NM} -D --defined-only --demangle ${MODULE}
  OUTPUT_VARIABLE _symbols
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${_errors}")
endif()

# Names the linker or the C runtime may define in any shared object.
set(_linker_symbols _init _fini _edata _end __bss_start)

string(REPLACE "\n" ";" _lines "${_symbols}")
set(_found_factory FALSE)
set(_unexpected "")
foreach(_line IN LISTS _lines)
  # "<address> <type> <name>"; the name may contain spaces and parentheses.
  if(NOT _line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(_name "${CMAKE_MATCH_1}")
  if(_name STREQUAL "IPellarn::CreatePellarn()")
    set(_found_factory TRUE)
  elseif(NOT _name IN_LIST _linker_symbols)
    list(APPEND _unexpected "${_name}")
  endif()
endforeach()

if(NOT _found_factory)
  message(FATAL_ERROR "${MODULE} does not export IPellarn::CreatePellarn()\n${_symbols}")
endif()
if(_unexpected)
  list(JOIN _unexpected "\n  " _listed)
  message(FATAL_ERROR "${MODULE} exports more than the factory:\n  ${_listed}")
endif()
message(STATUS "${MODULE} exports only IPellarn::CreatePellarn()")
