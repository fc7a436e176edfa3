# velmora_module(NAME SOURCES ... DEPS ...)
# Declares the library target velmora_<NAME> for src/<NAME>, with include root src/ so that
# code includes "base/error.h", "store/store.h" and so on.
function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(VELMORA_SHARED_LIBS)
    add_library(velmora_${name} SHARED ${M_SOURCES})
  else()
    add_library(velmora_${name} STATIC ${M_SOURCES})
  endif()
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(VELMORA_SHARED_LIBS)
    # Tests call into what a module uses privately as well, which a static link hands on and
    # a shared one would not.
    target_link_libraries(velmora_${name} PUBLIC ${M_DEPS} ${M_PRIVATE_DEPS})
  else()
    target_link_libraries(velmora_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  add_library(velmora::${name} ALIAS velmora_${name})
endfunction()

# Every test command runs through this launcher: a home, XDG folders and temporary folder of its
# own, removed when the test ends (tests/support/isolated.sh).
set(VELMORA_TEST_LAUNCHER sh ${CMAKE_SOURCE_DIR}/tests/support/isolated.sh)

# velmora_test(NAME SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable per module, registered with ctest.
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} velmora_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${VELMORA_TEST_LAUNCHER} $<TARGET_FILE:${name}> --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELMORA_SECRETS=memory;VELMORA_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# velmora_bench(NAME SOURCES ... DEPS ...)
function(velmora_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
