# SPDX-License-Identifier: MIT
# cmake -DPROGRAM=... -DKIND=... -DREPORT=... -P expect_finding.cmake
# Passes when the program failed, printed the sanitizer's report, and did not go on past the fault
# (a leak is found only at the exit, so that one goes on).
execute_process(COMMAND "${PROGRAM}" "${KIND}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "${REPORT}" at)
if(status EQUAL 0 OR at EQUAL -1 OR (out MATCHES "went on" AND NOT KIND STREQUAL "leak"))
    message(FATAL_ERROR "a ${KIND} went by: exit status ${status}, expected \"${REPORT}\"\n"
                        "standard output:\n${out}\nstandard error:\n${err}")
endif()
