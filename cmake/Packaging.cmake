# cpack: what a user downloads.
#   Linux:   a Debian package, velkor_<version>_<arch>.deb
#   Windows: a zip per build, velkor-<version>-win32.zip / -win64.zip, with the
#            DLL, its import library, the headers, velkor.exe, velkor-sim.exe
#            and the documentation.
# Included from the top-level CMakeLists.txt after cmake/Install.cmake.

set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VENDOR "The Velkor developers")
set(CPACK_PACKAGE_CONTACT "The Velkor developers")
set(CPACK_PACKAGE_VERSION ${velkor_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Client library and tools for network-attached Velkor digital I/O modules")
set(CPACK_PACKAGE_DESCRIPTION
    "Velkor is a client library through which applications control network-attached\n\
digital I/O modules over TCP: read a module's status and inputs, configure its\n\
lines, drive its outputs, change its network settings and upload firmware.\n\
Includes the C header, the command-line client velkor and the module\n\
simulator velkor-sim.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)   # the build keeps its debug information; the packages do not
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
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
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Run-time dependencies from the binaries themselves (dpkg-shlibdeps).
  find_program(VELKOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(VELKOR_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
  # Debian keeps a package's licence in /usr/share/doc/<package>/copyright.
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/templates/debian-copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME copyright)
endif()

include(CPack)
