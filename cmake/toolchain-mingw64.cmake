# Cross build for 64-bit Windows with MinGW-w64 from Debian (posix thread model, so std::thread
# works). PELLORA_WIN_PREFIX is the folder scripts/build-windows fills with the static
# libraries Debian ships no Windows build of, and with the header-only libraries' headers:
# /usr/include never goes on the cross include path.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT PELLORA_WIN_PREFIX)
  set(PELLORA_WIN_PREFIX "$ENV{PELLORA_WIN_PREFIX}")
endif()
set(PELLORA_WIN_PREFIX "${PELLORA_WIN_PREFIX}" CACHE PATH "Windows libraries for the cross build")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${PELLORA_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One file that needs only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
