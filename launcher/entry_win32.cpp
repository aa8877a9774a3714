// The process entry point. The C runtime has parsed the wide command line into __argc and
// __wargv before it calls here; none of the four parameters is used.
#include <windows.h>

#include "launcher/main_flow.h"

// Arguments reach the program as typed: the runtime must not expand wildcards in them.
extern "C" {
int _dowildcard = 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return launcher::launcher_main(); }
