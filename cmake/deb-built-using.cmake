# pellowharn_built_using(COMPILER OUT): the value of a Debian Built-Using
# field for a program that COMPILER links statically, that is the source
# packages, with their versions on this machine, of the C library and GCC's
# C++ runtime it carries. Debian's cross packages repackage those; their own
# Built-Using names the real source, which is then the one given.
function(pellowharn_built_using compiler out)
  set(entries "")
  foreach(library_and_source IN ITEMS "libc.a glibc" "libstdc++.a gcc-[0-9]+")
    string(REGEX REPLACE " .*" "" library "${library_and_source}")
    string(REGEX REPLACE ".* " "" source_pattern "${library_and_source}")
    execute_process(COMMAND ${compiler} -print-file-name=${library}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND dpkg-query -S "${path}"
      OUTPUT_VARIABLE owner RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Built-Using: no package holds ${path}")
    endif()
    string(REGEX REPLACE "[:,].*" "" owner "${owner}")
    execute_process(COMMAND dpkg-query -W
      "-f=\${source:Package} (= \${source:Version}), \${Built-Using}" "${owner}"
      OUTPUT_VARIABLE candidates OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ", *" ";" candidates "${candidates}")
    set(found "")
    foreach(candidate IN LISTS candidates)
      if(candidate MATCHES "^${source_pattern} \\(= [^)]+\\)$")
        set(found "${candidate}")
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "Built-Using: ${owner} (${path}) names no source matching ${source_pattern}")
    endif()
    list(APPEND entries "${found}")
  endforeach()
  list(JOIN entries ", " entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
