# cmake --install: the library (with its import library on Windows), the
# headers, the programs, the documentation, a pkg-config file and a CMake
# package. Included from the top-level CMakeLists.txt after every target.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velkor)

# Inside the build the header comes from the source tree (and the generated
# velkor_version.h from the build tree); installed, from the include directory.
set_property(TARGET velkor PROPERTY INTERFACE_INCLUDE_DIRECTORIES
             $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
             $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS velkor EXPORT velkorTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(FILES include/velkor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(EXISTS ${CMAKE_SOURCE_DIR}/include/velkor_version.h.in)
  install(FILES ${CMAKE_BINARY_DIR}/include/velkor_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The programs install themselves (sim/, cli/); the simulator's manual and
# scenario example go to share/velkor with it. The project's own documents:
set(VELKOR_DOCS README.md CHANGELOG.md LICENSE)
foreach(doc docs/cli.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${doc})
    list(APPEND VELKOR_DOCS ${doc})
  endif()
endforeach()
install(FILES ${VELKOR_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# CMake package: find_package(velkor CONFIG) gives velkor::velkor.
install(EXPORT velkorTargets NAMESPACE velkor:: DESTINATION ${VELKOR_CMAKE_DIR})
configure_package_config_file(cmake/templates/velkorConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/velkorConfig.cmake
                              INSTALL_DESTINATION ${VELKOR_CMAKE_DIR})
# 1.x programs build against any later 1.y.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/velkorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/velkorConfig.cmake ${CMAKE_BINARY_DIR}/velkorConfigVersion.cmake
        DESTINATION ${VELKOR_CMAKE_DIR})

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
else()
  set(VELKOR_PC_LIBNAME velkor)
endif()
configure_file(cmake/templates/velkor.pc.in ${CMAKE_BINARY_DIR}/velkor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
