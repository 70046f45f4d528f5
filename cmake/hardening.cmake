# Debian's hardening for every build the sanitizers do not instrument (the program, the
# .deb and the tests alike): the flags dpkg-buildflags gives on Debian 12 with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all. Sanitizer builds go without them:
# _FORTIFY_SOURCE's checked calls would bypass ASan's interceptors.
#   -fstack-protector-strong          canaries in functions with arrays or address-taken locals
#   -D_FORTIFY_SOURCE=2               checked libc calls (needs optimization: not in Debug)
#   -Wformat -Werror=format-security  no printf-style call with a non-literal format
#   PIE, -z relro -z now              full RELRO: the GOT is read-only after start-up
option(KVR_HARDENING "Build with Debian's hardening flags (off under the sanitizers)" ON)

if(KVR_HARDENING AND NOT KVR_SANITIZE)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
