# One interface target carries the project's warning and definition set;
# every library, test and tool links it.
add_library(zolto_options INTERFACE)
target_compile_options(zolto_options INTERFACE
  -Wall -Wextra -Wpedantic
  # g++ 12 reports Asio coroutine frames as mismatched new/delete.
  -Wno-mismatched-new-delete)
target_compile_definitions(zolto_options INTERFACE BOOST_ASIO_NO_DEPRECATED PCRE2_CODE_UNIT_WIDTH=8)
target_include_directories(zolto_options INTERFACE ${PROJECT_SOURCE_DIR})
if(ZOLTO_SANITIZE)
  # Beast's parser trips a false maybe-uninitialized under the sanitizers.
  target_compile_options(zolto_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  target_link_options(zolto_options INTERFACE -fsanitize=address,undefined)
endif()

if(ZOLTO_FUZZ)
  # Coverage and sanitizers in every library, so the fuzzer sees into them.
  target_compile_options(zolto_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(zolto_options INTERFACE -fsanitize=address,undefined)
endif()

# zolto_library(NAME SOURCES... [LIBS ...]): a shared library of the project.
function(zolto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC zolto_options ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# zolto_test(NAME SOURCES... LIBS ...): one GoogleTest program, registered per test case.
function(zolto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zolto_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zolto_fuzz_target(NAME SOURCES... LIBS ...): a libFuzzer program, made
# only with ZOLTO_FUZZ (configure with clang 16: CXX=clang++-16; clang 14
# lacks the std::source_location that libstdc++ 12 needs). Run it as
# `<build>/bin/NAME -max_total_time=60 <corpus dir>`; each finding becomes
# an ordinary test case.
function(zolto_fuzz_target name)
  if(NOT ZOLTO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zolto_options ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
