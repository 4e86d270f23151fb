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

# The Python package carries the number too (python/velkor/__init__.py, read
# by its pyproject.toml): a release that changed one and not the other stops here.
if(EXISTS ${PROJECT_SOURCE_DIR}/python/velkor/__init__.py)
  file(STRINGS ${PROJECT_SOURCE_DIR}/python/velkor/__init__.py VELKOR_PYTHON_VERSION_LINE
       REGEX "^__version__ = \"[^\"]*\"$")
  string(REGEX REPLACE "^__version__ = \"([^\"]*)\"$" "\\1" VELKOR_PYTHON_VERSION "${VELKOR_PYTHON_VERSION_LINE}")
  if(NOT VELKOR_PYTHON_VERSION STREQUAL VELKOR_VERSION_STRING)
    message(FATAL_ERROR "python/velkor/__init__.py says __version__ = \"${VELKOR_PYTHON_VERSION}\", "
                        "CMakeLists.txt project(VERSION ${VELKOR_VERSION_STRING}): make them agree")
  endif()
endif()
