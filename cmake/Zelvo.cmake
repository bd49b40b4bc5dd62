# Precompiled headers. Parsing the standard library, nlohmann/json and
# GoogleTest costs several seconds in every file, most of a small file's
# compile; on a two-core machine that is most of the build. Two sets are
# built once per build tree, one for the libraries and one for the tests
# (it adds GoogleTest), and every library and test target reuses them. Both
# are compiled with the same flags as the targets (the tree's compile
# options, the same package definitions), so GCC accepts them; a mismatch
# is an error under -Werror (-Winvalid-pch), not a silent slow build.
# Qt targets build without (their position-independent code differs).
# The headers are included into every file of those targets, so a missing
# #include of one of them goes unnoticed; -DZELVO_PCH=OFF shows it.
option(ZELVO_PCH "Precompile the standard, JSON and GoogleTest headers" ON)
set(ZELVO_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <utility> <vector>)
if(ZELVO_PCH)
  add_library(zelvo_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(zelvo_pch_lib PRIVATE Threads::Threads nlohmann_json::nlohmann_json)
  target_precompile_headers(zelvo_pch_lib PRIVATE ${ZELVO_PCH_STD} <nlohmann/json.hpp>)
endif()
# Called after find_package(GTest).
function(zelvo_test_pch)
  if(ZELVO_PCH)
    add_library(zelvo_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
    target_link_libraries(zelvo_pch_test PRIVATE Threads::Threads nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(zelvo_pch_test PRIVATE
      ${ZELVO_PCH_STD} <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()
# zelvo_use_pch(TARGET lib|test): the target reuses one of the two sets.
function(zelvo_use_pch target kind)
  if(ZELVO_PCH)
    target_precompile_headers(${target} REUSE_FROM zelvo_pch_${kind})
  endif()
endfunction()

# Unity builds (-DCMAKE_UNITY_BUILD=ON, the presets asan, tsan and ci-default) compile a
# target's files in batches, one translation unit each, so that headers are
# parsed and templates instantiated once per batch rather than once per file.
# These files keep file-local helpers or constants whose names another file
# of the same target also uses; they are compiled on their own. (A class of a
# header must not have a member of a file-local type either: g++ refuses it
# once the file is included in a batch, -Wsubobject-linkage.)
set(ZELVO_UNITY_APART
  devserver/backend_s3.cc
  devserver/uploads.cc
  src/auth/signin.cc
  src/graph/mail.cc
  tests/auth/signin_test.cc
  tests/graph/devkeys_test.cc
  tests/queue/source_test.cc
  tests/shell/service_test.cc
)
function(zelvo_unity_apart target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    if(rel IN_LIST ZELVO_UNITY_APART)
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zelvo_library(NAME SOURCES ... DEPS ...): one static library per subsystem,
# exported as zelvo::NAME, with src/ as its include root ("base/errors.h").
function(zelvo_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zelvo_${name} STATIC ${Z_SOURCES})
  add_library(zelvo::${name} ALIAS zelvo_${name})
  target_include_directories(zelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zelvo_${name} PUBLIC ${Z_DEPS})
  zelvo_use_pch(zelvo_${name} lib)
  zelvo_unity_apart(zelvo_${name})
endfunction()

# zelvo_test(NAME SOURCES ... DEPS ... [LABELS ...] [PREFIX p]
#            [PROPERTIES name value ...]): one GoogleTest executable per
# module, registered with CTest test by test; PREFIX goes before every test
# name so that `ctest -R engine` finds the module's tests whatever their
# suites are called; without it the prefix is the program's name up to its
# first "_" and a dot ("engine_jobs_test": "engine."). PROPERTIES are more
# CTest properties of each.
function(zelvo_test name)
  cmake_parse_arguments(Z "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT Z_PREFIX)
    string(REGEX REPLACE "_.*" "" Z_PREFIX "${name}")
    string(APPEND Z_PREFIX ".")
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_DEPS} zelvo::testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZELVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  zelvo_use_pch(${name} test)
  zelvo_unity_apart(${name})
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
