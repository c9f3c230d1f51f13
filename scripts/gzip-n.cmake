# SPDX-License-Identifier: MIT
# cmake -DINPUT=file -DOUTPUT=file.gz -P gzip-n.cmake
# gzip -9n into a new file, which replaces the old one only once it is whole.
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
# Ninja makes an output's folder itself; the Makefile generators do not.
file(MAKE_DIRECTORY "${output_dir}")
execute_process(COMMAND gzip -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.part" COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
