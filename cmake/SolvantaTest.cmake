# solvanta_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                   [RESOURCE_LOCK <name>])
# Builds one GoogleTest executable and registers each of its tests with ctest.
# Tests carry the label "unit" unless LABELS says otherwise; the sanitizer run picks "unit".
# Tests sharing a RESOURCE_LOCK never run at the same time.
# In a thread-sanitizer build (SOLVANTA_SANITIZE=thread) only the suites named in
# SOLVANTA_TSAN_SUITES are registered, with the label "tsan", and built by the target tsan_suites;
# the other suites still exist as targets but are built only on request.
# The target unit_suites builds the suites labelled "unit" (and what they depend on), which is
# all the sanitizer run needs.
# In a cross build (Windows) the tests run through CMAKE_CROSSCOMPILING_EMULATOR (wine) and are
# listed when ctest runs, not when they are built; a cross build without an emulator (32-bit
# Windows) builds the test programs and registers none.
set(SOLVANTA_TSAN_SUITES
  channels_manager_tests channels_connector_tests channels_connector_rpc_tests
  ipc_test rpc_test ipc_damage_test
  agent_server_tests agent_connector_tests agent_host_tests agent_sdk_tests
  gateway_upstream_tests gateway_process_tests)
if(NOT TARGET tsan_suites)
  add_custom_target(tsan_suites)
  add_custom_target(unit_suites)
endif()
function(solvanta_add_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(tsan_build OFF)
  if(SOLVANTA_SANITIZE STREQUAL "thread")
    set(tsan_build ON)
  endif()
  if(tsan_build AND NOT name IN_LIST SOLVANTA_TSAN_SUITES)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  if(tsan_build)
    set(T_LABELS tsan)
  endif()
  # The tests assert the English texts: the machine's language must not change what they read
  # (LANGUAGE comes first in the choice; a test of the translations sets its own).
  set(props LABELS "${T_LABELS}" TIMEOUT 300 ENVIRONMENT_MODIFICATION "LANGUAGE=set:en")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES ${props})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
  if(tsan_build)
    add_dependencies(tsan_suites ${name})
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(unit_suites ${name})
  endif()
endfunction()
