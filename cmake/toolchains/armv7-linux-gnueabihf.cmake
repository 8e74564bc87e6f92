# Cross build for the device: ARMv7-A, VFPv3-D16, hard-float calling convention, Linux, with
# Debian's arm-linux-gnueabihf cross toolchain (package g++-arm-linux-gnueabihf).
#
#   cmake -S . -B build/arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7-linux-gnueabihf.cmake
#
# Target headers and libraries come from the toolchain's own tree, /usr/arm-linux-gnueabihf, unless
# KIVO_ARM_SYSROOT names a device sysroot (then the compiler is pointed at it with --sysroot too).
# When qemu-user's qemu-arm is installed, target programs run under it: CTest, the test discovery
# of gtest_discover_tests and add_custom_command all honour CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(KIVO_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIVO_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIVO_ARM_TRIPLET}-g++)

# The device's instruction set and floating-point unit, for every compile and link (also of
# try_compile checks and of the GoogleTest sources).
set(KIVO_ARM_ARCH_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${KIVO_ARM_ARCH_FLAGS}")
# -Wno-psabi: GCC notes at every instantiation that passes certain aggregates (std::map iterators,
# for one) by value that GCC 7.1 changed how they are passed on ARM. The notes concern code built
# with GCC 6 or older; no interface of the library or the platform passes such a value.
set(CMAKE_CXX_FLAGS_INIT "${KIVO_ARM_ARCH_FLAGS} -Wno-psabi")

# try_compile projects read this file again; they get the sysroot choice passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_ARM_SYSROOT)
if(KIVO_ARM_SYSROOT)
  set(CMAKE_SYSROOT "${KIVO_ARM_SYSROOT}")
  set(kivo_arm_root "${KIVO_ARM_SYSROOT}")
else()
  set(kivo_arm_root /usr/${KIVO_ARM_TRIPLET})
endif()

# Libraries, headers and CMake packages only from the target tree; programs (code generators,
# nm, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${kivo_arm_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KIVO_QEMU_ARM qemu-arm)
if(KIVO_QEMU_ARM)
  # -L: the prefix under which qemu finds the target's dynamic loader and shared libraries; a
  # path missing there is taken from the build machine. The target's loader reads the build
  # machine's loader cache and searches the multiarch folders first (/lib/arm-linux-gnueabihf),
  # which the cross tree lacks: on a machine with Debian's armhf libraries installed as well
  # (dpkg --add-architecture armhf) it would mix their C library with the cross tree's loader and
  # crash. So the programs run through a small script that puts the tree's own /lib on the
  # loader's path, after whatever the caller put there.
  set(kivo_qemu_script "${CMAKE_BINARY_DIR}/CMakeFiles/kivo-qemu-arm.sh")
  file(WRITE "${kivo_qemu_script}" "#!/bin/sh\n"
       "LD_LIBRARY_PATH=\"\${LD_LIBRARY_PATH:+\$LD_LIBRARY_PATH:}/lib\" "
       "exec '${KIVO_QEMU_ARM}' -L '${kivo_arm_root}' \"\$@\"\n")
  file(CHMOD "${kivo_qemu_script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${kivo_qemu_script}")
endif()
