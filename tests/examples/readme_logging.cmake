# Runs the README's logging example with a fresh log directory: the task log
# it prints holds the parent's line, then the child's line between the begin
# and end markers of its merged log. Variables: PROGRAM, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${PROGRAM} ${WORK_DIR}/logs RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readme_logging failed (${rc}):\n${out}\n${err}")
endif()
set(child "${WORK_DIR}/logs/TaskLog.job:pid-[0-9]+")
set(line "task log: [0-9]+: [^\n]*: ")
if(NOT out MATCHES "${line}Starting section setup\n${line}>>>> Begin child log ${child}\n${line}Hello from the child\n${line}<<<< End child log ${child}\n$")
  message(FATAL_ERROR "unexpected task log:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
