# pellowharn_built_using(SOURCE_DIR LINK_MAP OUT): the value of a Debian
# Built-Using field for the program whose link LINK_MAP records, that is the
# source packages, with their versions, of the C library and GCC's runtime
# that the link read and the static program therefore carries
# (scripts/linked-runtimes, which the release's toolchain record and SBOMs
# also rest on).
function(pellowharn_built_using source_dir link_map out)
  execute_process(COMMAND python3 ${source_dir}/scripts/linked-runtimes built-using ${link_map}
    OUTPUT_VARIABLE entries OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
