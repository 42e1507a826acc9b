# Cross build for 64-bit Windows with clang and lld, on the runtime and the
# C++ library of the mingw-w64 POSIX-threads GCC (the same libstdc++ and
# winpthreads, so objects built by either compiler link together). Debug
# information is CodeView, which lld writes into a PDB beside each
# executable, for the debuggers and crash dump tools of Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_target x86_64-w64-mingw32)
set(mingw_sysroot /usr/${mingw_target})
set(mingw_gcc_dir /usr/lib/gcc/${mingw_target}/12-posix)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${mingw_target})
set(CMAKE_CXX_COMPILER_TARGET ${mingw_target})
set(CMAKE_RC_COMPILER ${mingw_target}-windres)
set(CMAKE_MC_COMPILER ${mingw_target}-windmc)
# The objcopy that keeps lld's debug directory when it drops DWARF.
set(CMAKE_OBJCOPY llvm-objcopy-16 CACHE FILEPATH "objcopy for the target")
# Thread-local variables as GCC makes them for this target (emulated): the
# C++ library's own (std::call_once's) are reached that way.
set(common_flags "--sysroot=${mingw_sysroot} -gcodeview -femulated-tls")
set(CMAKE_C_FLAGS_INIT "${common_flags}")
set(CMAKE_CXX_FLAGS_INIT
    "${common_flags} -nostdinc++ -isystem ${mingw_gcc_dir}/include/c++ -isystem ${mingw_gcc_dir}/include/c++/${mingw_target}")
# lld resolves archive members in any order, so the threads library the
# GCC driver would add by itself can come first.
set(linker_flags "--ld-path=/usr/bin/ld.lld-16 -L${mingw_gcc_dir} -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${linker_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${linker_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${linker_flags}")
set(CMAKE_FIND_ROOT_PATH ${mingw_sysroot} ${VELTRIN_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
