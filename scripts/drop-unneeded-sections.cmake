# SPDX-License-Identifier: MIT
# Run by CPack on the staged files before it splits off the debug symbols and packs them. The
# compiler's and the C run time's identification notes (.comment, .note) are of no use in an
# installed program; Debian's own packaging drops them in the same way.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
find_program(objcopy NAMES objcopy REQUIRED)
foreach(program IN LISTS staged)
    execute_process(COMMAND "${objcopy}" --remove-section=.comment --remove-section=.note "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
