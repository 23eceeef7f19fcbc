# Cross-compiling for 64-bit Windows 10/11: clang targeting mingw-w64, with
# Debian's mingw-w64 headers, C runtime and the posix-thread flavour of its
# libstdc++ and winpthreads (the win32-thread one has no std::thread, and its
# programs hang under Wine), linked by lld.
#
# clang rather than mingw's g++: clang loads a precompiled header lazily, so
# the libraries and tests get them (cmake/precompiled_headers.cmake),
# which with g++ cost as much as reading the headers; and lld links the static
# programs several times faster than GNU ld.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(corvanta_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${corvanta_mingw})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${corvanta_mingw})
set(CMAKE_SYSROOT /usr/${corvanta_mingw})
set(CMAKE_AR ${corvanta_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${corvanta_mingw}-ranlib CACHE FILEPATH "")
set(CMAKE_RC_COMPILER ${corvanta_mingw}-windres)
# The mingw g++ (posix) that the C++ library comes from; it also builds the
# compiled dependencies (cmake/windows_build.cmake).
set(CORVANTA_MINGW_CC ${corvanta_mingw}-gcc-posix)
set(CORVANTA_MINGW_CXX ${corvanta_mingw}-g++-posix)

# clang on its own would take the Linux C++ headers: those of the mingw g++
# instead, and its libraries for the link.
execute_process(COMMAND ${CORVANTA_MINGW_CC} -print-libgcc-file-name
  OUTPUT_VARIABLE corvanta_mingw_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE corvanta_mingw_result)
if(NOT corvanta_mingw_result EQUAL 0)
  message(FATAL_ERROR "${CORVANTA_MINGW_CC} not found (run scripts/deps.sh)")
endif()
cmake_path(GET corvanta_mingw_libgcc PARENT_PATH corvanta_mingw_gcc_dir)
set(corvanta_cxx_include ${corvanta_mingw_gcc_dir}/include/c++)

# Libraries and headers come from the mingw-w64 tree and the Windows build's
# own dependency folder (cmake/windows_build.cmake), never from the Linux
# /usr; programs (Python for the generated sources) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${corvanta_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level. Thread-local variables emulated as g++ does: the
# libstdc++ and winpthreads we link were built that way, and a variable of
# theirs used from an inline function of ours must be reached the same way.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -femulated-tls \
-stdlib++-isystem ${corvanta_cxx_include} \
-stdlib++-isystem ${corvanta_cxx_include}/${corvanta_mingw} \
-stdlib++-isystem ${corvanta_cxx_include}/backward")
# Every .exe linked statically, so that it runs with no DLL beside it;
# winpthreads for libstdc++'s threads and emulated thread-locals (lld finds a
# symbol in any library named, whatever the order).
set(corvanta_link "-fuse-ld=lld -L${corvanta_mingw_gcc_dir} -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${corvanta_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${corvanta_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${corvanta_link}")
