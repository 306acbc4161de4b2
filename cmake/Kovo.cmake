# Helpers shared by every package directory.
#
#   kovo_library(DEPS <targets...>)            one static library per package directory, named after
#                                              its path (shared/utils -> shared_utils), from the
#                                              directory's *.cpp except *_test.cpp and *_main.cpp
#   kovo_tests(LABELS <labels...> DEPS <...>)  a ctest test of the directory's gtest binary
#                                              (see kovo_tests below)
#   kovo_name(<out-var>)                       the target name of the current directory

set(KOVO_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(KOVO_ROOT ${KOVO_ROOT} ABSOLUTE)

# Warnings are errors in project code under g++ (the compiler of every build). System headers
# (-isystem, /usr/include) give no warnings of their own; where GCC 12 warns about libstdc++ code
# inlined into ours, that one warning is suppressed around the include, with the reason beside it
# (<regex>, through shared/utils/regex.h). -DKOVO_WERROR=OFF turns it off for a local experiment.
option(KOVO_WERROR "Treat warnings in project code as errors (g++ only)" ON)

add_library(kovo_options INTERFACE)
target_compile_options(kovo_options INTERFACE -Wall -Wextra)
if(KOVO_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kovo_options INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O2 reports -Wrestrict and -Wstringop-overflow inside libstdc++'s std::string
    # (char_traits.h, stl_algobase.h) on paths that cannot run (GCC bugs 105329 and 105651):
    # they stay warnings there, not errors.
    target_compile_options(kovo_options INTERFACE -Wno-error=restrict -Wno-error=stringop-overflow)
  endif()
endif()
target_include_directories(kovo_options INTERFACE ${KOVO_ROOT})
# Under clang (the compiler of the test builds in scripts/test) the thread-safety analysis runs as
# part of the build: its findings are errors. libstdc++ 12 offers std::expected only to compilers
# that announce C++20 concepts in full, which clang 16 does not yet; the redefinition is the
# documented work-around.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(kovo_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety
                              -Werror=thread-safety>)
endif()
# KOVO_SANITIZE: ON (or address) for AddressSanitizer with UndefinedBehaviorSanitizer, thread for
# ThreadSanitizer, OFF for none.
set(KOVO_SANITIZE ON CACHE STRING "Sanitizers: ON/address (ASan and UBSan), thread (TSan) or OFF")
string(TOLOWER "${KOVO_SANITIZE}" kovo_sanitize)
if(kovo_sanitize STREQUAL "thread")
  target_compile_options(kovo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kovo_options INTERFACE -fsanitize=thread)
elseif(kovo_sanitize MATCHES "^(on|address|1|yes|true)$")
  target_compile_options(kovo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(kovo_options INTERFACE -fsanitize=address,undefined)
elseif(NOT kovo_sanitize MATCHES "^(off|0|no|false|)$")
  message(FATAL_ERROR "KOVO_SANITIZE=${KOVO_SANITIZE}: expected ON, address, thread or OFF")
endif()
# Under ThreadSanitizer every test runs with the tree's suppressions (tests/support/tsan.supp: what
# the sanitizer cannot see in uninstrumented libraries and system calls) and a report fails it;
# the test binaries get C11 threads the sanitizer can follow (tests/support/tsan_c11_threads.c).
set(KOVO_TEST_SANITIZER_ENV "")
if(kovo_sanitize STREQUAL "thread" AND KOVO_TESTS)
  set(kovo_tsan_options "suppressions=${KOVO_ROOT}/tests/support/tsan.supp:second_deadlock_stack=1")
  find_program(KOVO_LLVM_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(KOVO_LLVM_SYMBOLIZER)
    string(APPEND kovo_tsan_options ":external_symbolizer_path=${KOVO_LLVM_SYMBOLIZER}")
  endif()
  set(KOVO_TEST_SANITIZER_ENV "TSAN_OPTIONS=${kovo_tsan_options}")
  add_library(kovo_tsan_c11_threads OBJECT ${KOVO_ROOT}/tests/support/tsan_c11_threads.c)
  target_link_libraries(kovo_tsan_c11_threads PRIVATE kovo_options)
endif()
# With KOVO_REQUIRE_TEST_SERVICES (scripts/test sets it) a test that finds no test MariaDB or Redis
# fails instead of skipping: every skip for a missing service says "is not set: run under
# scripts/test-services", and the JavaScript tests' status 77 no longer counts as a skip.
option(KOVO_REQUIRE_TEST_SERVICES "Fail the tests that skip for a missing test MariaDB or Redis" OFF)
set(KOVO_NO_SERVICES_TEXT "is not set: run under scripts/test")

# kovo_test_checks(<test>...): the properties every registered test carries.
function(kovo_test_checks)
  if(KOVO_REQUIRE_TEST_SERVICES)
    set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "${KOVO_NO_SERVICES_TEXT}")
  endif()
endfunction()

find_package(Threads REQUIRED)
target_link_libraries(kovo_options INTERFACE Threads::Threads)

# Unity build: the sources of each target are compiled in batches of sixteen, each batch one
# translation unit, which more than halves the build's time (every header and inline function is
# compiled once a batch instead of once a source; at -O3 a batch of sixteen takes about a quarter
# less than two of eight). Names at file scope (anonymous namespaces, `using`
# declarations) then meet those of the batch's other sources: a source that shares such a name
# with another one of its target is compiled on its own (kovo_compile_alone), and GCC's warning
# about classes of one source that use its anonymous namespace, meant for headers, is off.
if(KOVO_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(KOVO_UNITY_BATCH 16 CACHE STRING "Sources in one unity batch (0: a target's sources in one)")
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KOVO_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kovo_options INTERFACE -Wno-subobject-linkage)
  endif()
endif()

# kovo_compile_alone(<source>...): sources of this directory kept out of the unity batches.
function(kovo_compile_alone)
  foreach(src IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${src} PROPERTIES
                                SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Extra compile options of the package libraries alone (after the build type's): scripts/test
# compiles the libraries at -O1, where the tests spend their processor time, and the tests, tools
# and fakes at -O0, which compiles in less than half the time.
set(KOVO_LIBRARY_FLAGS "" CACHE STRING "Extra compile options of the package libraries")

function(kovo_name out)
  file(RELATIVE_PATH rel ${KOVO_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(kovo_library)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  kovo_name(name)
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "(_test|_main|_fuzz)\\.cpp$")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC kovo_options ${ARG_DEPS})
  if(KOVO_LIBRARY_FLAGS)
    target_compile_options(${name} PRIVATE ${KOVO_LIBRARY_FLAGS})
  endif()
endfunction()

# kovo_tests(NAME <test> LABELS <labels...> DEPS <targets...> SOURCES <files...> ENV <k=v...>
#            ALONE): one ctest test that runs the gtest tests of SOURCES (default: the directory's
# *_test.cpp; NAME defaults to <dir>_test). The sources of every call in a directory go into one
# binary, <dir>_test, and each ctest test runs only its own sources' tests (--gtest_filter with
# their names), so that a package's test code is compiled and linked once while each test keeps
# its own process, labels and resource locks. ALONE, or a source that adds a global test
# environment, gives the test a binary of its own, named after the test.
function(kovo_tests)
  if(NOT KOVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ALONE" "NAME" "LABELS;DEPS;SOURCES;ENV" ${ARGN})
  kovo_name(dir)
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    set(name ${dir}_test)
  endif()
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  # The names of the tests the sources define (every test is a TEST or TEST_F at a line's start).
  set(alone ${ARG_ALONE})
  set(tests "")
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} lines REGEX "^[ \t]*TEST(_F)?\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*TEST(_F)?\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        list(APPEND tests "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      endif()
    endforeach()
    file(STRINGS ${src} environment REGEX "AddGlobalTestEnvironment")
    if(environment)
      set(alone TRUE)
    endif()
  endforeach()
  if(NOT tests)
    message(FATAL_ERROR "${name}: no TEST or TEST_F found in ${srcs}")
  endif()

  if(alone)
    set(bin ${name})
    if(TARGET ${bin})
      message(FATAL_ERROR "${name}: a test of its own needs a name no other target has")
    endif()
    add_executable(${bin} ${srcs})
    target_link_libraries(${bin} PRIVATE kovo_options GTest::gtest GTest::gtest_main)
    set(command ${bin})
  else()
    set(bin ${dir}_test)
    if(NOT TARGET ${bin})
      add_executable(${bin})
      set_property(TARGET ${bin} PROPERTY KOVO_SHARED_TESTS ON)
      target_link_libraries(${bin} PRIVATE kovo_options GTest::gtest GTest::gtest_main)
    endif()
    get_property(shared TARGET ${bin} PROPERTY KOVO_SHARED_TESTS)
    if(NOT shared)
      message(FATAL_ERROR "${name}: ${bin} is a test of its own; give that test another NAME")
    endif()
    get_property(seen TARGET ${bin} PROPERTY KOVO_TEST_NAMES)
    foreach(test IN LISTS tests)
      if(test IN_LIST seen)
        message(FATAL_ERROR "${name}: the test ${test} is defined twice in ${bin}")
      endif()
    endforeach()
    set_property(TARGET ${bin} APPEND PROPERTY KOVO_TEST_NAMES ${tests})
    target_sources(${bin} PRIVATE ${srcs})
    list(JOIN tests ":" filter)
    set(command ${bin} --gtest_filter=${filter})
  endif()
  target_link_libraries(${bin} PRIVATE ${ARG_DEPS})
  if(TARGET kovo_tsan_c11_threads)
    target_link_libraries(${bin} PRIVATE kovo_tsan_c11_threads)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env "TZ=Asia/Shanghai" ${KOVO_TEST_SANITIZER_ENV} ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${env}")
  kovo_test_checks(${name})
endfunction()

# kovo_fuzz(NAME <name> SECONDS <s> [MAX_LEN <bytes>] SOURCES <files...> [LIBS <-lx...>]): the
# libFuzzer target <name> of the directory, built by cmake/libfuzzer_run.sh with clang 16
# (libFuzzer, ASan, UBSan) from SOURCES (relative to the directory; every source it needs, not
# libraries) whatever compiler builds the rest, and run as the ctest test <dir>_<name> for SECONDS
# from seed 1 on the seeds in fuzz_seeds/<name>/. Labels: unit and fuzz (scripts/fuzz runs every
# target so labelled for as long as one asks). Without clang 16 there is no such test.
function(kovo_fuzz)
  cmake_parse_arguments(ARG "" "NAME;SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVO_TESTS)
    return()
  endif()
  find_program(KOVO_CLANGXX_16 NAMES clang++-16)
  kovo_name(dir)
  if(NOT KOVO_CLANGXX_16)
    message(STATUS "${dir}_${ARG_NAME}: clang++-16 not found, the fuzz target is not run")
    return()
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_test(NAME ${dir}_${ARG_NAME}
           COMMAND ${KOVO_ROOT}/cmake/libfuzzer_run.sh ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${ARG_NAME}
                   ${ARG_NAME} ${ARG_SECONDS} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${ARG_NAME}
                   -max_len=${ARG_MAX_LEN} -timeout=10 -rss_limit_mb=2048 -- ${ARG_SOURCES}
                   ${ARG_LIBS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${dir}_${ARG_NAME} PROPERTIES LABELS "unit;fuzz" TIMEOUT 900
                       ENVIRONMENT "KOVO_FUZZ_CXX=${KOVO_CLANGXX_16}")
endfunction()
