# The fuzz build (scripts/fuzz.sh): the libraries of the two lowest areas
# and, for the targets, the source files of the other areas that they run,
# every object instrumented for coverage and built with the address and
# undefined-behaviour sanitizers; no UI, no embedded files, no tests.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELK_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-19")
endif()

# Assertions stay on: a broken invariant should stop the run where it broke.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=address,undefined)

foreach(area utils core engine)
  add_subdirectory(src/${area})
endforeach()
add_subdirectory(tests/fuzz)
