// exit-code.exe N: ends at once with exit code N (decimal or 0x hex, all 32 bits), to check
// that the full code reaches the test through launch.exe.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 1;
  ExitProcess(static_cast<UINT>(std::wcstoul(argv[1], nullptr, 0)));
}
