# Cross-compiling for 64-bit Windows with Debian's mingw-w64; tests run the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static: Wine has no libstdc++ or libgcc DLLs, and users' machines have neither.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Installed with the CMake package (<prefix>/share/cmake/onefile/), this file names that
# package, so that find_package(onefile) finds it from any prefix, whatever find-root-path
# modes a project sets.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/onefile-config.cmake")
  set(onefile_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "The onefile CMake package")
endif()
