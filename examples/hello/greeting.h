/* The helper DLL's interface: the program DLL loads greeting.dll at run time and looks
   this function up by name, so the signature here is the whole contract. */
#ifndef GREETING_H
#define GREETING_H

#include <wchar.h>

/* Writes a greeting for `name` into `out` (capacity counts the terminator); returns the
   number of code units written, or -1 when it does not fit. */
typedef int (*make_greeting_fn)(const wchar_t* name, wchar_t* out, int capacity);

#endif
