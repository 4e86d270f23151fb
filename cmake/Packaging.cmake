# cpack: what a user downloads.
#   Linux:   three Debian packages, split as Debian splits a library, from a
#            build configured for /usr (cmake --workflow --preset deb):
#              libvelkor1_<version>_<arch>.deb     the shared library
#              libvelkor-dev_<version>_<arch>.deb  header, .so link, static
#                                                  library, pkg-config, CMake
#              velkor-tools_<version>_<arch>.deb   velkor, velkor-sim and what
#                                                  comes with them
#            A build for another prefix (the native preset: /usr/local)
#            makes a tarball of its install tree instead.
#   Windows: a zip per build, velkor-<version>-win32.zip / -win64.zip, with the
#            DLL, its import library, the headers, velkor.exe, velkor-sim.exe
#            and the documentation.
# Included from the top-level CMakeLists.txt after cmake/Install.cmake.

# The one place of the maintainer's name and address (packages, Debian changelog).
set(VELKOR_MAINTAINER "The Velkor developers <velkor@example.org>")

set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VENDOR "The Velkor developers")
set(CPACK_PACKAGE_CONTACT "${VELKOR_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${velkor_VERSION})
# The Debian packages each have their own summary: the first line of their
# description below.
if(WIN32 OR NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Client library and tools for network-attached Velkor digital I/O modules")
endif()
set(CPACK_PACKAGE_DESCRIPTION
    "Velkor is a client library through which applications control network-attached\n\
digital I/O modules over TCP: read a module's status and inputs, configure its\n\
lines, drive its outputs, change its network settings and upload firmware.\n\
Includes the C header, the command-line client velkor and the module\n\
simulator velkor-sim.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)   # the build keeps its debug information; the packages do not
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME velkor-${velkor_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  message(STATUS "cpack makes a tarball here; the Debian packages come from a build for /usr "
                 "(cmake --workflow --preset deb)")
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velkor.example.org/")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # Names as Debian gives them: the library package carries the soname's
  # version, so a later libvelkor2 can be installed beside it.
  get_target_property(soversion velkor SOVERSION)
  set(VELKOR_DEB_runtime libvelkor${soversion})
  set(VELKOR_DEB_dev libvelkor-dev)
  set(VELKOR_DEB_tools velkor-tools)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELKOR_DEB_runtime})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VELKOR_DEB_dev})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VELKOR_DEB_tools})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for Velkor digital I/O modules
Velkor is a client library through which applications control
network-attached digital I/O modules over TCP: read a module's status and
inputs, configure its lines, drive its outputs, change its network settings
and upload firmware.

This package holds the shared library.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for Velkor digital I/O modules (development files)
Velkor is a client library through which applications control
network-attached digital I/O modules over TCP.

This package holds the C header, the static library, and the pkg-config
and CMake files: pkg-config --cflags --libs velkor, or
find_package(velkor CONFIG) with the targets velkor::velkor and
velkor::velkor_static.")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line client and simulator for Velkor digital I/O modules
velkor drives a Velkor digital I/O module from a terminal or a shell
script: status, inputs, outputs, line configuration, network settings,
raw commands and firmware upload.

velkor-sim behaves like sixteen modules on one machine, with faults on
demand, so that applications can be developed and tested without hardware.

velkor-gateway publishes a plant's modules on an MQTT broker (Home
Assistant, Node-RED, Grafana, SCADA) and takes commands from it; it runs as
the systemd service velkor-gateway.service.")

  # The -dev package and the tools need the library of exactly this version.
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  # Run-time dependencies from the binaries themselves (dpkg-shlibdeps), and
  # a shlibs file that gives packages built against libvelkor.so.1 theirs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})  # libvelkor.so.1 of this build
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # The loader's cache is refreshed through libc's trigger.
  configure_file(cmake/templates/debian-triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
  # The gateway's service user, made from its sysusers.d file.
  if(TARGET velkor-gateway)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/gateway/postinst)
  endif()

  # Each package has its own /usr/share/doc/<package> with the licence and a
  # Debian changelog. Installed only when cpack installs the component, not
  # by a plain cmake --install.
  find_program(VELKOR_GZIP gzip REQUIRED)
  string(TIMESTAMP VELKOR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(cmake/templates/debian-changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND ${VELKOR_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog
                  COMMAND_ERROR_IS_FATAL ANY)
  configure_file(cmake/templates/debian-copyright ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
  foreach(component runtime dev tools)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELKOR_DEB_${component}})
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${docdir}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${docdir}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

include(CPack)
