# Debian arm64 (AArch64): a Pi 3, 4, 5 or Zero 2 W on a 64-bit OS.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(KAVRA_TARGET_TRIPLE aarch64-linux-gnu)
set(KAVRA_QEMU_NAME qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
