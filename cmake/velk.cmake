option(VELK_PCH "Precompile the headers that nearly every file parses" ON)
option(VELK_UNITY "Compile the sources of a target in batches" ON)
set(VELK_UNITY_BATCH 8 CACHE STRING "Source files per batch in a unity build")

# velk_fast_build(<target> SRC|TEST): one precompiled header shared by every
# target of its kind (each kind has its own flags), and batched sources.
# A file that can't share a batch sets SKIP_UNITY_BUILD_INCLUSION.
function(velk_fast_build target kind)
  if(VELK_PCH)
    if(kind STREQUAL "TEST")
      set(pch_target velk_pch_test)
      set(pch_header ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.h)
    else()
      set(pch_target velk_pch_src)
      set(pch_header ${PROJECT_SOURCE_DIR}/cmake/pch/src_pch.h)
    endif()
    if(NOT TARGET ${pch_target})
      # Made in the caller's folder so that it gets that folder's flags.
      add_library(${pch_target} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
      target_link_libraries(${pch_target} PRIVATE nlohmann_json::nlohmann_json spdlog::spdlog)
      if(kind STREQUAL "TEST")
        target_link_libraries(${pch_target} PRIVATE GTest::gtest GTest::gmock)
      endif()
      target_precompile_headers(${pch_target} PRIVATE ${pch_header})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch_target})
  endif()
  # Batching matters most for tests: each file would otherwise load the
  # large test header set on its own.
  if(VELK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELK_UNITY_BATCH})
  endif()
endfunction()

# velk_area_library(NAME <target> DIR <folder> [DEPS ...])
# A library made of every .cpp below the folder, so that adding a file needs
# no edit here. Headers are included as "<area>/<file>.h" from src/.
function(velk_area_library)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # An area with no sources yet still links its dependencies through.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  velk_fast_build(${A_NAME} SRC)
endfunction()

# velk_area_tests(NAME <target> DEPS ...): one test program per test folder,
# every .cpp below it, each GoogleTest case a CTest test.
function(velk_area_tests)
  cmake_parse_arguments(A "" "NAME" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock)
  target_compile_definitions(${A_NAME} PRIVATE VELK_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  velk_fast_build(${A_NAME} TEST)
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${A_PROPERTIES})
endfunction()
