# Cross-compiles for Debian i386 with Debian's g++-i686-linux-gnu; the tests
# run under qemu-i386. Float arithmetic on SSE2, so each step is rounded to
# float as on every other processor; x87 would carry it in 80 bits. It needs
# a CPU with SSE2: a Pentium 4 or later.
set(SPAN_MAP_TRIPLET i686-linux-gnu)
set(SPAN_MAP_MULTIARCH i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SPAN_MAP_QEMU_NAME qemu-i386)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
