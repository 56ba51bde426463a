# Cross-compiles for Debian armhf (ARMv7 with VFPv3, hard float) with Debian's
# g++-arm-linux-gnueabihf; the tests run under qemu-arm.
set(SPAN_MAP_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(SPAN_MAP_QEMU_NAME qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
