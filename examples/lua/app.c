/* app.dll: the program DLL of a Lua application. It starts Lua 5.4 (lua54.dll, packed
   beside it) on main.lua in its own directory, the way the stand-alone interpreter runs a
   script, and turns the script's ending into the process exit code. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "onefile/run_code.h"

/* Lua opens scripts and modules with the C runtime's narrow fopen, which reads names in the
   ANSI code page, so paths handed to Lua are in that code page. A path it cannot represent
   would silently name another file: refuse it instead. (A UTF-8 code page represents every
   path, and the conversion then takes no flags.) */
static char* path_for_lua(const wchar_t* path) {
  BOOL utf8 = GetACP() == CP_UTF8;
  DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, flags, path, -1, NULL, 0, NULL, utf8 ? NULL : &lossy);
  char* text = size > 0 && !lossy ? malloc((size_t)size) : NULL;
  if (text != NULL) {
    WideCharToMultiByte(CP_ACP, flags, path, -1, text, size, NULL, NULL);
  }
  return text;
}

/* Arguments are text for the script: UTF-8, as Lua's utf8 library and string functions
   expect. */
static void push_utf8(lua_State* L, const wchar_t* text) {
  luaL_Buffer buffer;
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  if (size <= 1) {
    lua_pushliteral(L, "");
    return;
  }
  char* bytes = luaL_buffinitsize(L, &buffer, (size_t)size);
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL);
  luaL_pushresultsize(&buffer, (size_t)size - 1);
}

/* Modules come from the application alone: main.lua's directory and its lib/ tree. The
   defaults (the current directory, LUA_PATH) would let whatever lies around on the user's
   machine stand in for a packed module. */
static void set_module_paths(lua_State* L, const char* app_dir) {
  lua_getglobal(L, "package");
  lua_pushfstring(L, "%s\\?.lua;%s\\lib\\?.lua;%s\\lib\\?\\init.lua", app_dir, app_dir, app_dir);
  lua_setfield(L, -2, "path");
  lua_pushfstring(L, "%s\\?.dll;%s\\lib\\?.dll", app_dir, app_dir);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
}

/* arg as the stand-alone interpreter builds it: arg[0] the script, arg[1..] the user's
   arguments and arg[-1] the program that runs it, here the launcher's executable. */
static void set_arg_table(lua_State* L, int argc, wchar_t** argv, const char* script) {
  lua_createtable(L, argc, 2);
  push_utf8(L, argv[0]);
  lua_rawseti(L, -2, -1);
  lua_pushstring(L, script);
  lua_rawseti(L, -2, 0);
  for (int i = 1; i < argc; ++i) {
    push_utf8(L, argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setglobal(L, "arg");
}

static int add_traceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == NULL) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
      return 1;
    }
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

/* Runs the loaded chunk on top of the stack with the user's arguments as `...`. */
static int call_main_chunk(lua_State* L, int argc, wchar_t** argv) {
  luaL_checkstack(L, argc + 1, "too many arguments to the script");
  for (int i = 1; i < argc; ++i) {
    push_utf8(L, argv[i]);
  }
  int chunk = lua_gettop(L) - (argc - 1);
  lua_pushcfunction(L, add_traceback);
  lua_insert(L, chunk);
  int status = lua_pcall(L, argc - 1, 0, chunk);
  lua_remove(L, chunk);
  return status;
}

struct launch {
  int argc;
  wchar_t** argv;
  const char* app_dir;
};

/* Everything that can raise a Lua error (running out of memory included) runs in here,
   inside a protected call, as in the stand-alone interpreter. Returns the error message
   (nil when there is none) and the script's status. */
static int protected_main(lua_State* L) {
  const struct launch* launch = lua_touserdata(L, 1);
  luaL_openlibs(L);
  set_module_paths(L, launch->app_dir);
  const char* script = lua_pushfstring(L, "%s\\main.lua", launch->app_dir);
  set_arg_table(L, launch->argc, launch->argv, script);
  int status = luaL_loadfile(L, script);
  if (status == LUA_OK) {
    status = call_main_chunk(L, launch->argc, launch->argv);
  }
  if (status == LUA_OK) {
    lua_pushnil(L);
  }
  lua_pushinteger(L, status);
  return 2;
}

static char* app_directory(const wchar_t* dll_path) {
  wchar_t* dir = _wcsdup(dll_path);
  if (dir == NULL) {
    return NULL;
  }
  wchar_t* slash = wcsrchr(dir, L'\\');
  *(slash ? slash : dir) = L'\0';
  char* text = path_for_lua(dir);
  free(dir);
  return text;
}

/* The process exit code: 0 when main.lua returns, 1 when it raises an error (with the
   traceback on stderr). os.exit(n) ends the process from inside the script with n. */
int WINAPI run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  char* app_dir = app_directory(dll_path);
  if (app_dir == NULL) {
    fputs("lua: the application directory cannot be named in the ANSI code page\n", stderr);
    return 1;
  }
  lua_State* L = luaL_newstate();
  if (L == NULL) {
    free(app_dir);
    fputs("lua: not enough memory to start\n", stderr);
    return 1;
  }
  struct launch launch = {argc, argv, app_dir};
  lua_pushcfunction(L, protected_main);
  lua_pushlightuserdata(L, &launch);
  int status = lua_pcall(L, 1, 2, 0);
  int message_index = -1;
  if (status == LUA_OK) {
    status = (int)lua_tointeger(L, -1);
    message_index = -2;
  }
  const char* message = lua_tostring(L, message_index);
  /* The script's error with its traceback, or the interpreter's own: no main.lua, a
     syntax error, no memory. */
  if (status != LUA_OK) {
    fprintf(stderr, "lua: %s\n", message ? message : "(error without a message)");
  }
  lua_close(L);
  free(app_dir);
  fflush(stdout);
  fflush(stderr);
  return status == LUA_OK ? 0 : 1;
}
