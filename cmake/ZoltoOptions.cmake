include(GNUInstallDirs)
# Installed headers keep their paths under one folder of the project's own
# (include/zolto_log/zolto/..., .../facility/...), never beside another
# package's server/ or facility/; the installed targets point there.
set(ZOLTO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME})
# One interface target carries the project's warning and definition set;
# every library, test and tool links it.
add_library(zolto_options INTERFACE)
target_compile_options(zolto_options INTERFACE
  -Wall -Wextra -Wpedantic
  # g++ 12 reports Asio coroutine frames as mismatched new/delete.
  -Wno-mismatched-new-delete)
target_compile_definitions(zolto_options INTERFACE BOOST_ASIO_NO_DEPRECATED PCRE2_CODE_UNIT_WIDTH=8)
# Only the build uses these options; installed targets carry their own
# include directory and definitions (zolto_install_target).
target_include_directories(zolto_options INTERFACE ${PROJECT_SOURCE_DIR})
if(ZOLTO_SANITIZE)
  # Beast's parser trips a false maybe-uninitialized under the sanitizers.
  target_compile_options(zolto_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  target_link_options(zolto_options INTERFACE -fsanitize=address,undefined)
endif()
if(ZOLTO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZOLTO_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  # Coverage for the fuzzer in every library; sanitizers report what the
  # inputs break. UBSan's function check trips on Asio's handlers.
  target_compile_options(zolto_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(zolto_options INTERFACE -fsanitize=address,undefined)
endif()

# `installable` builds everything `cmake --install` copies, and nothing else
# (the tests and benchmarks are most of `all`): each installed target joins it.
add_custom_target(installable)

# zolto_install_target(NAME): installs a library target and the headers of
# the folder that defines it (under ZOLTO_INSTALL_INCLUDEDIR, at the same
# relative path), and adds it to the exported package `zolto` as zolto::NAME.
# Installed targets find the headers there and carry the project's
# definitions.
function(zolto_install_target name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${name} ${scope} $<INSTALL_INTERFACE:${ZOLTO_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(${name} INTERFACE $<INSTALL_INTERFACE:BOOST_ASIO_NO_DEPRECATED>
                             $<INSTALL_INTERFACE:PCRE2_CODE_UNIT_WIDTH=8>)
  add_dependencies(installable ${name})
  install(TARGETS ${name} EXPORT zoltoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(headers)
    install(FILES ${headers} DESTINATION ${ZOLTO_INSTALL_INCLUDEDIR}/${rel})
  endif()
endfunction()

# zolto_library(NAME SOURCES... [LIBS ...] [PRIVATE_LIBS ...]): a shared library
# of the project, file libzolto_NAME.so (libNAME.so when NAME begins with
# zolto_), installed and exported (zolto::NAME) with its public dependencies.
# The same objects also make NAME_static, an archive linked into the
# programs: a process mapping thirty libraries of its own spends most of its
# start-up in the loader's page faults. A dependency that is a project
# library links its _static twin there.
function(zolto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_objects PUBLIC zolto_options ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  # Installed beside the system's libraries (libarchive.so, libserver.so, ...):
  # the file names carry the project's prefix; the targets keep their names.
  if(name MATCHES "^zolto_")
    set(output_name ${name})
  else()
    set(output_name zolto_${name})
  endif()
  # The package promises compatibility within one minor version (0.x): so
  # does the SONAME, libzolto_NAME.so.MAJOR.MINOR.
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output_name} VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  target_link_libraries(${name} PUBLIC $<BUILD_INTERFACE:zolto_options> ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zolto_install_target(${name})
  # Evaluated when the build is generated: a dependency may be defined later.
  list(TRANSFORM ARG_LIBS REPLACE "^(.+)$" "$<IF:$<TARGET_EXISTS:\\1_static>,\\1_static,\\1>" OUTPUT_VARIABLE static_libs)
  list(TRANSFORM ARG_PRIVATE_LIBS REPLACE "^(.+)$" "$<IF:$<TARGET_EXISTS:\\1_static>,\\1_static,\\1>" OUTPUT_VARIABLE static_private)
  add_library(${name}_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_static PUBLIC zolto_options ${static_libs} PRIVATE ${static_private})
endfunction()

# zolto_test(NAME SOURCES... LIBS ...): one GoogleTest program, registered per test case.
function(zolto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zolto_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The sanitizers make the heavy tests several times slower, a loaded
  # machine more so (270 s of the 300 seen), as scripts/test.sh's 900 s allows.
  if(ZOLTO_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
