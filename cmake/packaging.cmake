# Installing the program the way Linux desktop programs are, and the .deb made from it:
#   bin/kvr-studio                                       the program (the page is inside it)
#   share/applications/<bundle id>.desktop               the launcher entry
#   share/icons/hicolor/<size>/apps/<bundle id>.png      32, 128 and 256 pixels
#   share/metainfo/<bundle id>.metainfo.xml              AppStream metadata
#   share/man/man1/kvr-studio.1.gz                       the manual page
#   share/doc/kvr-studio/copyright, changelog.gz         what Debian asks of every package
# The bundle identifier is the window's application id and WM class too (run.cpp), so
# the desktop matches the running window with its entry.
include(GNUInstallDirs)

set(packaging_dir "${CMAKE_SOURCE_DIR}/packaging/linux")
set(generated "${CMAKE_BINARY_DIR}/packaging")
configure_file("${packaging_dir}/desktop.in"
               "${generated}/${KVR_BUNDLE_IDENTIFIER}.desktop" @ONLY)
configure_file("${packaging_dir}/metainfo.xml.in"
               "${generated}/${KVR_BUNDLE_IDENTIFIER}.metainfo.xml" @ONLY)

install(TARGETS kvr_studio RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${generated}/${KVR_BUNDLE_IDENTIFIER}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${generated}/${KVR_BUNDLE_IDENTIFIER}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
# The changelog is written by hand, one entry per release; its newest must be this version.
file(STRINGS "${packaging_dir}/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${KVR_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog begins with \"${changelog_head}\"; "
                      "its newest entry must be for version ${PROJECT_VERSION}.")
endif()
# Compressed as Debian wants it: best compression, no name or time stamp inside.
function(kvr_gzip in out)
  execute_process(COMMAND gzip -9nc "${in}" OUTPUT_FILE "${out}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${in}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${in}")
endfunction()
kvr_gzip("${packaging_dir}/changelog" "${generated}/changelog.gz")
configure_file("${packaging_dir}/${KVR_PACKAGE_NAME}.1.in" "${generated}/${KVR_PACKAGE_NAME}.1" @ONLY)
kvr_gzip("${generated}/${KVR_PACKAGE_NAME}.1" "${generated}/${KVR_PACKAGE_NAME}.1.gz")
install(FILES "${packaging_dir}/copyright" "${generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KVR_PACKAGE_NAME}")
install(FILES "${generated}/${KVR_PACKAGE_NAME}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
set(icon_dir "${CMAKE_SOURCE_DIR}/apps/studio/native/icons")
foreach(size_and_file IN ITEMS "32x32=32x32.png" "128x128=128x128.png" "256x256=128x128@2x.png")
  string(REPLACE "=" ";" pair "${size_and_file}")
  list(GET pair 0 size)
  list(GET pair 1 file)
  install(FILES "${icon_dir}/${file}" RENAME "${KVR_BUNDLE_IDENTIFIER}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps")
endforeach()

# cpack -G DEB (in the build folder) writes kvr-studio_<version>_amd64.deb. Its runtime
# dependencies are computed from the program's shared libraries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${KVR_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "${KVR_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "KVR Studio maintainers <maintainers@kvr-studio.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long part.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Maps the identity (soul) of an AI agent on a guided page, seals it into a
private package (bedrock locked by SHA-256 hashes, a hash-chained ledger, a
receipt), verifies packages down to every tampered byte, exports identity
plugins for agent hosts and writes verification cards. Offline; integrity is
hash-sealing, not signing.")
include(CPack)
