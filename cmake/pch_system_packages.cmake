# Build step (cmake -P) of the precompiled headers' stamp: writes STAMP with
# the versions of the installed packages that bring headers or compilers,
# and leaves the file untouched while they stay the same, so that the
# precompiled headers that depend on it are rebuilt after an update and
# only then. Without dpkg-query nothing is known and the stamp stays empty.
find_program(DPKG_QUERY dpkg-query)
set(content "")
if(DPKG_QUERY)
  execute_process(COMMAND "${DPKG_QUERY}" -W "-f=\${db:Status-Abbrev} \${Package} \${Version}\\n"
                  OUTPUT_VARIABLE listed RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" lines "${listed}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^ii +([^ ]+) +(.*)$")
        set(name "${CMAKE_MATCH_1}")
        set(version "${CMAKE_MATCH_2}")
        if(name MATCHES "-dev(:.*)?$" OR name MATCHES "^(clang|llvm|gcc|g\\+\\+|cpp)(-[0-9]+)?(:.*)?$"
           OR name MATCHES "^lib(clang|llvm|gcc|stdc)")
          string(APPEND content "${name} ${version}\n")
        endif()
      endif()
    endforeach()
  endif()
endif()
set(old "<none>")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${STAMP}" "${content}")
endif()
