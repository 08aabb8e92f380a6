# Shared by the Arm toolchain files: Debian's cross compiler for KAVRA_TARGET_TRIPLE, the
# target's libraries from its multiarch packages (/usr/lib/<triple>, headers in /usr/include),
# and qemu's user-mode emulator to run what is built, tests included.
#
# The emulator runs the binaries against the multiarch root alone (no -L): the cross
# toolchain's own libc under /usr/<triple> is an older build than the multiarch libc6 that
# the -dev packages pull in, and a program that sees both hangs at its first thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${KAVRA_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVRA_TARGET_TRIPLE})

# Libraries and packages of the target only; programs (pkg-config, the emulator) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KAVRA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVRA_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(KAVRA_QEMU ${KAVRA_QEMU_NAME} PATHS /usr/bin REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVRA_QEMU})

# GCC 12 for Arm inlines Asio's coroutine-frame allocation (the frame's own operator new,
# calling ::operator new) and then reports the frame's own operator delete as a mismatch
# (GCC bug 109224), which -Werror turns into a failed build: a false alarm.
set(CMAKE_CXX_FLAGS_INIT "-Wno-mismatched-new-delete")
