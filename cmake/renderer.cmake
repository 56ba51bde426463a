# span_map_render, the command-line host, needs lilv and libsndfile. AUTO
# builds it whenever both are found for the target, and says which it did.
set(SPAN_MAP_RENDERER AUTO CACHE STRING
    "Build span_map_render: AUTO (when lilv and libsndfile are found), ON or OFF")
set_property(CACHE SPAN_MAP_RENDERER PROPERTY STRINGS AUTO ON OFF)
set(SPAN_MAP_RENDERER_PACKAGES "pkg-config liblilv-dev libsndfile1-dev")
# The renderer's defaults, the one source for its code, its help and its
# man page.
set(SPAN_MAP_RENDER_DEFAULT_BLOCK 512)
set(SPAN_MAP_RENDER_DEFAULT_RATE 48000)
set(SPAN_MAP_RENDER_DEFINITIONS SPAN_MAP_RENDER_DEFAULT_BLOCK=${SPAN_MAP_RENDER_DEFAULT_BLOCK}
    SPAN_MAP_RENDER_DEFAULT_RATE=${SPAN_MAP_RENDER_DEFAULT_RATE})

set(renderer_why "")
# Debian's cross builds name the target's own pkg-config, TRIPLET-pkg-config,
# which looks in the target's library directories, and give no sysroot.
set(cross_pkg_config OFF)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE target
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(pkg_config_name "${PKG_CONFIG_EXECUTABLE}" NAME)
  if(target AND pkg_config_name STREQUAL "${target}-pkg-config")
    set(cross_pkg_config ON)
  endif()
endif()
if(NOT SPAN_MAP_RENDERER)
  set(renderer_why "SPAN_MAP_RENDERER is ${SPAN_MAP_RENDERER}")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSROOT AND NOT DEFINED ENV{PKG_CONFIG_LIBDIR}
       AND NOT cross_pkg_config)
  # pkg-config would hand over the build machine's own libraries.
  set(renderer_why "cross-compiling with neither a sysroot nor a ${target}-pkg-config")
else()
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    set(renderer_why "pkg-config not found")
  else()
    pkg_check_modules(LILV QUIET IMPORTED_TARGET lilv-0)
    pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
    if(NOT LILV_FOUND OR NOT SNDFILE_FOUND)
      set(renderer_why "lilv-0 or sndfile not found by pkg-config")
    endif()
  endif()
endif()

if(renderer_why STREQUAL "")
  message(STATUS "span_map_render: built (lilv ${LILV_VERSION}, libsndfile ${SNDFILE_VERSION})")
  set(SPAN_MAP_RENDERER_BUILT ON)
  add_subdirectory(render)
elseif(SPAN_MAP_RENDERER STREQUAL "ON")
  message(FATAL_ERROR "span_map_render: cannot build it: ${renderer_why} "
                      "(Debian: sudo apt-get install ${SPAN_MAP_RENDERER_PACKAGES})")
else()
  message(STATUS "span_map_render: not built: ${renderer_why}"
                 " (Debian packages: ${SPAN_MAP_RENDERER_PACKAGES})")
  set(SPAN_MAP_RENDERER_BUILT OFF)
endif()
