# zelvo_library(NAME SOURCES ... DEPS ...): one static library per subsystem,
# exported as zelvo::NAME, with src/ as its include root ("base/errors.h").
function(zelvo_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zelvo_${name} STATIC ${Z_SOURCES})
  add_library(zelvo::${name} ALIAS zelvo_${name})
  target_include_directories(zelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvo_${name} PUBLIC ${Z_DEPS})
endfunction()

# zelvo_test(NAME SOURCES ... DEPS ... [LABELS ...] [PREFIX p]
#            [PROPERTIES name value ...]): one GoogleTest executable per
# module, registered with CTest test by test; PREFIX goes before every test
# name ("shell." lets `ctest -R shell` find the module's tests whatever
# their suites are called); PROPERTIES are more CTest properties of each.
function(zelvo_test name)
  cmake_parse_arguments(Z "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${Z_TIMEOUT})
  if(Z_LABELS)
    list(APPEND props LABELS "${Z_LABELS}")
  endif()
  list(APPEND props ${Z_PROPERTIES})
  if("tsan" IN_LIST Z_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${Z_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

include(GoogleTest OPTIONAL)

# The suites of the concurrent modules, which also run under ThreadSanitizer
# (label "tsan"): `cmake --build --preset tsan --target tsan_tests`.
add_custom_target(tsan_tests)
