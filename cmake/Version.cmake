# The one version number: project(VERSION) reaches the header through the
# generated velkor_version.h (included by velkor.h) and the programs'
# --version. Included after the library targets and the simulator exist.
set(VELKOR_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
foreach(part MAJOR MINOR PATCH)
  set(VELKOR_VERSION_${part} ${PROJECT_VERSION_${part}})
  if(VELKOR_VERSION_${part} STREQUAL "")
    set(VELKOR_VERSION_${part} 0)
  endif()
endforeach()
set(VELKOR_VERSION_STRING "${VELKOR_VERSION_MAJOR}.${VELKOR_VERSION_MINOR}.${VELKOR_VERSION_PATCH}")
configure_file(${PROJECT_SOURCE_DIR}/include/velkor_version.h.in
               ${VELKOR_GENERATED_INCLUDE_DIR}/velkor_version.h @ONLY)

foreach(target velkor_objects velkor_static velkor)
  if(TARGET ${target})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${VELKOR_GENERATED_INCLUDE_DIR}>)
  endif()
endforeach()

# The simulator does not include the library's header; it gets the string alone.
if(TARGET velkor-sim)
  target_compile_definitions(velkor-sim PRIVATE VELKOR_VERSION_STRING="${VELKOR_VERSION_STRING}")
endif()
