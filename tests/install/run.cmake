# Installs the build tree into a fresh prefix, builds the outside project
# against it and runs it. Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, and
# LINK_FLAGS (the sanitizer flags of the build, when any).
file(REMOVE_RECURSE ${WORK_DIR})
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
     -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${LINK_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
step(${WORK_DIR}/build/outside)
if(NOT step_output MATCHES "%OUTSIDE-INFO: installed package works: yes\n")
  message(FATAL_ERROR "unexpected output: ${step_output}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
