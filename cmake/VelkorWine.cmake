# Windows builds run their test programs under Wine. build/<preset>/wine-run,
# generated here, is the CMAKE_CROSSCOMPILING_EMULATOR: ctest starts every
# Windows test program through it, with this build's own Wine prefix
# (build/<preset>/wineprefix), no display and Wine's logging off. By hand:
#   build/win64/wine-run --boot                 create the prefix, start wineserver
#   build/win64/wine-run build/win64/bin/velkor_tests.exe --gtest_filter='Dll.*'
#   build/win64/wine-run --stop                 end the wineserver
# Included right after project(); does nothing for other builds.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()

# The loader runs the programs: wine64 for x64, the 32-bit wine for x86 (which
# reaches the kernel through qemu-user where i386 code cannot run natively).
# The prefix is a 64-bit one for both, made by wine64: its helper processes
# and wineserver are native programs, so 32-bit tests start faster there.
# Looked up at every configure until found, so a configure after
# scripts/install-deps finds what it installed; -DVELKOR_WINE_LOADER=<path>
# chooses another.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(VELKOR_WINE_LOADER NAMES wine64 HINTS /usr/lib/wine DOC "Wine loader for the test programs")
else()
  find_program(VELKOR_WINE_LOADER NAMES wine HINTS /usr/lib/wine DOC "Wine loader for the test programs")
endif()
find_program(VELKOR_WINE64 NAMES wine64 HINTS /usr/lib/wine DOC "64-bit Wine loader (creates the prefix)")
find_program(VELKOR_WINESERVER NAMES wineserver64 wineserver HINTS /usr/lib/wine DOC "wineserver")
if(NOT VELKOR_WINE_LOADER OR NOT VELKOR_WINE64 OR NOT VELKOR_WINESERVER)
  message(WARNING "Wine is not installed (scripts/install-deps installs it): the Windows tests will fail")
endif()

set(VELKOR_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine/wine-run.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

# velkor_wine_tests(): called at the end of a directory that registers Windows
# tests. Adds the prefix as a fixture (made once, reused by later runs; its
# wineserver kept up for the run and ended after the last test) and makes
# every test of the directory require it.
function(velkor_wine_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  add_test(NAME Wine.Prefix COMMAND ${PROJECT_BINARY_DIR}/wine-run --boot)
  add_test(NAME Wine.Stop COMMAND ${PROJECT_BINARY_DIR}/wine-run --stop)
  set_tests_properties(Wine.Prefix PROPERTIES FIXTURES_SETUP WinePrefix TIMEOUT 400)
  set_tests_properties(Wine.Stop PROPERTIES FIXTURES_CLEANUP WinePrefix TIMEOUT 120)
  if(tests)
    set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED WinePrefix)
  endif()
endfunction()
