# cmake -DINPUT=file -DOUTPUT=file.gz -P gzip-n.cmake
# gzip -9n into a new file, which replaces the old one only once it is whole.
execute_process(COMMAND gzip -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}.part" COMMAND_ERROR_IS_FATAL ANY)
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
