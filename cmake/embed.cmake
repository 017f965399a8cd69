# velk_embed_files(NAME <target> FUNCTION <name> DIR <folder> PREFIX <path>
#                  [NPM <package folder>])
#
# Makes a static library <target> that carries every file below <folder>.
# At run time embed::<name>() returns an embed::FileTree in which each file
# sits at <path>/<its path below folder>; the generated header "<target>.h"
# declares that function.
#
# With NPM, the package folder holds package.json, package-lock.json and
# embed.txt. At build time `npm ci --ignore-scripts` installs the locked
# packages inside the build folder, and each line "<tree path> <path below
# node_modules>" of embed.txt adds that installed file to the tree as if it
# lay at <folder>/<tree path>. Nothing the registry serves is committed.
#
# The bytes are pulled in by the assembler's .incbin directive from one
# generated source per tree: neither CMake nor the compiler reads or
# converts them, so a large tree costs little build time. The file list is
# taken when CMake configures (re-run on its own when files come or go);
# each file is a dependency of the object, so edits rebuild it. Generated
# sources stay in the build folder.
include("${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/embed_npm_app.cmake")

function(velk_embed_files)
  cmake_parse_arguments(E "" "NAME;FUNCTION;DIR;PREFIX;NPM" "" ${ARGN})
  foreach(arg NAME FUNCTION DIR)
    if(NOT E_${arg})
      message(FATAL_ERROR "velk_embed_files: ${arg} is required")
    endif()
  endforeach()

  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${E_DIR}/*")
  list(SORT files)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}")

  # Files installed from the npm registry at build time: their tree paths
  # are taken from where they land, below gen_dir/npm/tree.
  set(npm_outputs "")
  if(E_NPM)
    find_program(VELK_NPM npm)
    if(NOT VELK_NPM)
      message(FATAL_ERROR "velk_embed_files: npm is needed to build ${E_NAME} (scripts/install-deps.sh installs it)")
    endif()
    set(npm_work "${gen_dir}/npm")
    set(npm_copies "")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${E_NPM}/embed.txt")
    file(STRINGS "${E_NPM}/embed.txt" npm_lines REGEX "^[^#]")
    foreach(line IN LISTS npm_lines)
      string(REGEX MATCH "^([^ ]+) +([^ ]+)$" matched "${line}")
      if(NOT matched)
        message(FATAL_ERROR "velk_embed_files: bad line in ${E_NPM}/embed.txt: ${line}")
      endif()
      set(out "${npm_work}/tree/${CMAKE_MATCH_1}")
      list(APPEND npm_outputs "${out}")
      list(APPEND npm_copies COMMAND ${CMAKE_COMMAND} -E copy "node_modules/${CMAKE_MATCH_2}" "${out}")
    endforeach()
    add_custom_command(
      OUTPUT ${npm_outputs}
      COMMAND ${CMAKE_COMMAND} -E copy "${E_NPM}/package.json" "${E_NPM}/package-lock.json" "${npm_work}"
      COMMAND ${VELK_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      ${npm_copies}
      WORKING_DIRECTORY "${npm_work}"
      DEPENDS "${E_NPM}/package.json" "${E_NPM}/package-lock.json" "${E_NPM}/embed.txt"
      COMMENT "Installing the npm packages of ${E_NAME}"
      VERBATIM)
    file(MAKE_DIRECTORY "${npm_work}")
    list(APPEND files ${npm_outputs})
  endif()

  # Each file with its path in the tree.
  set(pairs "")
  foreach(f IN LISTS files)
    if(f IN_LIST npm_outputs)
      file(RELATIVE_PATH rel "${gen_dir}/npm/tree" "${f}")
    else()
      file(RELATIVE_PATH rel "${E_DIR}" "${f}")
    endif()
    if(E_PREFIX)
      set(rel "${E_PREFIX}/${rel}")
    endif()
    list(APPEND pairs "${f}" "${rel}")
  endforeach()
  set(src "${gen_dir}/${E_NAME}.cpp")
  set(hdr "${gen_dir}/include/${E_NAME}.h")
  velk_embed_write_sources("${E_NAME}" "${E_FUNCTION}" "${E_DIR}" "${src}" "${hdr}" "" ${pairs})

  # The npm outputs are listed as sources so that the command making them
  # runs before the object that pulls them in.
  add_library(${E_NAME} STATIC "${src}" ${npm_outputs})
  if(npm_outputs)
    set_source_files_properties(${npm_outputs} PROPERTIES HEADER_FILE_ONLY TRUE GENERATED TRUE)
  endif()
  set_source_files_properties("${src}" PROPERTIES OBJECT_DEPENDS "${files}")
  target_include_directories(${E_NAME} PUBLIC "${gen_dir}/include")
  target_link_libraries(${E_NAME} PUBLIC velk_host)
endfunction()
