// The fake's model of a Windows process, for its wrappers in fake_system.cpp: the handle
// table, the file-system helpers, and `Call`, the one guard every wrapper starts with.
// Tests use fake_system.h; only the fake includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fake/fake_system.h"

namespace fake {

// Handles are small numbers; the table says what each one stands for.
enum class HandleKind {
  file_for_query,
  file_for_writing,
  process,
  thread,
  std_stream,
  job,
  event,
  mutex,
  search
};
struct HandleEntry {
  HandleKind kind;
  std::u16string path;  // files, as resolved
  uint32_t process_id;  // processes
  bool closed = false;
  bool delete_on_close = false;          // files: a delete disposition was set
  std::vector<sys::FindData> listing{};  // searches: every entry, the first one delivered
  size_t next = 0;
  size_t read_position = 0;  // files: where the next ReadFile starts
  uint32_t access = 0;       // files: what was asked for, generic rights mapped
  uint32_t share = 0;        // files: the share mode
};
sys::Handle new_handle(HandleEntry entry);
// The open handle's entry, or null for an unknown or closed handle.
HandleEntry* lookup(sys::Handle handle);

// A text argument as the log shows it: a null pointer reads "(null)".
std::u16string text(const char16_t* value);

// The Win32 convention: the length without terminator when it fits, else the size needed.
uint32_t copy_out(const std::u16string& value, char16_t* buffer, uint32_t size);

// The environment variable of that name, compared without regard to ASCII case.
std::map<std::u16string, std::u16string>::iterator find_variable(const std::u16string& name);

std::u16string parent_of(const std::u16string& path);
bool directory_exists(const std::u16string& path);
// True when path is root or lies below it.
bool under(const std::u16string& path, const std::u16string& root);
// GetFullPathNameW's result: against the current directory, "." and ".." resolved.
std::u16string absolute_path(const std::u16string& path);

// A path as the tables hold it: \\?\C:\x is C:\x, \\?\UNC\server\x is \\server\x.
std::u16string plain_form(const std::u16string& path);
// Every link on the way replaced by its target; the last component too unless keep_last.
std::u16string resolve_links(std::u16string path, bool keep_last);
// A file, a directory, a drive or a link of that exact path.
bool exists(const std::u16string& path);
// What GetFileAttributesW gives for that exact path (a link's own attributes).
uint32_t attributes_of(const std::u16string& path);
// A directory that still holds a file, a directory or a link.
bool holds_anything(const std::u16string& directory);
// Whether a name matches a FindFirstFileExW pattern's last component: '*' any run of
// characters, '?' any one, letters without regard to ASCII case.
bool matches_pattern(const std::u16string& pattern, const std::u16string& name);
sys::FindData found_entry(const std::u16string& name, uint32_t attributes);
// What GetFileInformationByHandle tells of the file at path (see World::file_identities).
sys::FileIdentity identity_of(const std::u16string& path);
// The security descriptor GetKernelObjectSecurity gives for a path (see World::descriptors).
std::vector<uint8_t> descriptor_of(const std::u16string& path);
// What a file or directory made now at path is stored with, as Windows documents it ("Owner
// of a New Object", "DACL for a New Object"): the owner of the descriptor it was created
// with, else the token's default owner (never its directory's); the DACL of that descriptor
// (with the directory's inheritable entries unless it is protected), else the entries its
// directory passes on, else the token's default DACL.
std::vector<uint8_t> descriptor_for_new(const std::u16string& path, bool directory,
                                        const uint8_t* given, size_t length);

// The access an open asks for with generic rights mapped to the file rights they stand for.
uint32_t file_access_of(uint32_t access);
// Whether an open of path with this access and share mode passes the sharing check against
// every open of the file that is held, as NTFS checks it (MS-FSA 2.1.5.1.2.2): this
// process's open handles, the opens other processes hold (World::opened_elsewhere) and the
// files they keep locked (World::locked_files). Only opens that hold read or write data,
// append, execute or DELETE access take part, on either side; generic rights on either side
// count as the file rights they map to.
bool sharing_allows(const std::u16string& path, uint32_t access, uint32_t share);

// The one guard of every wrapper, as SQLite's test_syscall runs one test in each: it logs
// "Function arguments", decides whether an injected failure hits this call (setting the
// error code), and hands the same line to after_call when the wrapper returns, on every path.
// The function must be one of the seam's names (fail() accepts no other).
class Call {
 public:
  explicit Call(const char* function, const std::string& arguments = "");
  ~Call() noexcept(false);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // True when an injected failure hits this call: the wrapper then fails as the system would.
  bool fails() const { return fails_; }
  // Fires after_call now, for a wrapper that ends the process rather than returning.
  void finish();

 private:
  std::string line_;
  bool fails_ = false;
  bool finished_ = false;
  int exceptions_at_start_;
};

}  // namespace fake
