option(VELK_PCH "Precompile the headers that nearly every file parses" ON)

# A precompiled header is made of the system's headers. A package update
# replaces them with the times they had when the package was made, often
# older than the header built from them, so the build alone would not see
# the change: the versions of the packages that bring headers and
# compilers are kept in a stamp that every precompiled header depends on,
# and an update rebuilds them. Clang also checks each header's time when it
# loads a precompiled header: where the time moved and the bytes did not
# (a header restored by the compiler cache, an update that changed nothing
# in it), it compares the bytes instead of refusing.
if(VELK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fvalidate-ast-input-files-content")
endif()
set(VELK_PCH_PACKAGES_STAMP ${CMAKE_BINARY_DIR}/pch-system-packages.txt)
set(VELK_PCH_PACKAGES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pch_system_packages.cmake)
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
      if(NOT TARGET velk_pch_packages)
        # Runs at every build; touches the stamp only when a version changed.
        add_custom_target(velk_pch_packages
                          COMMAND ${CMAKE_COMMAND} -DSTAMP=${VELK_PCH_PACKAGES_STAMP} -P ${VELK_PCH_PACKAGES_SCRIPT}
                          BYPRODUCTS ${VELK_PCH_PACKAGES_STAMP}
                          COMMENT "Checking the versions of the system's headers" VERBATIM)
      endif()
      set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch_target}.dir/cmake_pch.hxx.cxx
                                  PROPERTIES OBJECT_DEPENDS ${VELK_PCH_PACKAGES_STAMP})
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

# velk_write_area_links(<file>): once every directory is read, writes each
# folder directly under src/ (an area) with the areas its libraries link,
# for the include check. A target belongs to the area whose folder defines
# it; links to targets outside src/ don't count.
function(velk_write_area_links file)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL velk_write_area_links_now [[${file}]])")
endfunction()

function(_velk_dir_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _velk_dir_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(velk_write_area_links_now file)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  set(areas "")
  foreach(area IN LISTS entries)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${area})
      continue()
    endif()
    list(APPEND areas ${area})
    set(targets_${area} "")
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${area}/CMakeLists.txt)
      _velk_dir_targets(${PROJECT_SOURCE_DIR}/src/${area} targets_${area})
    endif()
    foreach(t IN LISTS targets_${area})
      set(area_of_${t} ${area})
    endforeach()
  endforeach()
  set(content "# Generated by velk_write_area_links: the areas under src/ and the areas their libraries link.\n")
  string(APPEND content "set(VELK_AREAS \"${areas}\")\n")
  foreach(area IN LISTS areas)
    set(links "")
    foreach(t IN LISTS targets_${area})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(deps ${t} LINK_LIBRARIES)
      endif()
      foreach(dep IN LISTS deps)
        if(DEFINED area_of_${dep} AND NOT area_of_${dep} STREQUAL area)
          list(APPEND links ${area_of_${dep}})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES links)
    string(APPEND content "set(VELK_AREA_TARGETS_${area} \"${targets_${area}}\")\n")
    string(APPEND content "set(VELK_AREA_LINKS_${area} \"${links}\")\n")
  endforeach()
  file(WRITE ${file} "${content}")
endfunction()
