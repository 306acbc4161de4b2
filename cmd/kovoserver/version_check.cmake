# `kovoserver version` prints one line and ends with 0; `kovoserver version x` must not print it.
execute_process(COMMAND ${BIN} version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "version exited ${rc}")
endif()
if(NOT out MATCHES "^Build time: [^,]*, Git branch: [^,]*, Git commit hash: [0-9a-f]*, Compiler version: [^\n]+\n$")
  message(FATAL_ERROR "unexpected version line: '${out}'")
endif()
execute_process(COMMAND ${BIN} version x RESULT_VARIABLE rc2 OUTPUT_VARIABLE out2 ERROR_VARIABLE err2
                TIMEOUT 10)
if(out2 MATCHES "Build time:")
  message(FATAL_ERROR "`version x` printed the version line")
endif()
