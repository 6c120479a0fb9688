# Cross-compiling for 64-bit Arm Linux with Debian's cross toolchain, running the results under
# user-mode QEMU. Debian packages: g++-aarch64-linux-gnu, qemu-user-static.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# CMAKE_CROSSCOMPILING_EMULATOR makes CTest and gtest_discover_tests start the test programs
# through qemu, which takes the target's libc and loader from the cross sysroot (-L).
# Libraries built for aarch64 outside the sysroot (tools/aarch64.sh builds GoogleTest) are found
# through LFM_AARCH64_EXTRA_ROOT, a list of further roots.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(LFM_AARCH64_TRIPLE aarch64-linux-gnu)
set(LFM_AARCH64_SYSROOT /usr/${LFM_AARCH64_TRIPLE})
set(CMAKE_C_COMPILER ${LFM_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LFM_AARCH64_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${LFM_AARCH64_SYSROOT} ${LFM_AARCH64_EXTRA_ROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LFM_AARCH64_EXTRA_ROOT)
# Programs (cmake, git, qemu) come from the host; libraries, headers and packages from the
# target roots only, so a host x86-64 library can never be linked by mistake.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LFM_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(LFM_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LFM_QEMU_AARCH64} -L ${LFM_AARCH64_SYSROOT})
endif()
