# Helpers shared by every package directory.
#
#   kovo_library(DEPS <targets...>)            one static library per package directory, named after
#                                              its path (shared/utils -> shared_utils), from the
#                                              directory's *.cpp except *_test.cpp and *_main.cpp
#   kovo_tests(LABELS <labels...> DEPS <...>)  one gtest binary from the directory's *_test.cpp,
#                                              registered with ctest under the given labels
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
if(KOVO_SANITIZE)
  target_compile_options(kovo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(kovo_options INTERFACE -fsanitize=address,undefined)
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
endfunction()

function(kovo_tests)
  if(NOT KOVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "LABELS;DEPS;SOURCES;ENV" ${ARGN})
  kovo_name(name)
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    set(name ${name}_test)
  endif()
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE kovo_options ${ARG_DEPS} GTest::gtest GTest::gtest_main
                                        GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "TZ=Asia/Shanghai;${ARG_ENV}")
  kovo_test_checks(${name})
endfunction()
