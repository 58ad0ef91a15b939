# Installs the build tree into a fresh prefix, checks the names of the
# installed libraries, builds the outside project against it and runs it,
# then builds the README's logging example with the README's own compile
# line and runs it as the examples test does.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, PROJECT_DIR, and LINK_FLAGS
# (the sanitizer flags of the build, when any).
file(REMOVE_RECURSE ${WORK_DIR})
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
# Installed into a prefix such as /usr/local, beside the system's libraries
# (libarchive.so, ...): every file the package puts into lib/ carries the
# project's prefix.
file(GLOB libdirs LIST_DIRECTORIES true ${WORK_DIR}/prefix/lib*)
set(installed)
foreach(libdir ${libdirs})
  file(GLOB files LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/prefix ${libdir}/*)
  list(APPEND installed ${files})
endforeach()
set(foreign ${installed})
list(FILTER foreign EXCLUDE REGEX "/libzolto_[^/]+$")
set(varno ${installed})
list(FILTER varno INCLUDE REGEX "/libzolto_varno\\.so$")
if(foreign OR NOT varno)
  message(FATAL_ERROR "installed libraries without the libzolto_ prefix: ${foreign}\n(all: ${installed})")
endif()
# Every library carries a versioned SONAME (libzolto_NAME.so.MAJOR...), so a
# program linked against it keeps to a compatible one.
set(unversioned)
foreach(lib ${installed})
  if(lib MATCHES "\\.so$")
    step(readelf -d ${WORK_DIR}/prefix/${lib})
    get_filename_component(libname ${lib} NAME)
    string(REPLACE "." "\\." libname_re "${libname}")
    if(NOT step_output MATCHES "Library soname: \\[${libname_re}\\.[0-9]+[^]]*\\]")
      list(APPEND unversioned ${lib})
    endif()
  endif()
endforeach()
if(unversioned)
  message(FATAL_ERROR "libraries without a versioned SONAME: ${unversioned}")
endif()
# Every header sits beneath one folder of the project's own (no generic
# server/ or facility/ beside other packages' headers in include/).
file(GLOB include_top RELATIVE ${WORK_DIR}/prefix/include ${WORK_DIR}/prefix/include/*)
if(NOT include_top STREQUAL "zolto_log")
  message(FATAL_ERROR "include/ holds ${include_top}, not only the project's own folder zolto_log")
endif()
step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${LINK_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${WORK_DIR}/build/outside)
if(NOT step_output MATCHES "%OUTSIDE-INFO: installed package works: yes\n")
  message(FATAL_ERROR "unexpected output: ${step_output}")
endif()
# Without CMake: the README's line for a prefix the loader does not search.
file(STRINGS ${PROJECT_DIR}/README.md compile_lines REGEX "^    g\\+\\+ .*-lzolto_")
list(LENGTH compile_lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "README.md: expected one indented g++ line linking -lzolto_..., found ${count}: ${compile_lines}")
endif()
string(STRIP "${compile_lines}" compile)
string(REPLACE "/opt/zolto" "${WORK_DIR}/prefix" compile "${compile}")
string(REPLACE " app.cpp " " ${PROJECT_DIR}/examples/readme_logging.cpp " compile "${compile}")
string(REPLACE " -o app " " -o ${WORK_DIR}/readme_logging " compile "${compile}")
separate_arguments(compile UNIX_COMMAND "${compile}")
step(${compile} ${LINK_FLAGS})
step(${CMAKE_COMMAND} -DPROGRAM=${WORK_DIR}/readme_logging -DWORK_DIR=${WORK_DIR}/readme-logging
     -P ${PROJECT_DIR}/tests/examples/readme_logging.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
