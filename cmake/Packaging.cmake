# The Debian package: `cpack -G DEB` in a build folder makes
# tavrel_<version>-<build>_<architecture>.deb, installed under /usr. The
# update check accepts only packages of this shape (package "tavrel",
# /usr/bin/tavrel, version "<version>-<build>").
install(TARGETS tavrel RUNTIME DESTINATION bin)
if(TAVREL_SHARED)
  # Shared builds (the sanitizer build) carry their own libraries.
  install(TARGETS tavrel_core tavrel_ui tavrel_snapshot LIBRARY DESTINATION lib/tavrel)
  set_target_properties(tavrel tavrel-widgets PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/tavrel")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/resources/desktop/app.zefra.local.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/Tavrel.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME app.zefra.local.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "Tavrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant for local and hosted AI engines")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME tavrel)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVREL_BUILD_NUMBER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tavrel <packages@tavrel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The Qt and library packages come from the linked libraries themselves
# (added to the ones named here); Qt's own texts in the interface language
# come from its translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# Libraries opened at first use are no links for the package tools to find.
get_property(_lazy_packages GLOBAL PROPERTY TAVREL_LAZY_PACKAGES)
foreach(_package IN LISTS _lazy_packages)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${_package}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TAVREL_SHARED)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/Tavrel/usage)
endif()
# xdg-utils opens a verified update with the desktop's handler; the local
# model server and the Codex agent are optional engines.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
