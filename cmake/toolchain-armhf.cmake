# 32-bit Arm Linux, hard-float (ARMv7), with Debian's armhf cross compiler.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PELLOWHARN_TRIPLE arm-linux-gnueabihf)
set(PELLOWHARN_MULTIARCH arm-linux-gnueabihf)
set(PELLOWHARN_QEMU qemu-arm-static)
set(PELLOWHARN_32BIT ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
