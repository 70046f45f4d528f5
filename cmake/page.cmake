# The page inside the executable.
#
# kvr_build_page(<out_var>): builds the page (apps/studio/web) into the build folder as
#   part of the ordinary build: npm ci when node_modules is missing or older than the
#   lock file, then the page's own build script (type check and bundle). Sets <out_var>
#   to the output folder and <out_var>_STAMP to a file that is newer than every build.
# kvr_embed_page(<library> PAGE_DIR <dir> [DEPENDS <files>...]): an object library that
#   holds the files of <dir> and the program's icons as a GResource, with the list of
#   the page's scripts and their hashes (embedded_page.hpp declares what it defines).
#   Every executable that links kvr_studio_shell_base links one such library directly
#   (its objects then become part of the executable): the program its real page, the
#   shell's tests a fixture page.

set(KVR_WEB_DIR "${CMAKE_SOURCE_DIR}/apps/studio/web")
set(KVR_ICON_DIR "${CMAKE_SOURCE_DIR}/apps/studio/native/icons")
set(KVR_EMBEDDED_ICONS
  "${KVR_ICON_DIR}/32x32.png" "${KVR_ICON_DIR}/128x128.png" "${KVR_ICON_DIR}/128x128@2x.png")

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(kvr_build_page out_var)
  # Found on each configure, not cached (and named unlike the cache entries of older build
  # folders, which would stop the search): the scripts put the Node.js the page's tools
  # need first on PATH (scripts/node.sh), and a build folder follows that choice.
  find_program(npm_program npm NO_CACHE)
  find_program(node_program node NO_CACHE)
  if(NOT npm_program OR NOT node_program)
    message(FATAL_ERROR "Node.js and npm are needed to build the page that the program "
                        "embeds: run scripts/deps.sh (or configure with -DKVR_BUILD_SHELL=OFF "
                        "to build without the desktop program).")
  endif()
  # The page's package carries the version too; it must say the same as the project.
  file(READ "${KVR_WEB_DIR}/package.json" package_json)
  string(JSON page_version ERROR_VARIABLE no_version GET "${package_json}" version)
  if(no_version OR NOT page_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "apps/studio/web/package.json has version \"${page_version}\"; "
                        "the project version is ${PROJECT_VERSION}: make them agree.")
  endif()

  # npm and the tools it starts ("#!/usr/bin/env node") run on that same Node.js, also
  # when the build is started without the scripts.
  get_filename_component(node_dir "${node_program}" DIRECTORY)
  set(with_node "${CMAKE_COMMAND}" -E env --modify "PATH=path_list_prepend:${node_dir}")

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/page")
  set(npm_stamp "${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp")
  set(page_stamp "${CMAKE_CURRENT_BINARY_DIR}/page.stamp")

  add_custom_command(
    OUTPUT "${npm_stamp}"
    COMMAND ${with_node} "${CMAKE_COMMAND}" "-DWEB_DIR=${KVR_WEB_DIR}" "-DNPM=${npm_program}"
            -P "${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${npm_stamp}"
    DEPENDS "${KVR_WEB_DIR}/package.json" "${KVR_WEB_DIR}/package-lock.json"
            "${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake"
    COMMENT "Installing the page's npm packages when the lock file is newer"
    VERBATIM)

  # Every file the page build reads (CONFIGURE_DEPENDS: a new source file is seen too).
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       "${KVR_WEB_DIR}/src/*" "${KVR_WEB_DIR}/public/*")
  file(GLOB page_config CONFIGURE_DEPENDS
       "${KVR_WEB_DIR}/*.html" "${KVR_WEB_DIR}/*.json" "${KVR_WEB_DIR}/*.ts"
       "${KVR_WEB_DIR}/*.js" "${KVR_WEB_DIR}/*.mjs")
  add_custom_command(
    OUTPUT "${page_stamp}"
    # The page's build script ends with the bundler, which takes the output folder.
    COMMAND ${with_node} "${npm_program}" run --silent build -- --outDir "${out_dir}" --emptyOutDir
    COMMAND "${CMAKE_COMMAND}" -E touch "${page_stamp}"
    WORKING_DIRECTORY "${KVR_WEB_DIR}"
    DEPENDS "${npm_stamp}" ${page_sources} ${page_config}
    COMMENT "Building the page"
    VERBATIM)

  set(${out_var} "${out_dir}" PARENT_SCOPE)
  set(${out_var}_STAMP "${page_stamp}" PARENT_SCOPE)
endfunction()

function(kvr_embed_page library)
  cmake_parse_arguments(ARG "" "PAGE_DIR" "DEPENDS" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${library}")
  file(MAKE_DIRECTORY "${out_dir}")
  set(embed_script "${CMAKE_SOURCE_DIR}/cmake/embed_page_files.cmake")
  add_custom_command(
    OUTPUT "${out_dir}/page_resource.c" "${out_dir}/page_scripts.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DPAGE_DIR=${ARG_PAGE_DIR}" "-DICONS=${KVR_EMBEDDED_ICONS}"
            "-DOUT_DIR=${out_dir}" "-DCOMPILER=${GLIB_COMPILE_RESOURCES}" -P "${embed_script}"
    DEPENDS ${ARG_DEPENDS} ${KVR_EMBEDDED_ICONS} "${embed_script}"
    COMMENT "Embedding the page for ${library}"
    VERBATIM)
  add_library(${library} OBJECT "${out_dir}/page_resource.c" "${out_dir}/page_scripts.cpp")
  target_link_libraries(${library} PRIVATE kvr_studio_shell_base)
  set_source_files_properties("${out_dir}/page_resource.c" TARGET_DIRECTORY ${library}
                              PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
