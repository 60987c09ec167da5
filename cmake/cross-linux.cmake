# Shared part of the cross toolchain files: Debian's cross compiler for
# PELLOWHARN_TRIPLE, binaries run under the user-mode emulator PELLOWHARN_QEMU
# (ctest and the black-box tests go through it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELLOWHARN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELLOWHARN_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PELLOWHARN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLOWHARN_QEMU})
if(PELLOWHARN_32BIT)
  # time_t is 32 bits on these targets unless asked otherwise, and would end
  # in January 2038; the C library gives 64-bit times only together with
  # 64-bit file offsets. Set here, for the whole build (tests and GoogleTest
  # included), so that no two objects disagree on the size of time_t, off_t
  # or struct stat.
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()
