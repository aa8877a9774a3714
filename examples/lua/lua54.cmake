# Lua 5.4 as lua54.dll for the Windows target, compiled from Debian's Lua source package,
# which scripts/setup unpacks into third_party/lua. The core and the standard libraries,
# built the way Lua's own mingw target builds them.
# Built on its own, the example needs LUA_SOURCE_DIR: the src/ directory of Lua 5.4's
# sources (`apt-get source lua5.4`).
set(LUA_SOURCE_DIR "${CMAKE_SOURCE_DIR}/third_party/lua/src" CACHE PATH "Lua's src/ directory")
if(NOT EXISTS "${LUA_SOURCE_DIR}/lua.h")
  message(FATAL_ERROR "Lua's source is missing at ${LUA_SOURCE_DIR}: run scripts/setup, or "
                      "set LUA_SOURCE_DIR to the src/ directory of Lua 5.4's sources")
endif()

set(LUA_CORE_SOURCES lapi lcode lctype ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
  lparser lstate lstring ltable ltm lundump lvm lzio)
set(LUA_LIBRARY_SOURCES lauxlib lbaselib lcorolib ldblib liolib lmathlib loadlib loslib
  lstrlib ltablib lutf8lib linit)
list(TRANSFORM LUA_CORE_SOURCES PREPEND ${LUA_SOURCE_DIR}/)
list(TRANSFORM LUA_CORE_SOURCES APPEND .c)
list(TRANSFORM LUA_LIBRARY_SOURCES PREPEND ${LUA_SOURCE_DIR}/)
list(TRANSFORM LUA_LIBRARY_SOURCES APPEND .c)

add_library(lua54 SHARED ${LUA_CORE_SOURCES} ${LUA_LIBRARY_SOURCES})
set_target_properties(lua54 PROPERTIES PREFIX "" C_STANDARD 99 C_EXTENSIONS ON)
target_include_directories(lua54 SYSTEM PUBLIC ${LUA_SOURCE_DIR})
# LUA_BUILD_AS_DLL exports the API from the DLL (each source defines LUA_CORE or LUA_LIB)
# and makes it an import for whoever links lua54. On _WIN32, luaconf.h itself selects the
# Windows variant: DLL loading for C modules and C89 functions of msvcrt.
target_compile_definitions(lua54 PUBLIC LUA_BUILD_AS_DLL PRIVATE LUA_COMPAT_5_3)
target_compile_options(lua54 PRIVATE -O2)
