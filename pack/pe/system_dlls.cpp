#include "pack/pe/system_dlls.h"

#include <algorithm>
#include <string>

namespace pack {
namespace {

// The one list of system DLLs, sorted. Taken from the Win32 API reference, whose page for
// every function names its DLL and its "Minimum supported client": each DLL here serves
// functions available from Windows 7 on. It includes the loader's KnownDLLs (the registry
// key HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs) that later
// versions kept.
// DLLs that came later (ucrtbase, shcore, xinput1_4, ...) or that an application's
// installer brings (the Visual C++ runtimes, d3dx9_*) are deliberately absent: an
// application that imports them must ship them.
constexpr std::string_view system_dlls[] = {
    "advapi32.dll", "avrt.dll",        "bcrypt.dll",   "cfgmgr32.dll",   "clbcatq.dll",
    "comctl32.dll", "comdlg32.dll",    "credui.dll",   "crypt32.dll",    "cryptbase.dll",
    "cryptui.dll",  "d2d1.dll",        "d3d10.dll",    "d3d10_1.dll",    "d3d11.dll",
    "d3d9.dll",     "dbghelp.dll",     "ddraw.dll",    "difxapi.dll",    "dinput8.dll",
    "dnsapi.dll",   "dsound.dll",      "dwmapi.dll",   "dwrite.dll",     "dxgi.dll",
    "gdi32.dll",    "gdiplus.dll",     "glu32.dll",    "hid.dll",        "imagehlp.dll",
    "imm32.dll",    "iphlpapi.dll",    "kernel32.dll", "kernelbase.dll", "lz32.dll",
    "mpr.dll",      "msacm32.dll",     "msctf.dll",    "msimg32.dll",    "msvcrt.dll",
    "mswsock.dll",  "ncrypt.dll",      "netapi32.dll", "normaliz.dll",   "nsi.dll",
    "ntdll.dll",    "odbc32.dll",      "ole32.dll",    "oleacc.dll",     "oleaut32.dll",
    "opengl32.dll", "powrprof.dll",    "propsys.dll",  "psapi.dll",      "rpcrt4.dll",
    "rstrtmgr.dll", "sechost.dll",     "secur32.dll",  "setupapi.dll",   "shell32.dll",
    "shlwapi.dll",  "urlmon.dll",      "user32.dll",   "userenv.dll",    "usp10.dll",
    "uxtheme.dll",  "version.dll",     "winhttp.dll",  "wininet.dll",    "winmm.dll",
    "winspool.drv", "wintrust.dll",    "wldap32.dll",  "ws2_32.dll",     "wsock32.dll",
    "wtsapi32.dll", "xinput9_1_0.dll",
};

static_assert(std::is_sorted(std::begin(system_dlls), std::end(system_dlls)));

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

}  // namespace

bool is_system_dll(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-")) return true;
  return std::binary_search(std::begin(system_dlls), std::end(system_dlls), lower);
}

bool is_compiler_runtime_dll(std::string_view name) {
  // mingw-w64's GCC runtimes: the C++ library, libgcc for x86 (DWARF-2 unwinding) and for
  // x86-64 (SEH unwinding), and the POSIX threads layer both of them link to.
  constexpr std::string_view runtimes[] = {"libgcc_s_dw2-1.dll", "libgcc_s_seh-1.dll",
                                           "libstdc++-6.dll", "libwinpthread-1.dll"};
  return std::binary_search(std::begin(runtimes), std::end(runtimes), ascii_lower(name));
}

}  // namespace pack
