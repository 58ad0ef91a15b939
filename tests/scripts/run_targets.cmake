# What scripts/run.sh builds, against what the README says it builds.
# CHECK=examples: every program examples/ defines is among its targets (the
# README then finds them under build/bin). CHECK=installed: building its
# targets makes every file `cmake --install` copies from the build tree
# (the README installs right after it), read from the build tree's install
# scripts and Ninja's commands for those targets.
# Variables: SOURCE_DIR, CHECK, and for CHECK=installed BUILD_DIR and NINJA.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${SOURCE_DIR}/scripts/run.sh build_lines REGEX "cmake --build .* --target ")
if(NOT build_lines)
  message(FATAL_ERROR "scripts/run.sh builds no named targets")
endif()
string(REGEX REPLACE ".* --target " "" targets "${build_lines}")
separate_arguments(targets UNIX_COMMAND "${targets}")

if(CHECK STREQUAL "examples")
  file(READ ${SOURCE_DIR}/examples/CMakeLists.txt examples)
  string(REGEX MATCHALL "add_executable\\(([A-Za-z0-9_-]+)" programs "${examples}")
  list(TRANSFORM programs REPLACE "add_executable\\(" "")
  if(NOT programs)
    message(FATAL_ERROR "no programs found in examples/CMakeLists.txt")
  endif()
  set(missing ${programs})
  list(REMOVE_ITEM missing ${targets})
  if(missing)
    message(FATAL_ERROR "scripts/run.sh does not build the examples: ${missing} (it builds: ${targets})")
  endif()
elseif(CHECK STREQUAL "installed")
  file(GLOB_RECURSE scripts ${BUILD_DIR}/cmake_install.cmake)
  set(installed)
  foreach(script ${scripts})
    file(READ ${script} text)
    # Programs and libraries the build makes (bin/, lib/); the package files
    # are written when the build is configured.
    string(REGEX MATCHALL "\"${BUILD_DIR}/(bin|lib)/[^\"]+\"" files "${text}")
    list(APPEND installed ${files})
  endforeach()
  list(TRANSFORM installed REPLACE "^\"${BUILD_DIR}/(.*)\"$" "\\1")
  list(REMOVE_DUPLICATES installed)
  if(NOT "lib/libzolto_varno.so" IN_LIST installed)
    message(FATAL_ERROR "no installed libraries found in ${BUILD_DIR}'s install scripts: ${installed}")
  endif()
  execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t commands ${targets} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE commands ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ninja -t commands ${targets} failed: ${err}")
  endif()
  # Each path as a whole word of some command: a link's -o or a symlink's name.
  string(REPLACE "\n" " " commands " ${commands} ")
  set(missing)
  foreach(file ${installed})
    string(FIND "${commands}" " ${file} " at)
    if(at EQUAL -1)
      list(APPEND missing ${file})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "building what scripts/run.sh builds (${targets}) leaves out what is installed: ${missing}")
  endif()
else()
  message(FATAL_ERROR "CHECK must be examples or installed, not '${CHECK}'")
endif()
