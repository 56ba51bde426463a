# Cross-compiles for Debian riscv64 with Debian's g++-riscv64-linux-gnu; the
# tests run under qemu-riscv64.
set(SPAN_MAP_TRIPLET riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(SPAN_MAP_QEMU_NAME qemu-riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
