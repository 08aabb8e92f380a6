# Debian armhf (ARMv7 with hardware floating point): a Pi 2, 3, 4 or Zero 2 W on a 32-bit
# OS. Not the ARMv6 Pi 1 and Zero (W): Debian's armhf needs ARMv7.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(KAVRA_TARGET_TRIPLE arm-linux-gnueabihf)
set(KAVRA_QEMU_NAME qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
