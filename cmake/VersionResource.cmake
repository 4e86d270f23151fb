# velkor_add_version_resource(<target> "<description>")
#
# Gives a Windows DLL or program a version resource (product name, version,
# description, copyright), so Explorer's Properties page and installers show
# them. The version is the project version; nothing else holds it. Does
# nothing on other systems.
#
# The resource is compiled with windres at configure time into an object file
# that is linked into the target, rather than as an RC source of the target:
# CMake hands a target's compile options (-Wall and the like) to the resource
# compiler too, and windres refuses them. The work is deferred to the end of
# the calling directory, so the file name recorded in the resource is the
# target's final one even when OUTPUT_NAME is set after the call.

set(VELKOR_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/templates/version.rc.in)

function(velkor_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "velkor_add_version_resource: no target named ${target}")
  endif()
  string(REPLACE "\"" "\"\"" description "${description}")
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]]
                   CALL _velkor_version_resource_now [[${target}]] [[${description}]])")
endfunction()

function(_velkor_version_resource_now target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(VELKOR_RC_FILETYPE VFT_DLL)
    get_target_property(prefix ${target} PREFIX)
    if(prefix STREQUAL "prefix-NOTFOUND")
      set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    endif()
    set(VELKOR_RC_FILENAME "${prefix}${name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
  elseif(type STREQUAL "EXECUTABLE")
    set(VELKOR_RC_FILETYPE VFT_APP)
    set(VELKOR_RC_FILENAME "${name}${CMAKE_EXECUTABLE_SUFFIX}")
  else()
    message(FATAL_ERROR "velkor_add_version_resource: ${target} is neither a DLL nor a program")
  endif()
  set(VELKOR_RC_DESCRIPTION "${description}")
  set(VELKOR_RC_INTERNAL "${name}")

  set(dir ${PROJECT_BINARY_DIR}/version-resources)
  set(rc ${dir}/${target}.rc)
  set(obj ${dir}/${target}.rc${CMAKE_C_OUTPUT_EXTENSION})
  configure_file(${VELKOR_VERSION_RC_TEMPLATE} ${rc} @ONLY)  # rewritten only when it changes
  if(NOT EXISTS ${obj} OR ${rc} IS_NEWER_THAN ${obj})
    set(windres ${CMAKE_RC_COMPILER})
    if(NOT windres)
      find_program(windres NAMES ${MINGW_TRIPLET}-windres windres REQUIRED)
    endif()
    execute_process(COMMAND ${windres} -O coff -i ${rc} -o ${obj}
                    RESULT_VARIABLE rc_result ERROR_VARIABLE rc_error)
    if(NOT rc_result EQUAL 0)
      file(REMOVE ${obj})
      message(FATAL_ERROR "windres failed on ${rc}: ${rc_error}")
    endif()
  endif()
  target_sources(${target} PRIVATE ${obj})
  set_source_files_properties(${obj} TARGET_DIRECTORY ${target} PROPERTIES EXTERNAL_OBJECT TRUE)
endfunction()
