# One source check over the C and C++ files below ROOT (cmake -DRULE=... -DROOT=...
# -DDAEMON=<the daemon's src_impl> -P source_checks.cmake); fails naming each offence.
#   includes: no #include of a daemon-internal header, i.e. of any header of DAEMON (its
#             folder and subfolders) other than ccd_core.hpp and ccdi.hpp. The CCDI
#             messages are generated elsewhere and stay allowed.
#   exits:    no call of exit, _exit, _Exit or quick_exit (also std:: or ::), outside
#             comments and string literals; member calls (x.exit(), p->exit()) and names
#             that only contain the word are not calls of these.
if(NOT DEFINED RULE OR NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DRULE=includes|exits -DROOT=<dir> [-DDAEMON=<dir>] -P source_checks.cmake")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${ROOT}/*.h ${ROOT}/*.hh ${ROOT}/*.hpp ${ROOT}/*.c ${ROOT}/*.cc ${ROOT}/*.cpp ${ROOT}/*.cxx ${ROOT}/*.inc)
set(offences)

if(RULE STREQUAL "includes")
  if(NOT DEFINED DAEMON OR NOT IS_DIRECTORY ${DAEMON})
    message(FATAL_ERROR "includes: DAEMON must name the daemon's source folder")
  endif()
  file(GLOB_RECURSE internal LIST_DIRECTORIES false RELATIVE ${DAEMON} ${DAEMON}/*.h ${DAEMON}/*.hpp)
  set(internal_names)
  foreach(h ${internal})
    get_filename_component(name ${h} NAME)
    if(NOT name STREQUAL "ccd_core.hpp" AND NOT name STREQUAL "ccdi.hpp")
      list(APPEND internal_names ${name})
    endif()
  endforeach()
  foreach(f ${sources})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" included "${line}")
      get_filename_component(name "${included}" NAME)
      list(FIND internal_names "${name}" at)
      if(at GREATER -1)
        list(APPEND offences "${f}: includes the daemon-internal header ${included}")
      endif()
    endforeach()
  endforeach()
elseif(RULE STREQUAL "exits")
  foreach(f ${sources})
    file(READ ${f} text)
    # Semicolons would split the text as a CMake list; brackets confuse list handling.
    string(REPLACE ";" " " text "${text}")
    string(REPLACE "[" " " text "${text}")
    string(REPLACE "]" " " text "${text}")
    # Comments and literals out: block comments, line comments, strings, characters.
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
    string(REGEX REPLACE "'([^'\\\\\n]|\\\\.)*'" "''" text "${text}")
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_.>])(std::|::)?(exit|_exit|_Exit|quick_exit)[ \t\r\n]*\\(" calls "${text}")
    foreach(call ${calls})
      string(STRIP "${call}" call)
      list(APPEND offences "${f}: calls ${call}")
    endforeach()
  endforeach()
else()
  message(FATAL_ERROR "unknown RULE ${RULE}")
endif()

if(offences)
  foreach(o ${offences})
    message(SEND_ERROR "${o}")
  endforeach()
  message(FATAL_ERROR "app source check '${RULE}' failed")
endif()
list(LENGTH sources n)
message(STATUS "app source check '${RULE}': ${n} files clean")
