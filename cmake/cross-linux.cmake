# Shared part of the cross toolchain files: Debian's cross compiler for
# PELLOWHARN_TRIPLE, binaries run under the user-mode emulator PELLOWHARN_QEMU
# (ctest and the black-box tests go through it).
#
# Only the compiler comes from the cross packages. The code a static binary
# carries (the C library, GCC's runtime, their start files) and the headers
# compiled against it come from the archive's multiarch packages for
# PELLOWHARN_MULTIARCH (libc6-dev:ARCH, libstdc++-12-dev:ARCH, which
# scripts/install-deps keeps current): the cross packages' own copies are
# made once per Debian release and never get its security updates. The
# include folders are named in the order a native compiler of that
# architecture searches them, so that the C++ headers' #include_next still
# finds the C library's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELLOWHARN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELLOWHARN_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PELLOWHARN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLOWHARN_QEMU})

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE pellowharn_gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not run: scripts/install-deps installs it")
endif()
set(pellowharn_runtime_dir /usr/lib/gcc/${PELLOWHARN_TRIPLE}/${pellowharn_gcc_major})
set(pellowharn_libc_dir /usr/lib/${PELLOWHARN_MULTIARCH})
# Without these the compiler would quietly fall back on the cross packages'
# copies.
foreach(required IN ITEMS ${pellowharn_libc_dir}/libc.a ${pellowharn_runtime_dir}/libstdc++.a
    /usr/include/${PELLOWHARN_MULTIARCH}/c++/${pellowharn_gcc_major})
  if(NOT EXISTS ${required})
    message(FATAL_ERROR "${required} is missing: scripts/install-deps installs "
      "libc6-dev and libstdc++-${pellowharn_gcc_major}-dev for ${PELLOWHARN_MULTIARCH}")
  endif()
endforeach()
set(pellowharn_flags -nostdinc
  -isystem /usr/include/c++/${pellowharn_gcc_major}
  -isystem /usr/include/${PELLOWHARN_MULTIARCH}/c++/${pellowharn_gcc_major}
  -isystem /usr/include/c++/${pellowharn_gcc_major}/backward
  -isystem ${pellowharn_runtime_dir}/include
  -isystem /usr/include/${PELLOWHARN_MULTIARCH}
  -isystem /usr/include)
if(PELLOWHARN_32BIT)
  # time_t is 32 bits on these targets unless asked otherwise, and would end
  # in January 2038; the C library gives 64-bit times only together with
  # 64-bit file offsets. Set here, for the whole build (tests and GoogleTest
  # included), so that no two objects disagree on the size of time_t, off_t
  # or struct stat.
  list(APPEND pellowharn_flags -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
endif()
list(JOIN pellowharn_flags " " pellowharn_flags)
set(CMAKE_C_FLAGS_INIT "${pellowharn_flags}")
set(CMAKE_CXX_FLAGS_INIT "${pellowharn_flags}")
# -B for the start files, which the driver looks up there before its own
# folders; -L for the libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-B${pellowharn_runtime_dir}/ -B${pellowharn_libc_dir}/ -L${pellowharn_runtime_dir} -L${pellowharn_libc_dir}")
