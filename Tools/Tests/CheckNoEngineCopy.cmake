# Checks that the pellarn tool holds no copy of the cache's engine: it must
# reach the engine through the module alone, so that the process runs one
# engine with one set of statics, and link only the table file's codec and
# validator besides.
#
#   cmake -DTOOL=<path to pellarn> [-DNM=<nm>] -P CheckNoEngineCopy.cmake
#
# Every symbol of the binary is listed, local ones included: the engine's
# code is hidden, so a copy linked in would show only as local symbols.
cmake_minimum_required(VERSION 3.20)

if(NOT TOOL)
  message(FATAL_ERROR "TOOL is not set")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DefinedSymbols.cmake)
defined_symbols(${TOOL} _names)

# The engine's classes; none of their members may be defined in the tool.
set(_engine_pattern "(FFileTable|FPellarnThread|FMemCache|FPellarn|FStrayFileVisitor)::")
set(_found "")
set(_codec FALSE)
foreach(_name IN LISTS _names)
  if(_name MATCHES "${_engine_pattern}")
    list(APPEND _found "${_name}")
  elseif(_name MATCHES "^ValidateTable\\(")
    set(_codec TRUE)
  endif()
endforeach()

if(_found)
  list(JOIN _found "\n  " _listed)
  message(FATAL_ERROR "${TOOL} holds a copy of the engine:\n  ${_listed}")
endif()
# Without symbols at all the check above would pass on any binary.
if(NOT _codec)
  message(FATAL_ERROR "${TOOL} shows no symbol of the table validator: is it stripped?")
endif()
message(STATUS "${TOOL} holds the table codec and validator and no engine code")
