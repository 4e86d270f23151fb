# VELKOR_WERROR (CI: scripts/test): every warning of Velkor's own code is an
# error. Applied to the compiled targets defined under the source tree, so
# that code from elsewhere (GoogleTest built from /usr/src) keeps its
# warnings as warnings; C and C++ only, not the resource compiler.
function(velkor_werror_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(source ${t} SOURCE_DIR)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       AND source MATCHES "^${PROJECT_SOURCE_DIR}(/|$)")
      target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velkor_werror_in(${sub})
  endforeach()
endfunction()
velkor_werror_in(${PROJECT_SOURCE_DIR})
