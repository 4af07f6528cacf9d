# Cross-compiling the Windows program with Debian's mingw-w64 (GCC 12, POSIX threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
# The runtime dependencies built for Windows (scripts/windows-deps.sh) and the target's own libraries;
# never the host's.
set(VEXO_WINDOWS_DEPS "$ENV{VEXO_WINDOWS_DEPS}" CACHE PATH "Folder of the Windows dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${VEXO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One executable that needs no DLLs of the compiler's beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
