# Build step of velk_embed_npm_app (cmake -P): install, build, embed.
include("${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake")

# node_modules counts as installed only once `npm ci` has finished: a try
# that failed half-way (the registry out of reach) leaves a tree with empty
# or missing packages, which the next build must not take for installed.
# So the lock file's digest is written beside the packages last, and
# without it the folder is emptied and installed afresh. Builds in other
# build folders install into the same folder: one at a time.
file(LOCK "${APP}/node_modules.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "Another build has held ${APP}/node_modules.lock for 15 minutes: ${locked}")
endif()
set(stamp "${APP}/node_modules/.installed-lock-sha256")
file(SHA256 "${APP}/package-lock.json" wanted)
set(installed "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
endif()
if(NOT installed STREQUAL wanted)
  file(REMOVE_RECURSE "${APP}/node_modules")
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${APP}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${APP}/node_modules")
    message(FATAL_ERROR "The web UI's npm packages could not be installed in ${APP} (npm ci needs the npm registry or a filled npm cache); the program is not built without its UI.")
  endif()
  file(WRITE "${stamp}" "${wanted}")
endif()
file(LOCK "${APP}/node_modules.lock" RELEASE)

execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${OUT}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${APP}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The web UI in ${APP} did not build (see the errors above).")
endif()
if(NOT EXISTS "${OUT}/index.html")
  message(FATAL_ERROR "The web UI build wrote no ${OUT}/index.html.")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${OUT}/*")
list(SORT files)
set(pairs "")
set(hashes "")
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel "${OUT}" "${f}")
  list(APPEND pairs "${f}" "${PREFIX}/${rel}")
  file(SHA256 "${f}" h)
  string(APPEND hashes "${rel}:${h}\n")
endforeach()
# The file bytes come in through .incbin, which the compiler's dependency
# list does not see: the digest makes the source change with them.
string(SHA256 digest "${hashes}")
velk_embed_write_sources("${NAME}" "${FUNCTION}" "${OUT}" "${SRC}" "${HDR}" "// Content ${digest}\n" ${pairs})
file(TOUCH "${SRC}")
