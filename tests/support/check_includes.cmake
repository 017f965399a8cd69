# cmake -DSRC=<source root> -DAREA=<folder>[,<folder>...] -DFORBIDDEN=<regex>
#       [-DEXCEPT=<regex>] -P check_includes.cmake
#
# Follows the quoted includes of every file of the areas through the source
# tree and fails when one of them reaches a header matching FORBIDDEN
# (a quoted path below SRC, or a system header), naming the chain. Files
# matching EXCEPT (paths below SRC) may include it themselves; a file that
# includes one of them still reaches what it includes.
cmake_minimum_required(VERSION 3.20)

foreach(arg SRC AREA FORBIDDEN)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "check_includes: ${arg} is required")
  endif()
endforeach()

string(REPLACE "," ";" areas "${AREA}")
set(queue "")
foreach(area IN LISTS areas)
  file(GLOB_RECURSE start LIST_DIRECTORIES false "${SRC}/${area}/*.h" "${SRC}/${area}/*.cpp")
  if(NOT start)
    message(FATAL_ERROR "check_includes: no sources below ${area}")
  endif()
  foreach(f IN LISTS start)
    file(RELATIVE_PATH rel "${SRC}" "${f}")
    if(DEFINED EXCEPT AND rel MATCHES "${EXCEPT}")
      continue()
    endif()
    list(APPEND queue "${rel}")
    set("via_${rel}" "${rel}")
  endforeach()
endforeach()
set(seen "")
while(queue)
  list(POP_FRONT queue cur)
  if(cur IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${cur}")
  file(STRINGS "${SRC}/${cur}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
    set(inc "${CMAKE_MATCH_1}")
    if(inc MATCHES "${FORBIDDEN}")
      message(FATAL_ERROR "${via_${cur}} -> ${inc}: reaches what ${AREA} must not")
    endif()
    if(line MATCHES "\"" AND EXISTS "${SRC}/${inc}" AND NOT inc IN_LIST seen)
      if(NOT DEFINED "via_${inc}")
        set("via_${inc}" "${via_${cur}} -> ${inc}")
      endif()
      list(APPEND queue "${inc}")
    endif()
  endforeach()
endwhile()
