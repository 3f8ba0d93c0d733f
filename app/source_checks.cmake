# One source check over the C and C++ files below ROOT (cmake -DRULE=... -DROOT=...
# -DDAEMON=<the daemon's src_impl> -P source_checks.cmake); fails naming each offence.
#   includes: no #include of a daemon-internal header, i.e. of any header of DAEMON (its
#             folder and subfolders) other than ccd_core.hpp and ccdi.hpp. The CCDI
#             messages are generated elsewhere and stay allowed.
#   exits:    no call of exit, _exit, _Exit or quick_exit (also std:: or ::), outside
#             comments and string literals; member calls (x.exit(), p->exit()) and names
#             that only contain the word are not calls of these.
#   qtnames:  no #include of a bare name starting with "Q" (no folder, as Qt's own headers
#             are named): the app reaches Qt only through platform/, so such an include
#             reads as a Qt header; the app's private headers take lowercase names or a
#             path.
#   strings:  every text key the code names as a whole literal ("STRING_...") outside
#             tests/ folders has an English text in one of the tables of STRINGS (the
#             .strings files of that folder); a key without one reaches the screen as
#             its own name.
#   images:   every image the code names as a whole literal (outside tests/ folders;
#             a name holding a format such as %d is built, not named) is in the art
#             folder ART, as <name>.png (or with the extension the name gives); a name
#             without its picture shows a blank on the screen. A name is a literal in the
#             statement of a call of imageNamed or of one of the app's calls that take an
#             image name (IMAGE_CALLS, below: a new helper that hands its argument on to
#             imageNamed is added there), however the statement is wrapped; and any
#             literal that ends in ".png" or lies in a ".bundle/" folder, wherever it
#             stands (a table of names, a name kept in a variable).
if(NOT DEFINED RULE OR NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DRULE=includes|exits|qtnames|strings|images -DROOT=<dir> [-DDAEMON=<dir>] [-DSTRINGS=<dir>] [-DART=<dir>] -P source_checks.cmake")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false
  ${ROOT}/*.h ${ROOT}/*.hh ${ROOT}/*.hpp ${ROOT}/*.c ${ROOT}/*.cc ${ROOT}/*.cpp ${ROOT}/*.cxx ${ROOT}/*.inc)
set(offences)
# What the app ships: the sources outside tests/ folders.
set(shipped ${sources})
list(FILTER shipped EXCLUDE REGEX "/tests/")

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
elseif(RULE STREQUAL "qtnames")
  foreach(f ${sources})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]Q[^/\">]*[\">]")
    foreach(line ${lines})
      list(APPEND offences "${f}: includes a header named like Qt's: ${line}")
    endforeach()
  endforeach()
elseif(RULE STREQUAL "strings")
  set(texts)
  if(DEFINED STRINGS AND IS_DIRECTORY ${STRINGS})
    file(GLOB tables ${STRINGS}/*.strings)
    foreach(t ${tables})
      file(STRINGS ${t} lines REGEX "^\"STRING_[A-Z0-9_]+\"[ \t]*=")
      foreach(line ${lines})
        string(REGEX REPLACE "^\"(STRING_[A-Z0-9_]+)\".*" "\\1" key "${line}")
        list(APPEND texts ${key})
      endforeach()
    endforeach()
  endif()
  foreach(f ${shipped})
    file(STRINGS ${f} lines REGEX "\"STRING_[A-Z0-9_]+\"")
    foreach(line ${lines})
      # A key named in a line comment is no use of it; a literal ending in "_" is the
      # start of a key the code completes.
      string(REGEX REPLACE "//.*" "" line "${line}")
      string(REGEX MATCHALL "\"STRING_[A-Z0-9_]*[A-Z0-9]\"" keys "${line}")
      foreach(key ${keys})
        string(REPLACE "\"" "" key "${key}")
        list(FIND texts ${key} at)
        if(at EQUAL -1)
          list(APPEND offences "${f}: the key ${key} has no text")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES offences)
elseif(RULE STREQUAL "images")
  if(NOT DEFINED ART OR NOT IS_DIRECTORY ${ART})
    message(FATAL_ERROR "images: ART must name the build's art folder (build app_resources first)")
  endif()
  # The app's calls whose arguments are image names besides imageNamed itself: the bar
  # buttons of the lists and the viewer, the background patterns, the three-slice and
  # dialog drawing, the image buttons' slices, the tab buttons' icons, the download
  # gauge's slices and the pictures read straight from the bundle.
  set(image_calls imageNamed barButton Pattern drawNamed resizable NameOr ResourceImage QXDrawImageNamed
      QXThreeSlice_Draw setOnImage_middleImage_rightImage setOffImage_middleImage_rightImage
      setPressImage_middleImage_rightImage setNormalImage_middleImage_rightImage
      setHighLightImage_middleImage_rightImage setSelectImage_middleImage_rightImage setOuterImage setInnerImage
      initWithIcon_setPressIcon_setText)
  list(JOIN image_calls "|" calls_alternation)
  foreach(f ${shipped})
    file(READ ${f} text)
    # Only what can hold a name: a file without a call or literal of a picture is skipped.
    if(NOT text MATCHES "(${calls_alternation})|\\.png\"|\\.bundle/")
      continue()
    endif()
    # Semicolons would split the text as a CMake list; brackets confuse list handling.
    string(REPLACE ";" " " text "${text}")
    string(REPLACE "[" " " text "${text}")
    string(REPLACE "]" " " text "${text}")
    # Comments out, literals kept (a "//" inside a literal is no comment): the text read
    # left to right as literals, characters and comments, and each comment taken away.
    string(REGEX MATCHALL "\"([^\"\\\n]|\\\\.)*\"|'([^'\\\n]|\\\\.)*'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/"
           tokens "${text}")
    set(literals)
    foreach(token ${tokens})
      if(token MATCHES "^/")
        string(REPLACE "${token}" " " text "${text}")
      elseif(token MATCHES "^\"")
        list(APPEND literals "${token}")
      endif()
    endforeach()
    set(names)
    # The arguments of the image calls (three levels of parentheses inside them), however
    # they are wrapped.
    set(inner "\\(([^()]|\\(([^()]|\\([^()]*\\))*\\))*\\)")
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(${calls_alternation})[ \t\r\n]*${inner}" calls "${text}")
    foreach(call ${calls})
      string(REGEX MATCHALL "\"([^\"\\\n]|\\\\.)*\"" found "${call}")
      list(APPEND names ${found})
    endforeach()
    # Literals of a picture wherever they stand.
    foreach(literal ${literals})
      if(literal MATCHES "(\\.png|\\.bundle/.*)\"$")
        list(APPEND names "${literal}")
      endif()
    endforeach()
    foreach(name ${names})
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${name}")
      if(name STREQUAL "" OR name MATCHES "%")
        continue()
      endif()
      set(file "${name}.png")
      if(name MATCHES "\\.[A-Za-z]+$")
        set(file "${name}")
      endif()
      if(NOT EXISTS "${ART}/${file}")
        list(APPEND offences "${f}: the image ${name} is not in the art")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES offences)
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
