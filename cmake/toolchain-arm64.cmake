# 64-bit Arm Linux with Debian's aarch64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELLOWHARN_TRIPLE aarch64-linux-gnu)
set(PELLOWHARN_MULTIARCH aarch64-linux-gnu)
set(PELLOWHARN_QEMU qemu-aarch64-static)
set(PELLOWHARN_32BIT OFF)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
