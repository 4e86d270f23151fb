# Windows builds take the header-only libraries of the tools (fmt,
# nlohmann/json, CLI11, Boost) from the build machine's include directory.
# The cross compiler must not see the rest of it (glibc's headers would shadow
# MinGW's), so each user gets a directory of links to just the names it needs.
set(VELKOR_HOST_INCLUDE /usr/include CACHE PATH
    "Directory holding the tools' header-only libraries for the Windows build")

# velkor_host_headers(<interface target> <who> <name>...): an INTERFACE
# library whose include directory holds links to the given names.
function(velkor_host_headers target who)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${ARGN})
    if(NOT EXISTS ${VELKOR_HOST_INCLUDE}/${name})
      message(FATAL_ERROR "${who}: ${VELKOR_HOST_INCLUDE}/${name} is missing (scripts/install-deps)")
    endif()
    file(CREATE_LINK ${VELKOR_HOST_INCLUDE}/${name} ${dir}/${name} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
