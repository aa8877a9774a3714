/* greeting.dll: a helper that the packaged program loads from its own directory. */
#include <stdio.h>

#include "greeting.h"

__declspec(dllexport) int make_greeting(const wchar_t* name, wchar_t* out, int capacity) {
  int written = _snwprintf(out, (size_t)capacity, L"Hello, %ls, from greeting.dll!", name);
  if (written < 0 || written >= capacity) {
    return -1;
  }
  return written;
}
