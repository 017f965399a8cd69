# velk_embed_npm_app(NAME <target> FUNCTION <name> APP <folder> PREFIX <path>)
#
# Like velk_embed_files, for a web application whose files exist only after
# it is built: at build time `npm ci` installs the locked packages in
# <folder> (when the lock file changed), `npm run build` writes the
# application into the build folder, and the source carrying those files is
# generated then. Nothing built is committed; without the registry (or a
# filled npm cache) the build stops with a message saying so.
set(VELK_EMBED_NPM_APP_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_npm_app_build.cmake")

function(velk_embed_npm_app)
  cmake_parse_arguments(E "" "NAME;FUNCTION;APP;PREFIX" "" ${ARGN})
  find_program(VELK_NPM npm)
  if(NOT VELK_NPM)
    message(FATAL_ERROR "velk_embed_npm_app: npm is needed to build ${E_NAME} (scripts/install-deps.sh installs it)")
  endif()
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}")
  set(src "${gen_dir}/${E_NAME}.cpp")
  set(hdr "${gen_dir}/include/${E_NAME}.h")
  # The header does not depend on the files: written now, so that
  # dependants compile before the application is built.
  velk_embed_write_sources("${E_NAME}" "${E_FUNCTION}" "${E_APP}/dist" "${gen_dir}/configure.cpp" "${hdr}" "")

  file(GLOB_RECURSE inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS
       "${E_APP}/src/*" "${E_APP}/public/*")
  list(APPEND inputs "${E_APP}/index.html" "${E_APP}/package.json" "${E_APP}/package-lock.json"
       "${E_APP}/vite.config.ts" "${E_APP}/tsconfig.json")
  add_custom_command(
    OUTPUT "${src}"
    COMMAND ${CMAKE_COMMAND} -DAPP=${E_APP} -DNPM=${VELK_NPM} -DOUT=${gen_dir}/dist -DNAME=${E_NAME}
            -DFUNCTION=${E_FUNCTION} -DPREFIX=${E_PREFIX} -DSRC=${src} -DHDR=${hdr}
            -P "${VELK_EMBED_NPM_APP_SCRIPT}"
    DEPENDS ${inputs} "${VELK_EMBED_NPM_APP_SCRIPT}"
    COMMENT "Building the web application ${E_NAME}"
    VERBATIM)
  add_library(${E_NAME} STATIC "${src}")
  target_include_directories(${E_NAME} PUBLIC "${gen_dir}/include")
  target_link_libraries(${E_NAME} PUBLIC velk_host)
endfunction()
