# agent_test(NAME SOURCES src... LIBS lib... [ROOT])
# Builds one GoogleTest binary into <build>/bin and registers its cases with
# CTest. ROOT marks tests that use the sandbox root (registry, scripts, log,
# a running agent); each of those runs with a root of its own below it
# (cmake/test_root.sh), so they run side by side.
function(agent_test name)
  if(NOT AGENT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ROOT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE AGENT_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  set(props TIMEOUT 300)
  if(T_ROOT)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "/bin/sh;${CMAKE_SOURCE_DIR}/cmake/test_root.sh;${AGENT_ROOT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
