# One static library per module folder of kit/src, plus one test program for
# the *_test.cpp files beside it. Modules declare what they use; nothing else
# in the tree needs editing when a module is added.
#
#   corvane_module(NAME <name> [DEPS <module>...] [LIBS <lib>...] [TEST_LIBS <lib>...]
#                  [SLOW_TESTS <file>...])
# SLOW_TESTS (test files of the folder) build a second program whose tests
# carry the label "slow".
# The sources where GCC 12 warns wrongly, with that warning off.
include(${CMAKE_CURRENT_LIST_DIR}/gcc12_string_warnings.cmake)
# Called where the targets of `sources` are made (source properties belong
# to a folder).
function(corvane_source_options sources)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
    return()
  endif()
  foreach(src IN LISTS sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST CORVANE_GCC12_STRING_WARNINGS)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
                   -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
    endif()
  endforeach()
endfunction()

# Targets that link kit_platform reuse its precompiled header.
function(corvane_use_pch target)
  if(NOT target STREQUAL "kit_platform")
    target_precompile_headers(${target} REUSE_FROM kit_platform)
  endif()
endfunction()

# Test code is compiled without optimisation: what it checks is the
# production code, optimised in its libraries; optimising the test bodies
# and their GoogleTest and JSON instances cost a quarter of their compile
# time and bought nothing. Line tables stay, for backtraces.
set(CORVANE_TEST_OPTIONS -O0)
# In a sanitized build the test code keeps AddressSanitizer (a test that
# reads what the code under test freed, or past what it returned, is still
# stopped) but not the undefined-behaviour checks: the libraries and the
# programs the tests start keep them, and in the test bodies, their
# GoogleTest and JSON instances they cost over a quarter of each test
# program's compile.
if(CORVANE_SANITIZE)
  list(APPEND CORVANE_TEST_OPTIONS -fno-sanitize=undefined)
endif()

# Test programs reuse the one of corvane_testing, which holds GoogleTest too
# and is built with the test options; the platform's own tests come before
# it and take the production one.
function(corvane_use_test_pch target)
  if(TARGET corvane_testing)
    target_precompile_headers(${target} REUSE_FROM corvane_testing)
    target_compile_options(${target} PRIVATE ${CORVANE_TEST_OPTIONS})
  else()
    corvane_use_pch(${target})
  endif()
endfunction()

# Every test runs under the test reaper (testing/reaper), which ends all
# that the test started, detached servers included, when the test ends; its
# deadline comes before CTest's time-out, which ends only the test itself.
set(CORVANE_TEST_REAPER ${PROJECT_BINARY_DIR}/testing/corvane-test-reaper)
set(CORVANE_TEST_TIMEOUT 600)
set(CORVANE_TEST_DEADLINE 570)
set(CORVANE_TEST_LAUNCHER ${CORVANE_TEST_REAPER} --deadline=${CORVANE_TEST_DEADLINE})
# A sanitized build runs every test program, and what it starts, with the
# sanitizers' options in the environment (test discovery included).
if(CORVANE_SANITIZE)
  set(CORVANE_TEST_LAUNCHER ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
      ${CORVANE_TEST_LAUNCHER})
endif()

# The tests of one GoogleTest program, run under the test reaper.
#   corvane_discover_tests(<program> [SLOW_NAMED] [LABELS <label>...]
#                          [COST <cost>])
# COST orders a parallel run: the costliest tests start first. Tests named
# *.Alone* load every core on purpose: they run with nothing beside them, so
# that no other test meets their load. With SLOW_NAMED, tests named *.Slow*
# carry the label "slow" and start first.
# The program lists its tests once after each link (a sanitized program takes
# a second or more to start); the properties that follow from a test's name
# are set by a file CTest reads after that listing.
function(corvane_discover_tests program)
  cmake_parse_arguments(D "SLOW_NAMED" "COST" "LABELS" ${ARGN})
  set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${CORVANE_TEST_LAUNCHER}")
  add_dependencies(${program} corvane_test_reaper)
  set(properties TIMEOUT ${CORVANE_TEST_TIMEOUT}
                 ENVIRONMENT "CORVANE_TEST_DOUBLES=${PROJECT_SOURCE_DIR}/testing/doubles")
  if(D_LABELS)
    list(APPEND properties LABELS ${D_LABELS})
  endif()
  if(D_COST)
    list(APPEND properties COST ${D_COST})
  endif()
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 TEST_LIST ${program}_TESTS PROPERTIES ${properties})
  string(CONCAT named "foreach(t IN LISTS ${program}_TESTS)\n"
                     "  if(t MATCHES \"^[^.]+\\\\.Alone\")\n"
                     "    set_tests_properties(\"\${t}\" PROPERTIES RUN_SERIAL TRUE)\n"
                     "  endif()\n")
  if(D_SLOW_NAMED)
    string(APPEND named "  if(t MATCHES \"^[^.]+\\\\.Slow\")\n"
                        "    set_tests_properties(\"\${t}\" PROPERTIES LABELS slow COST 20)\n"
                        "  endif()\n")
  endif()
  string(APPEND named "endforeach()\n")
  set(named_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_named.cmake)
  file(WRITE ${named_file} "${named}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${named_file})
endfunction()

# One GoogleTest program of a module; its tests carry `labels` when given.
function(corvane_test_program program target sources test_libs labels)
  if(NOT CORVANE_CPP_TESTS)
    return()
  endif()
  add_executable(${program} ${sources})
  target_link_libraries(${program} PRIVATE ${target} corvane_testing
                        ${test_libs} GTest::gtest GTest::gtest_main)
  corvane_use_test_pch(${program})
  if(labels)
    # Slow programs start first on a machine with few cores.
    corvane_discover_tests(${program} LABELS ${labels} COST 20)
  else()
    corvane_discover_tests(${program})
  endif()
endfunction()

function(corvane_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS;TEST_LIBS;SLOW_TESTS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  corvane_source_options("${all_sources}")
  set(target kit_${M_NAME})
  set(dep_targets)
  foreach(d IN LISTS M_DEPS)
    list(APPEND dep_targets kit_${d})
  endforeach()
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/kit/src)
    target_link_libraries(${target} PUBLIC ${dep_targets} ${M_LIBS})
    corvane_use_pch(${target})
  else()
    # A module still being written, or one made of headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/kit/src)
    target_link_libraries(${target} INTERFACE ${dep_targets} ${M_LIBS})
  endif()
  set(slow_sources)
  foreach(f IN LISTS M_SLOW_TESTS)
    list(APPEND slow_sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(slow_sources)
    list(REMOVE_ITEM test_sources ${slow_sources})
    corvane_test_program(${target}_slow_tests ${target} "${slow_sources}" "${M_TEST_LIBS}" slow)
  endif()
  if(test_sources)
    corvane_test_program(${target}_tests ${target} "${test_sources}" "${M_TEST_LIBS}" "")
  endif()
endfunction()

# A module that grew into a folder of areas: each subfolder with a
# CMakeLists.txt is its own library kit_<group>_<area> (declared there with
# corvane_module(NAME <group>_<area> ...)); kit_<group> gathers them all.
function(corvane_module_group)
  cmake_parse_arguments(G "" "NAME" "" ${ARGN})
  file(GLOB parts LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT parts)
  add_library(kit_${G_NAME} INTERFACE)
  foreach(p IN LISTS parts)
    if(IS_DIRECTORY ${p} AND EXISTS ${p}/CMakeLists.txt)
      add_subdirectory(${p})
      get_filename_component(area ${p} NAME)
      target_link_libraries(kit_${G_NAME} INTERFACE kit_${G_NAME}_${area})
    endif()
  endforeach()
endfunction()
