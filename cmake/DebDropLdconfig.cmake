# CPack post-build script of the Debian packages: takes out the postinst and
# postrm scripts CPack writes to call ldconfig for a shared library. The
# library package refreshes the loader's cache through libc's trigger
# instead (its triggers file), as Debian's policy asks. Each package is
# rebuilt from its own unpacked contents, owner root as before.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(scripts)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" body)
      # Only scripts that do nothing but call ldconfig.
      string(REGEX REPLACE "#![^\n]*\n|set -e\n|[ \t]*\n|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n|[ \t]*ldconfig\n?|fi\n?" "" rest "${body}")
      if(rest STREQUAL "")
        list(APPEND scripts "${tree}/DEBIAN/${script}")
      else()
        message(STATUS "DebDropLdconfig: ${script} of ${deb} does more than call ldconfig; kept")
      endif()
    endif()
  endforeach()
  if(scripts)
    file(REMOVE ${scripts})
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zgzip -b "${tree}" "${deb}" OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
