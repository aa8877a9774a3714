// Writing to the standard handles, unbuffered, and UTF-16 text as JSON strings.
//
// Everything goes out through WriteFile on the handle itself, so lines from several
// processes sharing one pipe arrive in the order they were written.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace tools {

inline void write_handle(DWORD which, const std::string& bytes) {
  HANDLE handle = GetStdHandle(which);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

inline void write_stdout(const std::string& bytes) { write_handle(STD_OUTPUT_HANDLE, bytes); }
inline void write_stderr(const std::string& bytes) { write_handle(STD_ERROR_HANDLE, bytes); }

// Every UTF-16 unit outside printable ASCII becomes \uXXXX, lone surrogates included, so the
// output is plain ASCII and shows exactly the units the program was given.
inline std::string json_string(const wchar_t* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const wchar_t* p = text; *p != 0; ++p) {
    unsigned unit = static_cast<unsigned>(*p) & 0xFFFF;
    if (unit == '"' || unit == '\\') {
      out += '\\';
      out += static_cast<char>(unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unit);
      out += escape;
    }
  }
  out += '"';
  return out;
}

inline std::string json_string(const std::wstring& text) { return json_string(text.c_str()); }

// Text for a human reader (messages, echoed text): UTF-16 to UTF-8.
inline std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

}  // namespace tools
