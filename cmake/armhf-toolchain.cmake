# Cross build for the device: 32-bit ARM Linux, hard-float (armhf), with
# Debian's arm-linux-gnueabihf cross compiler (crossbuild-essential-armhf).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DNIMBUSD_ARMHF_SYSROOT=$PWD/build-armhf/sysroot
#
# scripts/build-armhf does all of it, the sysroot included.
#
# Two roots hold the target's files:
#   - the cross toolchain's own, /usr/arm-linux-gnueabihf: the C and C++
#     runtimes (libc, libstdc++, libpthread);
#   - NIMBUSD_ARMHF_SYSROOT: Debian's armhf packages of the other libraries
#     (log4cpp, the FlatBuffers headers, GoogleTest), unpacked with dpkg -x
#     rather than installed, so that apt never has to replace the build
#     host's -dev packages. Default: build-armhf/sysroot of this source tree,
#     or the environment variable of the same name.
# Libraries, headers, CMake packages and pkg-config files are looked up in
# these two roots only; programs (flatc, pkg-config) come from the build host.
#
# Test programs built for the target run under qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and gtest_discover_tests work.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(NIMBUSD_ARMHF_TRIPLET arm-linux-gnueabihf)
set(NIMBUSD_ARMHF_TOOLCHAIN_ROOT /usr/${NIMBUSD_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${NIMBUSD_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NIMBUSD_ARMHF_TRIPLET}-g++)

if(NOT NIMBUSD_ARMHF_SYSROOT)
  if(DEFINED ENV{NIMBUSD_ARMHF_SYSROOT})
    set(NIMBUSD_ARMHF_SYSROOT "$ENV{NIMBUSD_ARMHF_SYSROOT}")
  else()
    set(NIMBUSD_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-armhf/sysroot")
  endif()
endif()
get_filename_component(NIMBUSD_ARMHF_SYSROOT "${NIMBUSD_ARMHF_SYSROOT}" ABSOLUTE)
set(NIMBUSD_ARMHF_SYSROOT "${NIMBUSD_ARMHF_SYSROOT}" CACHE PATH
  "Unpacked armhf packages of the target libraries")
# The checks' test projects read this file again: give them the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBUSD_ARMHF_SYSROOT)

# Multiarch directories: <root>/usr/lib/arm-linux-gnueabihf/...
set(CMAKE_LIBRARY_ARCHITECTURE ${NIMBUSD_ARMHF_TRIPLET})

set(CMAKE_FIND_ROOT_PATH "${NIMBUSD_ARMHF_SYSROOT}" "${NIMBUSD_ARMHF_TOOLCHAIN_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the build host's) reads the target's .pc files and prefixes
# their -I and -L paths with the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
  "${NIMBUSD_ARMHF_SYSROOT}/usr/lib/${NIMBUSD_ARMHF_TRIPLET}/pkgconfig:${NIMBUSD_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${NIMBUSD_ARMHF_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# The programs in the build tree are the device's programs: no run path into
# this machine's sysroot, which the device does not have and which would hide
# a library missing from the emulated root (scripts/build-armhf). Programs
# run here find the sysroot's libraries through LD_LIBRARY_PATH instead.
set(CMAKE_SKIP_BUILD_RPATH ON)

# Target programs run under qemu-user: the dynamic loader and C/C++ runtimes
# from the toolchain's root, the other shared libraries (liblog4cpp.so.5)
# from the sysroot.
find_program(NIMBUSD_QEMU_ARM NAMES qemu-arm-static qemu-arm
  DOC "qemu-user emulator for 32-bit ARM")
if(NIMBUSD_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NIMBUSD_QEMU_ARM}"
    -L "${NIMBUSD_ARMHF_TOOLCHAIN_ROOT}"
    -E "LD_LIBRARY_PATH=${NIMBUSD_ARMHF_SYSROOT}/usr/lib/${NIMBUSD_ARMHF_TRIPLET}")
endif()
