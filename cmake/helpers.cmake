# encoder_test(NAME SOURCES... LIBS ... [BROWSER] [LABELS ...] [TIMEOUT s])
# LABELS: "concurrent" tests also run under ThreadSanitizer; "end_to_end"
# tests drive the whole program and are left out of the sanitizer builds.
# A unit test beside its module. Tests marked BROWSER start a real browser
# and share one lock: the browser drops frames under CPU pressure, so two of
# them at once make exact frame counts flaky.
function(encoder_test name)
  cmake_parse_arguments(T "BROWSER" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(labels ${T_LABELS})
  if(T_BROWSER)
    list(APPEND labels browser)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK browser)
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# encoder_benchmark(NAME SOURCES... LIBS ...): built only when Google
# Benchmark is installed; run by bench/run.sh, not by the tests.
function(encoder_benchmark name)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
