# agent_fuzz(NAME SOURCES src... LIBS lib...)
# A libFuzzer target in <build>/bin, built only with -DAGENT_FUZZ=ON under
# clang. tools/fuzz.sh runs every such target on its corpus for a bounded time.
function(agent_fuzz name)
  if(NOT AGENT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
