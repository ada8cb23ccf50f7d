# The shell's Debian package, made by CPack (`cpack -G DEB` in the build
# folder): the installed tree under /usr, stripped, with the libraries it
# needs found by dpkg-shlibdeps.
# Installing and packaging take what was built; they never start a build
# (the packaging test runs cpack while other tests run).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(VANTREL_DEB_MAINTAINER "Vantrel maintainers <maintainers@vantrel.example>")

# Debian's documentation of the package: its copyright and a changelog,
# compressed as Debian wants (gzip -9n: no name, no time stamp).
set(DEB_PACKAGE vantrel-shell)
set(DEB_VERSION ${PROJECT_VERSION})
set(DEB_CHANGE "Release ${PROJECT_VERSION} of the Vantrel shell.")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-shell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT ${VANTREL_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native shell of the Vantrel reading app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "runs Vantrel app packages in a WebKitGTK window: the app's web pages, its\n"
  "editions kept on the device, sign-in and usage tracking. Includes the\n"
  "development web service, for development and demos.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VANTREL_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# App icons may be SVG; the virtual display serves a run without a display.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "librsvg2-common, xvfb, xauth")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
