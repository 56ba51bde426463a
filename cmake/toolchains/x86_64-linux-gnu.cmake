# Cross-compiles for x86-64 Linux with Debian's g++-x86-64-linux-gnu, from an
# arm64 machine; the tests run under qemu-x86_64.
set(SPAN_MAP_TRIPLET x86_64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SPAN_MAP_QEMU_NAME qemu-x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
