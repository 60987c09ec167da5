# 32-bit x86 Linux with the host's multilib g++; binaries run under user-mode qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# time_t is 32 bits on i386 unless asked otherwise, and would end in January
# 2038; the C library gives 64-bit times only together with 64-bit file
# offsets. Set here, for the whole build (tests and GoogleTest included), so
# that no two objects disagree on the size of time_t, off_t or struct stat.
set(I386_TIME_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "-m32 ${I386_TIME_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-m32 ${I386_TIME_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
