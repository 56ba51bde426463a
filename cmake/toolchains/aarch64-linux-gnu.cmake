# Cross-compiles for AArch64 Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64 (Debian qemu-user).
set(SPAN_MAP_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SPAN_MAP_QEMU_NAME qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
