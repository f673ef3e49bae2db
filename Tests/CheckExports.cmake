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
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/DefinedSymbols.cmake)
defined_symbols(${MODULE} _names -D --defined-only)

# Names the linker or the C runtime may define in any shared object.
set(_linker_symbols _init _fini _edata _end __bss_start)

set(_found_factory FALSE)
set(_unexpected "")
foreach(_name IN LISTS _names)
  if(_name STREQUAL "IPellarn::CreatePellarn()")
    set(_found_factory TRUE)
  elseif(NOT _name IN_LIST _linker_symbols)
    list(APPEND _unexpected "${_name}")
  endif()
endforeach()

if(NOT _found_factory)
  list(JOIN _names "\n  " _listed)
  message(FATAL_ERROR "${MODULE} does not export IPellarn::CreatePellarn():\n  ${_listed}")
endif()
if(_unexpected)
  list(JOIN _unexpected "\n  " _listed)
  message(FATAL_ERROR "${MODULE} exports more than the factory:\n  ${_listed}")
endif()
message(STATUS "${MODULE} exports only IPellarn::CreatePellarn()")
