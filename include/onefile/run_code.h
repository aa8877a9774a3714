/* The entry point of a program DLL, as the onefile launcher calls it.

   A packed executable unpacks its files into a fresh directory, loads the program DLL from
   there and calls its run_code:

   - argv[0] is the executable's full path, argv[1..argc-1] the user's arguments (UTF-16);
   - dll_path is the program DLL's full path in the unpack directory: that directory holds
     the other packed files, and the DLLs the program DLL links to are found there;
   - a DLL loaded later by plain name, LoadLibraryW(L"plugin.dll"), is found in that
     directory or in System32, never beside the executable or in the current directory;
     LOAD_LIBRARY_SEARCH_APPLICATION_DIR and LOAD_LIBRARY_SEARCH_DEFAULT_DIRS would search
     the executable's directory again;
   - the result is the process exit code;
   - the environment names the directory the executable lies in and the program name as
     the user typed it (the two variables below).

   The unpack directory is deleted once run_code has returned and the process has ended.
   The export must carry the plain name "run_code". A 32-bit (x86) DLL gives a 32-bit
   executable: link it with -Wl,--kill-at (which drops the stdcall decoration run_code@12)
   or name run_code in a .def file. An x86-64 DLL gives a 64-bit executable: there
   __stdcall is accepted and ignored (x86-64 has one calling convention) and the export is
   undecorated as it is, so no flag is needed. */
#ifndef ONEFILE_RUN_CODE_H
#define ONEFILE_RUN_CODE_H

#include <wchar.h>

/* Environment variables the launcher sets for the program, for GetEnvironmentVariableW. */
#define ONEFILE_DIRECTORY_VARIABLE L"VORLEX_ONEFILE_DIRECTORY"
#define ONEFILE_ORIGINAL_ARGV0_VARIABLE L"VORLEX_ORIGINAL_ARGV0"

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllexport) int __stdcall run_code(int argc, wchar_t** argv, const wchar_t* dll_path);

#ifdef __cplusplus
}
#endif

#endif
