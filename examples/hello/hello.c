/* hello.dll: the smallest useful program DLL. It shows what a packaged program sees: its
   arguments, the launcher's environment variables, a helper DLL and a data file that
   travelled with it in the executable. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "greeting.h"
#include "onefile/run_code.h"

/* Printed as UTF-8 whatever the console code page, so that output read from a pipe or a
   file is the same text on every machine. */
static void print_utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* bytes = size > 0 ? malloc((size_t)size) : NULL;
  if (bytes != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL) > 0) {
    fwrite(bytes, 1, (size_t)size - 1, stdout);
  }
  free(bytes);
}

static void print_line(const char* label, const wchar_t* value) {
  fputs(label, stdout);
  print_utf8(value);
  fputc('\n', stdout);
}

/* The launcher's own variables, then the two that onefile/run_code.h names for programs. */
static const wchar_t* const protocol_variables[] = {
    L"VORLEX_ONEFILE_PARENT", L"VORLEX_ONEFILE_START",    L"VORLEX_ONEFILE_TIME_US",
    L"VORLEX_ONEFILE_RANDOM", ONEFILE_DIRECTORY_VARIABLE, ONEFILE_ORIGINAL_ARGV0_VARIABLE,
};

static void print_protocol_variables(void) {
  for (size_t i = 0; i < sizeof protocol_variables / sizeof protocol_variables[0]; ++i) {
    wchar_t value[32768];
    print_utf8(protocol_variables[i]);
    fputc('=', stdout);
    if (GetEnvironmentVariableW(protocol_variables[i], value, 32768) > 0) {
      print_utf8(value);
    } else {
      fputs("(unset)", stdout);
    }
    fputc('\n', stdout);
  }
}

/* The launcher limits every load by name to the unpack directory, which it has added to
   the DLL search directories, and System32. So a plain LoadLibraryW finds the helper that
   was packed beside this DLL, and never a DLL of the same name beside the executable (a
   Downloads folder), in the current directory or on PATH. Flags that name the
   application's directory (LOAD_LIBRARY_SEARCH_APPLICATION_DIR, or
   LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, which includes it) would bring the executable's
   directory back. */
static int print_greeting(void) {
  HMODULE helper = LoadLibraryW(L"greeting.dll");
  if (helper == NULL) {
    fprintf(stderr, "hello: cannot load greeting.dll (error %lu)\n", GetLastError());
    return 0;
  }
  make_greeting_fn make_greeting = (make_greeting_fn)(void*)GetProcAddress(helper, "make_greeting");
  wchar_t greeting[256];
  if (make_greeting == NULL || make_greeting(L"packaged world", greeting, 256) < 0) {
    fputs("hello: greeting.dll has no usable make_greeting\n", stderr);
    return 0;
  }
  print_line("", greeting);
  return 1;
}

/* message.txt lies beside this DLL; its directory is the one dll_path names. */
static int print_message(const wchar_t* dll_path) {
  static const wchar_t file_name[] = L"message.txt";
  wchar_t path[4096];
  const wchar_t* slash = wcsrchr(dll_path, L'\\');
  size_t directory_length = slash ? (size_t)(slash - dll_path) + 1 : 0;
  if (directory_length + sizeof file_name / sizeof file_name[0] > sizeof path / sizeof path[0]) {
    fputs("hello: the program DLL path is too long\n", stderr);
    return 0;
  }
  wmemcpy(path, dll_path, directory_length);
  wcscpy(path + directory_length, file_name);

  FILE* file = _wfopen(path, L"rb");
  if (file == NULL) {
    fputs("hello: cannot open message.txt\n", stderr);
    return 0;
  }
  char text[4096];
  size_t read = fread(text, 1, sizeof text, file);
  fclose(file);
  fputs("message.txt: ", stdout);
  fwrite(text, 1, read, stdout);
  if (read == 0 || text[read - 1] != '\n') {
    fputc('\n', stdout);
  }
  return 1;
}

/* The exit code is the number of arguments, or N when they contain "--exit N". */
static int exit_code_for(int argc, wchar_t** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (wcscmp(argv[i], L"--exit") == 0) {
      return (int)wcstol(argv[i + 1], NULL, 10);
    }
  }
  return argc - 1;
}

int WINAPI run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  int complete = print_greeting();
  complete &= print_message(dll_path);
  print_line("program DLL: ", dll_path);
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) {
    printf("argv[%d]=", i);
    print_utf8(argv[i]);
    fputc('\n', stdout);
  }
  print_protocol_variables();
  fflush(stdout);
  /* A missing helper or data file is a broken package: say so with a code of its own. */
  return complete ? exit_code_for(argc, argv) : 100;
}
