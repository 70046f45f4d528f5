# Build step of kvr_embed_page (cmake/page.cmake): writes the GResource description of a
# page folder and the icons, and a C++ source listing the page's script files with their
# SHA-256 hashes (base64, as a policy hash source wants them); then compiles the
# resource into C. Files are rewritten only when their content changes, so an unchanged
# page is not compiled again.
# Run with -DPAGE_DIR= -DICONS=<list> -DOUT_DIR= -DCOMPILER=<glib-compile-resources>.
cmake_minimum_required(VERSION 3.25)

set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

function(hex_to_base64 hex out_var)
  string(LENGTH "${hex}" hex_len)
  set(result "")
  set(pos 0)
  while(pos LESS hex_len)
    math(EXPR left "${hex_len} - ${pos}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${pos} ${take} chunk)
    # Pad the group to three bytes; the padded sextets become "=".
    set(padded "${chunk}")
    string(LENGTH "${padded}" plen)
    while(plen LESS 6)
      string(APPEND padded "0")
      math(EXPR plen "${plen} + 1")
    endwhile()
    math(EXPR bits "0x${padded}")
    math(EXPR sextets "(${take} / 2) + 1")
    foreach(i RANGE 0 3)
      if(i LESS sextets)
        math(EXPR index "(${bits} >> (18 - 6 * ${i})) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND result "${c}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR pos "${pos} + ${take}")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

function(write_if_changed path content)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()

file(GLOB_RECURSE page_files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT page_files)
if(NOT "index.html" IN_LIST page_files)
  message(FATAL_ERROR "the page folder ${PAGE_DIR} has no index.html")
endif()

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/kvr_studio\">\n")
set(scripts "")
foreach(rel IN LISTS page_files)
  if(rel MATCHES "(^|/)\\.")
    continue()  # hidden files are no part of the page
  endif()
  string(APPEND xml "    <file compressed=\"true\" alias=\"page/${rel}\">${PAGE_DIR}/${rel}</file>\n")
  if(rel MATCHES "\\.(m?js)$")
    file(SHA256 "${PAGE_DIR}/${rel}" hex)
    hex_to_base64("${hex}" b64)
    string(APPEND scripts "      {\"/${rel}\", \"sha256-${b64}\"},\n")
  endif()
endforeach()
foreach(icon IN LISTS ICONS)
  get_filename_component(name "${icon}" NAME)
  string(APPEND xml "    <file compressed=\"true\" alias=\"icons/${name}\">${icon}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

write_if_changed("${OUT_DIR}/page.gresource.xml" "${xml}")
write_if_changed("${OUT_DIR}/page_scripts.cpp" "\
// Generated at build time: the embedded page's script files and their SHA-256 hashes.
#include \"embedded_page.hpp\"

namespace kvr_studio::shell {

const std::vector<app_config::PageScript>& embedded_page_scripts() {
  static const std::vector<app_config::PageScript> SCRIPTS = {
${scripts}  };
  return SCRIPTS;
}

}  // namespace kvr_studio::shell
")

execute_process(
  COMMAND "${COMPILER}" --generate-source --manual-register --c-name kvr_studio
          --target "${OUT_DIR}/page_resource.c.new" "${OUT_DIR}/page.gresource.xml"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${OUT_DIR}/page.gresource.xml")
endif()
file(COPY_FILE "${OUT_DIR}/page_resource.c.new" "${OUT_DIR}/page_resource.c" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_DIR}/page_resource.c.new")
