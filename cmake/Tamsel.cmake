# Helpers shared by every folder.

# tamsel_add_gtest(TARGET SOURCES ... [LIBS ...] [ENV ...] [LABELS kind])
# builds one GoogleTest program and registers each of its tests with CTest
# as a process of its own, so that process-wide state (trace file, last
# error, settings, g_pOD) starts fresh in every test.
#
# LABELS is the kind of every test in the program, so that
# `ctest -L unit` is the fast loop:
#   unit     in process, with at most a tamsel-canhub as the bus
#   e2e      the real programs as child processes: tamsel-cli or
#            tamsel-simdrive, mostly against each other on a tamsel-canhub
#   interop  against an independent peer (python-can, the npm package canopen)
# A program that would mix kinds is split into one program per kind.
function(tamsel_add_gtest target)
  cmake_parse_arguments(T "" "LABELS" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_LABELS MATCHES "^(unit|e2e|interop)$")
    message(FATAL_ERROR "tamsel_add_gtest(${target}): LABELS is one of unit, e2e, interop, not '${T_LABELS}'")
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} tamsel_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # A parametrised case is named by its suite's name generator; without
  # NO_PRETTY_VALUES the printed parameter (for a struct, its bytes) would
  # be appended to every such name.
  gtest_discover_tests(${target}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES
      TIMEOUT 300)
  # The environment is a list; handed through gtest_discover_tests it would
  # be split, and only its first variable would reach the tests. So it is
  # set on the discovered tests by a file CTest includes after theirs, and
  # the label with it.
  # intercept_tls_get_addr=0: the sanitizer runtime of GCC 12 takes a
  # dynamic TLS block (tamsel-cli's dlopened control library, Qt's plugins)
  # that malloc happened to place at a certain page offset for one with an
  # old glibc header, reads a range from the words before it, and the leak
  # check at exit dies scanning that range ("Tracer caught signal 11"),
  # now and then, with no leak found. No thread is left at that exit.
  set(_tamsel_env "QT_QPA_PLATFORM=offscreen;TAMSEL_BUILD_DIR=${CMAKE_BINARY_DIR};TAMSEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:intercept_tls_get_addr=0;${T_ENV}")
  set(_tamsel_env_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
  file(WRITE "${_tamsel_env_file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${_tamsel_env}]==] LABELS ${T_LABELS})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_tamsel_env_file}")
endfunction()

# tamsel_add_appdata(FILES ... [SUBDIR dir]) places read-only data of the
# application folder (AppDir: help, schema, text tables, default files)
# into the build's share/tamsel/, where tamsel-cli --install finds it, and
# installs it into share/tamsel/ of the installed tree.
function(tamsel_add_appdata)
  cmake_parse_arguments(A "" "SUBDIR" "FILES" ${ARGN})
  set(dest share/tamsel)
  if(A_SUBDIR)
    set(dest ${dest}/${A_SUBDIR})
  endif()
  foreach(file ${A_FILES})
    get_filename_component(name ${file} NAME)
    configure_file(${file} ${CMAKE_BINARY_DIR}/${dest}/${name} COPYONLY)
  endforeach()
  install(FILES ${A_FILES} DESTINATION ${dest})
endfunction()

# Where an installed tree keeps the libraries the control loads by file
# name (the control, its language libraries, TALDRV32.so, the simulated
# adapters): one private folder, so that the control finds them together.
set(TAMSEL_INSTALL_LIBDIR lib/tamsel)

# tamsel_install_libraries(TARGET ...) installs shared and module libraries
# into that folder.
function(tamsel_install_libraries)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${TAMSEL_INSTALL_LIBDIR})
endfunction()
