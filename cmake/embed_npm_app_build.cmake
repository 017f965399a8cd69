# Build step of velk_embed_npm_app (cmake -P): install, build, embed.
include("${CMAKE_CURRENT_LIST_DIR}/embed_sources.cmake")

set(stamp "${APP}/node_modules/.package-lock.json")
if(NOT EXISTS "${stamp}" OR "${APP}/package-lock.json" IS_NEWER_THAN "${stamp}")
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${APP}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The web UI's npm packages could not be installed in ${APP} (npm ci needs the npm registry or a filled npm cache); the program is not built without its UI.")
  endif()
endif()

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
