// tree.exe: the Windows-side floors of the benchmark, each timed inside the process with
// QueryPerformanceCounter so that the figure leaves out Wine's start-up.
//
//   tree.exe write STREAM DIR     writes the files of an uncompressed archive stream below
//                                 DIR with the launcher's own CreateFileW/WriteFile calls
//   tree.exe delete-shell DIR     removes DIR with SHFileOperationW, as the launcher's cleanup
//                                 did before its own walk
//   tree.exe delete-plain DIR     removes DIR with FindFirstFileW/DeleteFileW/RemoveDirectoryW
//   tree.exe delete-walk DIR      removes DIR with one attempt of the launcher's own cleanup
//                                 walk (launcher::remove_tree, linked from its sources)
//   tree.exe decode FRAME         decompresses a Zstandard frame with the launcher's own zstd
//                                 build into a 131,072-byte buffer, as its reader does
//   tree.exe list DIR             lists every directory below DIR (FindFirstFileExW), as a
//                                 warm start of the cache checks its copy
//   tree.exe hash DIR             lists DIR and reads and hashes every file (XXH64, the cache
//                                 index's content hash), as --cache-verify does
//
// Prints "seconds=S" (and counts) on standard output; exit code 0, or 1 with a message.
#include <windows.h>
#include <shellapi.h>
#include <zstd.h>

#include "format/content_hash.h"
#include "launcher/remove_tree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::wstring& path) {
  std::fprintf(stderr, "tree: %s %ls (error %lu)\n", what, path.c_str(), GetLastError());
  std::exit(1);
}

class Stopwatch {
 public:
  Stopwatch() { QueryPerformanceCounter(&start_); }
  double seconds() const {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart - start_.QuadPart) / double(frequency.QuadPart);
  }

 private:
  LARGE_INTEGER start_;
};

std::vector<uint8_t> read_file(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open", path);
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  std::vector<uint8_t> bytes(size_t(size.QuadPart));
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    DWORD want = DWORD(std::min<size_t>(bytes.size() - done, 1 << 24));
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) {
      fail("cannot read", path);
    }
    done += got;
  }
  CloseHandle(file);
  return bytes;
}

struct Counts {
  size_t files = 0;
  size_t directories = 0;
};

// One CreateDirectoryW per directory, top down, each remembered: the least the launcher's
// directory cache can do.
void make_directories_for(const std::wstring& path, size_t root_length,
                          std::set<std::wstring>& made, Counts& counts) {
  for (size_t cut = path.find(L'\\', root_length + 1); cut != std::wstring::npos;
       cut = path.find(L'\\', cut + 1)) {
    std::wstring directory = path.substr(0, cut);
    if (!made.insert(directory).second) continue;
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      fail("cannot create", directory);
    }
    ++counts.directories;
  }
}

int write_tree(const std::wstring& stream_path, const std::wstring& root) {
  std::vector<uint8_t> stream = read_file(stream_path);
  std::set<std::wstring> made;
  Counts counts;
  static uint8_t copy_buffer[32768];  // the launcher's chunk size, and a copy as it makes one

  Stopwatch watch;
  // The root and the directories above it, as the launcher's first entry creates them.
  size_t drive_end = root.find(L'\\');
  make_directories_for(root + L"\\", drive_end, made, counts);
  size_t at = 0;
  for (;;) {
    std::wstring name;
    for (;;) {
      char16_t unit = char16_t(stream[at] | stream[at + 1] << 8);
      at += 2;
      if (unit == 0) break;
      name += wchar_t(unit);
    }
    if (name.empty()) break;
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= uint64_t(stream[at + i]) << (8 * i);
    at += 8;
    std::wstring path = root + L"\\" + name;
    make_directories_for(path, root.size(), made, counts);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open", path);
    while (size > 0) {
      DWORD chunk = size > sizeof copy_buffer ? DWORD(sizeof copy_buffer) : DWORD(size);
      std::memcpy(copy_buffer, stream.data() + at, chunk);
      DWORD written = 0;
      if (!WriteFile(file, copy_buffer, chunk, &written, nullptr)) fail("cannot write", path);
      at += chunk;
      size -= chunk;
    }
    CloseHandle(file);
    ++counts.files;
  }
  std::printf("seconds=%.6f\nfiles=%zu\ndirectories=%zu\n", watch.seconds(), counts.files,
              counts.directories);
  return 0;
}

int delete_shell(const std::wstring& root) {
  std::vector<wchar_t> from(root.begin(), root.end());
  from.push_back(0);
  from.push_back(0);  // the list of paths ends with an empty one
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.data();
  operation.pTo = L"";
  operation.fFlags = FOF_NOERRORUI | FOF_NOCONFIRMATION | FOF_SILENT;
  operation.lpszProgressTitle = L"";
  Stopwatch watch;
  int result = SHFileOperationW(&operation);
  double seconds = watch.seconds();
  if (result != 0) {
    std::fprintf(stderr, "tree: SHFileOperationW gave %d\n", result);
    return 1;
  }
  std::printf("seconds=%.6f\n", seconds);
  return 0;
}

void remove_recursively(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = directory + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_recursively(path);
      } else if (!DeleteFileW(path.c_str())) {
        fail("cannot delete", path);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (!RemoveDirectoryW(directory.c_str())) fail("cannot remove", directory);
}

int delete_plain(const std::wstring& root) {
  Stopwatch watch;
  remove_recursively(root);
  std::printf("seconds=%.6f\n", watch.seconds());
  return 0;
}

int delete_walk(const std::wstring& root) {
  Stopwatch watch;
  bool removed = launcher::remove_tree(reinterpret_cast<const char16_t*>(root.c_str()));
  double seconds = watch.seconds();
  if (!removed) {
    std::fprintf(stderr, "tree: the cleanup walk left %ls\n", root.c_str());
    return 1;
  }
  std::printf("seconds=%.6f\n", seconds);
  return 0;
}

int decode(const std::wstring& frame_path) {
  std::vector<uint8_t> frame = read_file(frame_path);
  static uint8_t output[131072];
  Stopwatch watch;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in = {frame.data(), frame.size(), 0};
  uint64_t total = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer out = {output, sizeof output, 0};
    size_t result = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(result)) {
      std::fprintf(stderr, "tree: %s\n", ZSTD_getErrorName(result));
      return 1;
    }
    total += out.pos;
  }
  ZSTD_freeDCtx(context);
  std::printf("seconds=%.6f\nbytes=%llu\n", watch.seconds(), (unsigned long long)total);
  return 0;
}

// Every entry below the directory; with hash, every file's content read in 64 KiB pieces
// and hashed. Counts the entries.
uint64_t walk(const std::wstring& directory, bool hash, uint64_t& hashes) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) fail("cannot list", directory);
  static uint8_t buffer[65536];
  uint64_t entries = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    ++entries;
    const std::wstring path = directory + L"\\" + name;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entries += walk(path, hash, hashes);
    } else if (hash) {
      HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
      if (file == INVALID_HANDLE_VALUE) fail("cannot open", path);
      payload::ContentHash state;
      payload::content_hash_begin(state);
      DWORD got = 0;
      while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        payload::content_hash_add(state, buffer, got);
      }
      CloseHandle(file);
      hashes ^= payload::content_hash_end(state);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

int list_or_hash(const std::wstring& root, bool hash) {
  Stopwatch watch;
  uint64_t hashes = 0;
  uint64_t entries = walk(root, hash, hashes);
  std::printf("seconds=%.6f\nentries=%llu\nhashes=%llx\n", watch.seconds(),
              (unsigned long long)entries, (unsigned long long)hashes);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"write" && argc == 4) return write_tree(argv[2], argv[3]);
  if (mode == L"delete-shell" && argc == 3) return delete_shell(argv[2]);
  if (mode == L"delete-plain" && argc == 3) return delete_plain(argv[2]);
  if (mode == L"delete-walk" && argc == 3) return delete_walk(argv[2]);
  if (mode == L"decode" && argc == 3) return decode(argv[2]);
  if (mode == L"list" && argc == 3) return list_or_hash(argv[2], false);
  if (mode == L"hash" && argc == 3) return list_or_hash(argv[2], true);
  std::fputs(
      "usage: tree.exe write STREAM DIR | delete-shell DIR | delete-plain DIR | delete-walk DIR"
      " | decode FRAME | list DIR | hash DIR\n",
      stderr);
  return 1;
}
