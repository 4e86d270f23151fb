# cmake --install: the library (with its import library on Windows), the
# headers, the programs, the documentation, a pkg-config file and a CMake
# package. Included from the top-level CMakeLists.txt after every target.
#
# Every file belongs to one install component, and each component becomes
# one Debian package (cmake/Packaging.cmake):
#   runtime  the shared library (libvelkor.so.1; VELKOR.dll)       libvelkor1
#   dev      header, .so link, import or static library,           libvelkor-dev
#            pkg-config and CMake files
#   tools    velkor, velkor-sim and everything that comes with     velkor-tools
#            them (install(... COMPONENT tools) in cli/ and sim/),
#            and the documents in share/doc/velkor, which the
#            programs' --help names
include(CMakePackageConfigHelpers)

set(VELKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkor)

install(TARGETS velkor EXPORT velkorTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(VELKOR_BUILD_STATIC)
  install(TARGETS velkor_static EXPORT velkorTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

install(FILES include/velkor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/velkor_version.h.in)
  install(FILES ${PROJECT_BINARY_DIR}/include/velkor_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT dev)
endif()

# The programs install themselves (sim/, cli/); the simulator's manual and
# scenario example go to share/velkor with it. The project's own documents:
set(VELKOR_DOCS README.md CHANGELOG.md LICENSE)
foreach(doc docs/cli.md docs/gateway.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
    list(APPEND VELKOR_DOCS ${doc})
  endif()
endforeach()
install(FILES ${VELKOR_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)

# CMake package: find_package(velkor CONFIG) gives velkor::velkor (and
# velkor::velkor_static where the static library is installed).
install(EXPORT velkorTargets NAMESPACE velkor:: DESTINATION ${VELKOR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/templates/velkorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/velkorConfig.cmake
                              INSTALL_DESTINATION ${VELKOR_CMAKE_DIR})
# 1.x programs build against any later 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velkorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkorConfig.cmake ${PROJECT_BINARY_DIR}/velkorConfigVersion.cmake
        DESTINATION ${VELKOR_CMAKE_DIR} COMPONENT dev)

# pkg-config file. Its prefix is found from the file's own place, so an
# install with --prefix or DESTDIR, or a moved tree, still points right.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "velkor.pc needs CMAKE_INSTALL_LIBDIR relative to the prefix")
endif()
set(VELKOR_PC_UP "..")
string(REGEX MATCHALL "[^/]+" libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(part IN LISTS libdir_parts)
  string(APPEND VELKOR_PC_UP "/..")
endforeach()
if(WIN32)
  set(VELKOR_PC_LIBNAME VELKOR)   # the import library VELKOR.lib
  set(VELKOR_PC_LIBS_PRIVATE "-lwsock32")
else()
  set(VELKOR_PC_LIBNAME velkor)
  # What a static link (pkg-config --static) needs besides libvelkor.a.
  set(VELKOR_PC_LIBS_PRIVATE "-lstdc++ -pthread")
endif()
configure_file(cmake/templates/velkor.pc.in ${PROJECT_BINARY_DIR}/velkor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
