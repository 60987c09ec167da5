# 32-bit x86 Linux (the release target) with Debian's i686 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PELLOWHARN_TRIPLE i686-linux-gnu)
set(PELLOWHARN_MULTIARCH i386-linux-gnu)
set(PELLOWHARN_QEMU qemu-i386-static)
set(PELLOWHARN_32BIT ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
