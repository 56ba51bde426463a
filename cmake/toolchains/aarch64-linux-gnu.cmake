# Cross-compiles for AArch64 Linux with Debian's g++-aarch64-linux-gnu; tests
# run under qemu-aarch64 (Debian qemu-user). With SPAN_MAP_ARM64_ROOT, a
# directory that cmake/arm64_root.sh filled with Debian's arm64 libraries,
# lilv and libsndfile are found and linked there and the tests run in it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPAN_MAP_ARM64_ROOT)
set(SPAN_MAP_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH "${SPAN_MAP_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The LV2 headers are architecture-independent and live in /usr/include.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

set(run_root "${SPAN_MAP_SYSROOT}")
if(SPAN_MAP_ARM64_ROOT)
  set(libdir "${SPAN_MAP_ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
  list(APPEND CMAKE_FIND_ROOT_PATH "${SPAN_MAP_ARM64_ROOT}")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SPAN_MAP_ARM64_ROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig:${SPAN_MAP_ARM64_ROOT}/usr/share/pkgconfig")
  # What lilv and libsndfile need in turn is found at link time there too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${libdir}")
  # The root holds Debian's arm64 C and C++ runtimes as well.
  set(run_root "${SPAN_MAP_ARM64_ROOT}")
endif()

find_program(SPAN_MAP_QEMU qemu-aarch64)
if(SPAN_MAP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SPAN_MAP_QEMU};-L;${run_root}")
endif()
