// launch.exe: starts one program the way an end-to-end test needs it, from inside Wine.
//
//   launch.exe [--temp DIR] [--cwd DIR] [--env NAME=VALUE]... [--unset NAME]...
//              [--no-wait] [--print-pid] [--print-code] [--no-std-handles]
//              [--raw-command-line TEXT] [--raw-command-line-file FILE] -- PROGRAM [ARGS...]
//
// Wine takes the temporary directory from the Windows environment, not from the Linux one,
// so TEMP and TMP are set here, where the started program inherits them. The program gets
// this process's standard handles and, unless --raw-command-line gives the command line
// verbatim, a command line quoted so that its C runtime splits it back into ARGS exactly.
// --raw-command-line-file takes that text from a UTF-8 file instead: a line near the
// system's limit of 32,767 units would not fit into launch.exe's own command line.
// It is started with no application name, as a shell would: a relative PROGRAM is looked up
// after --cwd has been entered (the system tries launch.exe's own directory first, then the
// current one), and the program sees the name as typed as its argv[0].
//
// The exit code is the program's, all 32 bits of it; since a Linux shell sees only the low
// byte, --print-code also writes "launch: exit code N" (unsigned decimal) as the last line on
// standard error. --print-pid writes "launch: pid N" (the started program's Windows process
// id) as the first line on standard error, before the program runs. --no-wait returns 0 once
// the program has started. --no-std-handles starts it with no standard handles at all, as
// the desktop starts a GUI program; launch.exe keeps its own. A failure of launch itself writes
// "launch: error ..." and ends with exit code 125, without the exit code line.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "output.h"

namespace {

constexpr int launch_failed = 125;

struct EnvChange {
  std::wstring name;
  std::wstring value;
  bool unset;
};

struct Options {
  std::wstring temp;
  std::wstring cwd;
  std::vector<EnvChange> env;
  bool no_wait = false;
  bool print_pid = false;
  bool print_code = false;
  bool no_std_handles = false;
  bool raw = false;
  std::wstring raw_command_line;
  std::vector<std::wstring> program_and_args;
};

[[noreturn]] void fail(const std::string& what, DWORD code = 0) {
  std::string line = "launch: error " + what;
  if (code != 0) line += " (error " + std::to_string(code) + ")";
  tools::write_stderr(line + "\n");
  ExitProcess(launch_failed);
}

std::wstring read_utf8_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open " + tools::utf8(path), GetLastError());
  std::string bytes;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  CloseHandle(file);
  if (bytes.empty()) return std::wstring();
  int length =
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                      length);
  return text;
}

Options parse_options(int argc, wchar_t** argv) {
  Options options;
  int i = 1;
  auto value_of = [&](const wchar_t* option) -> std::wstring {
    if (i + 1 >= argc) fail("option " + tools::utf8(option) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--") {
      ++i;
      break;
    } else if (arg == L"--temp") {
      options.temp = value_of(L"--temp");
    } else if (arg == L"--cwd") {
      options.cwd = value_of(L"--cwd");
    } else if (arg == L"--env") {
      std::wstring assignment = value_of(L"--env");
      size_t equals = assignment.find(L'=', 1);  // a name may start with '=' on Windows
      if (equals == std::wstring::npos) fail("--env needs NAME=VALUE");
      options.env.push_back({assignment.substr(0, equals), assignment.substr(equals + 1), false});
    } else if (arg == L"--unset") {
      options.env.push_back({value_of(L"--unset"), L"", true});
    } else if (arg == L"--no-wait") {
      options.no_wait = true;
    } else if (arg == L"--print-pid") {
      options.print_pid = true;
    } else if (arg == L"--print-code") {
      options.print_code = true;
    } else if (arg == L"--no-std-handles") {
      options.no_std_handles = true;
    } else if (arg == L"--raw-command-line") {
      options.raw = true;
      options.raw_command_line = value_of(L"--raw-command-line");
    } else if (arg == L"--raw-command-line-file") {
      options.raw = true;
      options.raw_command_line = read_utf8_file(value_of(L"--raw-command-line-file"));
    } else {
      fail("unknown option " + tools::utf8(arg));
    }
  }
  for (; i < argc; ++i) options.program_and_args.push_back(argv[i]);
  if (options.program_and_args.empty() && !options.raw) fail("no program after --");
  return options;
}

// Standard handles that Wine made from Linux descriptors are not always marked inheritable;
// without the mark CreateProcessW would hand the child dead handle values.
HANDLE inheritable_std_handle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options = parse_options(argc, argv);

  if (!options.temp.empty()) {
    SetEnvironmentVariableW(L"TEMP", options.temp.c_str());
    SetEnvironmentVariableW(L"TMP", options.temp.c_str());
  }
  for (const EnvChange& change : options.env) {
    SetEnvironmentVariableW(change.name.c_str(), change.unset ? nullptr : change.value.c_str());
  }
  if (!options.cwd.empty() && !SetCurrentDirectoryW(options.cwd.c_str())) {
    fail("cannot enter " + tools::utf8(options.cwd), GetLastError());
  }

  // With --raw-command-line, a PROGRAM after "--" is the application name; without one the
  // system finds the program from the command line's first token.
  std::wstring application;
  std::wstring command_line;
  if (options.raw) {
    command_line = options.raw_command_line;
    if (!options.program_and_args.empty()) application = options.program_and_args[0];
  } else {
    std::vector<std::wstring> args(options.program_and_args.begin() + 1,
                                   options.program_and_args.end());
    command_line = tools::build_command_line(options.program_and_args[0], args);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  if (!options.no_std_handles) {
    startup.hStdInput = inheritable_std_handle(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_std_handle(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable_std_handle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(0);
  // Started suspended when the pid is wanted, so that its line comes before anything the
  // program writes to the same standard error.
  DWORD flags = NORMAL_PRIORITY_CLASS | (options.print_pid ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr,
                      nullptr, TRUE, flags, nullptr, nullptr, &startup, &process)) {
    fail("cannot start " + tools::utf8(command_line), GetLastError());
  }
  if (options.print_pid) {
    tools::write_stderr("launch: pid " + std::to_string(process.dwProcessId) + "\n");
    ResumeThread(process.hThread);
  }
  CloseHandle(process.hThread);
  if (options.no_wait) {
    CloseHandle(process.hProcess);
    return 0;
  }

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.hProcess, &code))
    fail("cannot read the exit code", GetLastError());
  CloseHandle(process.hProcess);
  if (options.print_code) tools::write_stderr("launch: exit code " + std::to_string(code) + "\n");
  // ExitProcess, not a return from wmain: the full 32-bit code reaches launch's own parent.
  ExitProcess(code);
}
