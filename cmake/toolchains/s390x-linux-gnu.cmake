# Cross-compiles for Debian s390x, big-endian, with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-s390x.
set(SPAN_MAP_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SPAN_MAP_QEMU_NAME qemu-s390x)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
