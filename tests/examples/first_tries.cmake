# The examples as a new user first tries them: --help answers with the
# usage and makes no file or folder of that name; a log path that cannot
# be written ends with what failed and status 1, not an abort.
# Variables: VARNO_DEMO, README_LOGGING, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/a-file "")
# Each case: program|argument|status|stream|what it must say.
set(cases
  "${VARNO_DEMO}|--help|0|out|^Usage: varno_demo \\[LOGFILE\\]"
  "${README_LOGGING}|--help|0|out|^Usage: readme_logging \\[LOGDIR\\]"
  "${VARNO_DEMO}|${WORK_DIR}/missing/TaskLog.x|1|err|^varno_demo: cannot open the task log ${WORK_DIR}/missing/TaskLog.x: No such file or directory\n$"
  "${README_LOGGING}|${WORK_DIR}/a-file/logs|1|err|^readme_logging: .*Not a directory.*a-file/logs")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 program)
  list(GET c 1 arg)
  list(GET c 2 want_status)
  list(GET c 3 stream)
  list(GET c 4 want)
  execute_process(COMMAND ${program} ${arg} WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL want_status OR NOT ${stream} MATCHES "${want}")
    message(SEND_ERROR "${program} ${arg}: status ${status} (wanted ${want_status})\nout: ${out}\nerr: ${err}")
  endif()
endforeach()
file(GLOB left RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
if(NOT left STREQUAL "a-file")
  message(SEND_ERROR "the tries left behind: ${left}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
