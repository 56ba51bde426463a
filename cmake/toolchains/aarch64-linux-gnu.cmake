# Cross-compiles for AArch64 Linux with Debian's g++-aarch64-linux-gnu; tests
# run under qemu-aarch64 (Debian qemu-user) against the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(SPAN_MAP_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${SPAN_MAP_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The LV2 headers are architecture-independent and live in /usr/include.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

find_program(SPAN_MAP_QEMU qemu-aarch64)
if(SPAN_MAP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SPAN_MAP_QEMU};-L;${SPAN_MAP_SYSROOT}")
endif()
