# Cross-compiles for Debian ppc64el with Debian's g++-powerpc64le-linux-gnu;
# the tests run under qemu-ppc64le.
set(SPAN_MAP_TRIPLET powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(SPAN_MAP_QEMU_NAME qemu-ppc64le)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
