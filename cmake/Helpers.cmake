# zentor_warnings(<target>): the project's warning set.
function(zentor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endfunction()

# zentor_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENV ...]):
# one GoogleTest executable registered with CTest, test by test.
function(zentor_test name)
  if(NOT ZENTOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ZT "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ZT_SOURCES})
  zentor_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} zentor_test_ports GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ZT_TIMEOUT)
    set(ZT_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ZT_TIMEOUT})
  if(ZT_LABELS)
    list(APPEND props LABELS "${ZT_LABELS}")
  endif()
  # Every test process gets a temporary directory of its own. The variables
  # reach both discovery and every test through `env`; a list of them does
  # not survive the test properties.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
    sh ${PROJECT_SOURCE_DIR}/cmake/test-process.sh env ${ZT_ENV})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
