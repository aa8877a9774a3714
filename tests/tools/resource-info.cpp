// resource-info.exe EXE: what Windows itself reads of an executable's identity, as one JSON
// line. The version information through GetFileVersionInfoW and VerQueryValueW (the fixed
// versions, the translations and every standard string), and the icon through
// ExtractIconExW (count, large and small) and LoadImageW in 16, 24, 32, 48 and 256 pixels:
// each icon's size and the colour of its centre pixel when drawn. Exit 1 when the file has
// no version information (the rest is still printed).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "output.h"

namespace {

const wchar_t* const standard_keys[] = {L"CompanyName",      L"FileDescription", L"FileVersion",
                                        L"InternalName",     L"LegalCopyright",  L"LegalTrademarks",
                                        L"OriginalFilename", L"ProductName",     L"ProductVersion",
                                        L"Comments",         L"PrivateBuild",    L"SpecialBuild"};

std::string version_text(DWORD high, DWORD low) {
  char text[64];
  std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", high >> 16, high & 0xFFFF, low >> 16,
                low & 0xFFFF);
  return text;
}

// The icon's size and the colour of its centre, drawn over magenta into a 32-bit bitmap.
std::string describe_icon(HICON icon) {
  if (icon == nullptr) return "null";
  ICONINFO info = {};
  if (!GetIconInfo(icon, &info)) return "\"no icon info\"";
  BITMAP bitmap = {};
  int width = 0, height = 0;
  if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
    width = bitmap.bmWidth;
    height = bitmap.bmHeight;
  } else if (GetObjectW(info.hbmMask, sizeof bitmap, &bitmap)) {
    width = bitmap.bmWidth;
    height = bitmap.bmHeight / 2;  // a monochrome icon: AND and XOR masks stacked
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);

  BITMAPINFO format = {};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateDIBSection(dc, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  DWORD centre = 0;
  if (target != nullptr && width > 0 && height > 0) {
    HGDIOBJ old = SelectObject(dc, target);
    auto* pixels = static_cast<DWORD*>(bits);
    for (int i = 0; i < width * height; ++i) pixels[i] = 0x00FF00FF;
    DrawIconEx(dc, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
    GdiFlush();
    centre = pixels[(height / 2) * width + width / 2] & 0xFFFFFF;
    SelectObject(dc, old);
  }
  if (target) DeleteObject(target);
  DeleteDC(dc);
  char text[96];
  std::snprintf(text, sizeof text, "{\"size\": [%d, %d], \"centre\": \"%06lx\"}", width, height,
                centre);
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    tools::write_stderr("usage: resource-info.exe EXE\n");
    return 2;
  }
  const wchar_t* path = argv[1];
  std::string out = "{";
  int code = 0;

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::string block(size, '\0');
  if (size != 0 && GetFileVersionInfoW(path, 0, size, block.data())) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
        length >= sizeof *fixed) {
      out += "\"file_version\": \"" + version_text(fixed->dwFileVersionMS, fixed->dwFileVersionLS) +
             "\", ";
      out += "\"product_version\": \"" +
             version_text(fixed->dwProductVersionMS, fixed->dwProductVersionLS) + "\", ";
      char flags[96];
      std::snprintf(flags, sizeof flags, "\"file_os\": %lu, \"file_type\": %lu, ", fixed->dwFileOS,
                    fixed->dwFileType);
      out += flags;
    }
    DWORD* translations = nullptr;
    out += "\"translations\": [";
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                       reinterpret_cast<void**>(&translations), &length)) {
      for (UINT i = 0; i < length / 4; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%s\"%04lx%04lx\"", i ? ", " : "",
                      translations[i] & 0xFFFF, translations[i] >> 16);
        out += text;
      }
    }
    out += "], \"strings\": {";
    bool first = true;
    for (const wchar_t* key : standard_keys) {
      std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
      wchar_t* value = nullptr;
      if (VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) {
        out += (first ? "" : ", ") + tools::json_string(key) + ": " + tools::json_string(value);
        first = false;
      }
    }
    out += "}, ";
  } else {
    out += "\"version_error\": " + std::to_string(GetLastError()) + ", ";
    code = 1;
  }

  out += "\"icon_count\": " + std::to_string(ExtractIconExW(path, -1, nullptr, nullptr, 0)) + ", ";
  HICON large = nullptr, small = nullptr;
  ExtractIconExW(path, 0, &large, &small, 1);
  out += "\"extract_large\": " + describe_icon(large) + ", ";
  out += "\"extract_small\": " + describe_icon(small) + ", ";
  if (large) DestroyIcon(large);
  if (small) DestroyIcon(small);

  out += "\"load\": {";
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  const int sizes[] = {16, 24, 32, 48, 256};
  for (int i = 0; i < 5; ++i) {
    HICON icon = module ? static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                        sizes[i], sizes[i], 0))
                        : nullptr;
    out += (i ? ", \"" : "\"") + std::to_string(sizes[i]) + "\": " + describe_icon(icon);
    if (icon) DestroyIcon(icon);
  }
  if (module) FreeLibrary(module);
  out += "}}\n";
  tools::write_stdout(out);
  return code;
}
