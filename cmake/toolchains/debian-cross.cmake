# What the toolchain files beside this one share: Debian's cross compiler
# g++-TRIPLET, its libraries in /usr/TRIPLET, and qemu-user to run the tests.
# Each sets SPAN_MAP_TRIPLET, CMAKE_SYSTEM_PROCESSOR and SPAN_MAP_QEMU_NAME
# (and SPAN_MAP_MULTIARCH where Debian's library directory has another name),
# then includes this. With SPAN_MAP_DEBIAN_ROOT, a directory that
# cmake/debian/debian_root.sh filled with Debian's own packages for the
# architecture, lilv and libsndfile are found and linked there and the tests
# run in it.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT SPAN_MAP_MULTIARCH)
  set(SPAN_MAP_MULTIARCH "${SPAN_MAP_TRIPLET}")
endif()

set(CMAKE_C_COMPILER ${SPAN_MAP_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SPAN_MAP_TRIPLET}-g++)

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPAN_MAP_DEBIAN_ROOT)
set(SPAN_MAP_SYSROOT /usr/${SPAN_MAP_TRIPLET})
set(CMAKE_FIND_ROOT_PATH "${SPAN_MAP_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The LV2 headers are architecture-independent and live in /usr/include.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

set(run_root "${SPAN_MAP_SYSROOT}")
if(SPAN_MAP_DEBIAN_ROOT)
  set(libdir "${SPAN_MAP_DEBIAN_ROOT}/usr/lib/${SPAN_MAP_MULTIARCH}")
  list(APPEND CMAKE_FIND_ROOT_PATH "${SPAN_MAP_DEBIAN_ROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig:${SPAN_MAP_DEBIAN_ROOT}/usr/share/pkgconfig")
  # Each .pc file's prefix moved into the root, and the root's library
  # directory shown the linker, with every character of the path that a
  # shell would take apart escaped: pkg-config's output is split as a shell
  # splits words, and each link runs through one. (pkgconf mangles a
  # PKG_CONFIG_SYSROOT_DIR that holds a blank.)
  string(REGEX REPLACE "([^A-Za-z0-9_./,:=+@%^-])" "\\\\\\1" escaped_root "${SPAN_MAP_DEBIAN_ROOT}")
  set(PKG_CONFIG_ARGN "--define-variable=prefix=${escaped_root}/usr")
  # What lilv and libsndfile need in turn is found at link time there too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${escaped_root}/usr/lib/${SPAN_MAP_MULTIARCH}")
  # The root holds Debian's C and C++ runtimes for the architecture as well.
  set(run_root "${SPAN_MAP_DEBIAN_ROOT}")
endif()

find_program(SPAN_MAP_QEMU ${SPAN_MAP_QEMU_NAME})
if(SPAN_MAP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SPAN_MAP_QEMU};-L;${run_root}")
endif()
