# Boost.Asio's headers, compiled once per build into one precompiled header that every
# library and program reuses: Asio is header-only, and without this every file that uses it
# spends most of its compile time on Asio's headers again.
#
# Reusing a precompiled header needs the flags it was compiled with. The project sets its
# flags for the whole tree (warnings, sanitizers, the toolchain file's), so every target
# here has them; should one ever differ, GCC's -Winvalid-pch (which CMake passes along with
# the header) stops a -Werror build instead of compiling Asio again in silence.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it, each file with its own includes.

# The tests compile with flags of their own (tests/CMakeLists.txt), so they get a header of
# their own: kavra_asio_pch(<name>) makes one with the flags of the folder it is called in.

# GCC before 13 leaves the headers' `#pragma GCC diagnostic` out of a precompiled header
# (GCC bug 64117). libstdc++'s char_traits.h silences three warnings that way, false alarms
# about string copies once inlined into the caller (GCC bug 105329), and with the pragma
# lost they stop a -Werror build; such a build gets them silenced for all of its code.
set(kavra_asio_pch_options "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(kavra_asio_pch_options -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

# A target needs a source of its own; the header's compile is all this one is for.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/asio_pch.cpp CONTENT "")
function(kavra_asio_pch name)
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/asio_pch.cpp)
  target_link_libraries(${name} PRIVATE Threads::Threads)
  target_precompile_headers(${name} PRIVATE
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/buffer.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/error.hpp>
    <boost/asio/executor_work_guard.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/ip/address.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp>
    <boost/asio/ip/v6_only.hpp>
    <boost/asio/posix/stream_descriptor.hpp>
    <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/asio/write.hpp>
    <boost/system/error_code.hpp>
    <boost/system/system_error.hpp>)
  target_compile_options(${name} PRIVATE ${kavra_asio_pch_options})
endfunction()

# Every library and program defined in folder `dir` and below it reuses the header `pch`.
function(kavra_reuse_asio_pch dir pch)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM ${pch})
      target_compile_options(${target} PRIVATE ${kavra_asio_pch_options})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    kavra_reuse_asio_pch(${folder} ${pch})
  endforeach()
endfunction()
