#include "pack/pack_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "format/cache_record.h"
#include "pack/app/app_tree.h"
#include "pack/app/windows_names.h"
#include "pack/archive/archive_writer.h"
#include "pack/archive/cache_index_writer.h"
#include "pack/archive/executable_writer.h"
#include "pack/archive/packed_exe.h"
#include "pack/cache_options.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/pe/imports.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/pe_signature.h"
#include "pack/pe/program_dll.h"
#include "pack/pe/system_dlls.h"
#include "pack/progress.h"
#include "pack/resources/pe_resources.h"
#include "pack/resources/resource_options.h"
#include "pack/signing.h"
#include "pack/unpack_dir_spec.h"

#ifndef ONEFILE_VERSION
#define ONEFILE_VERSION "unknown"
#endif

namespace pack {
namespace {

constexpr char tool_name[] = "onefile-pack";
constexpr char stub_file_name[] = "onefile-launcher.exe";
constexpr char stub_file_name_x64[] = "onefile-launcher-x64.exe";
constexpr uint64_t progress_threshold = 32'000'000;  // smaller payloads pack in a blink

constexpr char help_text[] =
    R"(Usage: onefile-pack [options] --main PROGRAM_DLL -o OUTPUT.exe APP_DIR
   or: onefile-pack --list PACKED.exe
   or: onefile-pack --extract PACKED.exe DIR
   or: onefile-pack --verify PACKED.exe [--ca CERTS.pem]

Packs the application directory APP_DIR into one Windows executable. When
started, it unpacks the files into a fresh temporary directory, runs the program
DLL's run_code there, and removes the directory again when the program ends.
An x86 (32-bit) program DLL gives a 32-bit executable, an x86-64 one a 64-bit
executable; DLLs for other machines (ARM64, ARM64EC, IA-64) are refused.

Options:
  --main PROGRAM_DLL   the program DLL, relative to APP_DIR: an x86 or x86-64 DLL
                       that exports "run_code" (undecorated); it becomes the first
                       entry
  -o, --output FILE    the executable to write, outside APP_DIR, under a name Windows
                       can hold (and ending in .exe to start by a double click); it
                       appears only once complete, and what a killed run left beside
                       it (FILE.part-XXXXXX) is removed
  --stub FILE          the launcher stub to pack into, of the program DLL's machine
                       (default: the one installed with this tool for that machine,
                       onefile-launcher.exe or onefile-launcher-x64.exe in the
                       directory ../share/onefile/ beside its own, or in a build
                       tree win32/onefile-launcher.exe or win64/onefile-launcher-x64.exe
                       beside its directory)
  --unpack-dir SPEC    where each start unpacks, as a runtime spec (default
                       "{TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}"): {TEMP}, {CACHE_DIR},
                       {HOME} or {PROGRAM_DIR}, a backslash, then literal directories
                       and a last component that holds {PID}, {RANDOM} and a name of
                       its own such as run_ (and may hold {TIME_US} and {TIME}); token
                       names match in any letter case ({temp} is {TEMP}), as the
                       executable reads them
  --cache              unpack once per version into a directory of its own,
                       {CACHE_DIR}\onefile\NAME\KEY (KEY from the payload's hash),
                       and run every later start from there without writing a file;
                       each start checks the copy against an index of every file's
                       name, type and size, re-extracts a copy that fails, removes
                       the other versions of NAME that no run uses, and falls back
                       to a fresh temporary directory whenever the cache cannot be
                       used safely (and always when run as administrator)
  --cache-verify       with --cache: also check every cached file's content hash at
                       every start
  --cache-dir SPEC     with --cache: the cache's base, a runtime spec of {TEMP},
                       {CACHE_DIR}, {HOME} or {PROGRAM_DIR} and literal directories,
                       without per-run tokens (default "{CACHE_DIR}")
  --cache-name NAME    with --cache: the application's directory in the cache, one
                       name Windows can hold without braces (default: the output's
                       file name without .exe)
  --level N            zstd compression level, 1 to 22 (default 18); it trades size
                       for time: a lower level packs much faster, a little larger
  --threads N          compression threads (default: one per core); the output is
                       the same for any number
  -q, --quiet          no progress, summary or notes (warnings are always shown)
  --list PACKED.exe    print the entries of a packed executable with their sizes
                       (and who signed each PE entry), its architecture (x86 or
                       x86-64), its own signature and its resources
  --extract PACKED.exe DIR
                       write the entries of a packed executable below DIR, which
                       must be new or empty
  -h, --help           this text
  --version            the version of this tool (given alone)

What the executable shows of itself (none of these: the stub as it is):
  --icon FILE.ico      every image of the icon file (PNG images of 256 px too)
  --file-version 1.2.3[.4]
                       file and product version, as numbers and as text
  --product TEXT       ProductName; default: the output's name without .exe
  --description TEXT   FileDescription (the name Task Manager shows); default as
                       for --product
  --company TEXT       CompanyName
  --copyright TEXT     LegalCopyright
  --version-string KEY=VALUE
                       any other standard key: Comments, InternalName,
                       LegalTrademarks, PrivateBuild, SpecialBuild, ... (repeat it)
                       Any of these six writes version information, with
                       OriginalFilename the output's file name.
  --execution-level asInvoker|highestAvailable|requireAdministrator
                       the level the built-in manifest requests (asInvoker)
  --manifest FILE      a manifest of your own instead of the built-in one; it must
                       be well-formed XML with an <assembly> root
  --console            the console subsystem: for command-line programs, which
                       share the console they are started from (default: GUI)

Signing (Authenticode, through osslsigncode, which must be on PATH):
  --sign               sign every PE file of APP_DIR that is not signed yet (files
                       signed already keep their signatures) before it is packed,
                       and the executable once it is written; with one key:
  --sign-pkcs12 FILE   a PKCS#12 file holding the certificate and the key
  --sign-cert FILE --sign-key FILE
                       a certificate and a key in PEM files
  --sign-pkcs11-module LIB
                       a hardware token: --sign-key and --sign-cert are then
                       PKCS#11 URIs (pkcs11:...) or --sign-cert a PEM file
  --sign-password-file FILE, --sign-password-env NAME
                       the key's password or the token's PIN: the first line of
                       FILE, or the variable NAME (never on the command line)
  --sign-command CMD   a command that signs the file {file} in place (a signing
                       service), run by /bin/sh for every file
  --timestamp URL      an RFC 3161 time-stamp authority; without it the same input
                       and key give the same bytes (the signing time is
                       SOURCE_DATE_EPOCH, or 1980-01-01 when it is unset)
  --verify PACKED.exe  check the signature of the executable and of every PE entry
                       and name each that is unsigned or fails (exit status 2)
  --ca FILE            with --verify: the certificates to trust (PEM); default:
                       the system's

Every regular file below APP_DIR is packed: the program DLL first, the others
sorted by name. Symbolic links are followed while they stay inside APP_DIR; a
directory is packed under one name only, so a link to a directory inside it is
refused. Files changed or swapped while they are packed are refused by name.
Directories are no entries of their own, so empty directories are dropped. Names
must be usable on Windows (no reserved device names such as CON or NUL, no
<>:"|?* or control characters, no component ending in a dot or a blank, at most
1023 UTF-16 units, no two names equal but for letter case).

Exit status: 0 on success; 2 on any error, after one line naming the file and the
reason, with no output file written.
)";

struct Options {
  std::string main_dll;
  std::string output;
  std::string stub;
  std::string app_dir;
  std::optional<std::string> unpack_dir;
  CacheOptions cache;
  std::optional<std::string> list;
  std::optional<std::string> extract;
  std::string extract_dir;
  FrameOptions frame;
  ResourceOptions resources;
  SigningOptions signing;
  std::optional<std::string> verify;
  std::optional<std::string> ca_file;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;
};

int parse_number(const std::string& option, const std::string& text, int low, int high) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (...) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < low || value > high)
    throw UsageError{option + " wants a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'"};
  return value;
}

Options parse(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> attached;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      attached = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> std::string {
      if (attached) return *attached;
      if (i + 1 >= args.size()) throw UsageError{arg + " wants a value"};
      return args[++i];
    };
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + long(i) + 1, args.end());
      break;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      // Once it also set the executable's version when a value followed; a build script that
      // still passes one must stop here, not print this tool's version and write nothing.
      if (args.size() != 1)
        throw UsageError{
            "--version takes nothing else and prints this tool's version; the "
            "executable's version is --file-version 1.2.3[.4]"};
      options.version = true;
    } else if (take_resource_option(arg, value, options.resources)) {
    } else if (take_signing_option(arg, value, options.signing)) {
    } else if (take_cache_option(arg, value, options.cache)) {
    } else if (arg == "--verify") {
      options.verify = value();
    } else if (arg == "--ca") {
      options.ca_file = value();
    } else if (arg == "--main") {
      options.main_dll = value();
    } else if (arg == "-o" || arg == "--output") {
      options.output = value();
    } else if (arg == "--stub") {
      options.stub = value();
    } else if (arg == "--unpack-dir") {
      options.unpack_dir = value();
      if (auto problem = unpack_dir_spec_problem(*options.unpack_dir))
        throw PackError("--unpack-dir '" + printable_name(*options.unpack_dir) + "': " + *problem);
    } else if (arg == "--level") {
      options.frame.level = parse_number(arg, value(), 1, 22);
    } else if (arg == "--threads") {
      options.frame.threads = parse_number(arg, value(), 1, 256);
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--list") {
      options.list = value();
    } else if (arg == "--extract") {
      options.extract = value();
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      operands.push_back(arg);
    }
  }
  if (options.help || options.version) return options;
  if (options.list && options.extract) throw UsageError{"--list and --extract exclude each other"};
  if ((options.list || options.extract) && options.resources.any())
    throw UsageError{"icon, version, manifest and subsystem options apply only to packing"};
  check_resource_options(options.resources);
  check_signing_options(options.signing);
  check_cache_options(options.cache);
  if ((options.list || options.extract || options.verify) && options.cache.on)
    throw UsageError{"--cache applies only to packing"};
  if (int(bool(options.list)) + int(bool(options.extract)) + int(bool(options.verify)) > 1)
    throw UsageError{"--list, --extract and --verify exclude each other"};
  if ((options.list || options.extract || options.verify) && options.signing.sign)
    throw UsageError{"--sign applies only to packing"};
  if (options.ca_file && !options.verify) throw UsageError{"--ca applies only to --verify"};
  if (options.verify) {
    if (options.resources.any()) throw UsageError{"--verify takes no resource options"};
    if (!operands.empty()) throw UsageError{"--verify takes no further arguments"};
    return options;
  }
  if (options.list) {
    if (!operands.empty()) throw UsageError{"--list takes no further arguments"};
  } else if (options.extract) {
    if (operands.size() != 1) throw UsageError{"--extract wants PACKED.exe and DIR"};
    options.extract_dir = operands[0];
  } else {
    if (operands.size() != 1)
      throw UsageError{operands.empty() ? "no APP_DIR given" : "more than one APP_DIR given"};
    if (options.main_dll.empty()) throw UsageError{"no --main PROGRAM_DLL given"};
    if (options.output.empty()) throw UsageError{"no -o OUTPUT.exe given"};
    options.app_dir = operands[0];
  }
  return options;
}

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files in archive order, every one checked: the program DLL first. Warnings go to `err`
// whatever -q says; `long_names` hears of the names whose unpacked path may pass MAX_PATH.
// `machine` receives the program DLL's.
AppTree checked_app_files(const Options& options, std::ostream& err,
                          std::vector<std::string>& long_names, uint16_t& machine) {
  AppTree tree = collect_app_files(options.app_dir);
  std::vector<AppFile>& files = tree.files;
  if (files.empty()) throw file_error(options.app_dir, "holds no files");

  const std::string shown_root = options.app_dir + (options.app_dir.ends_with('/') ? "" : "/");
  const std::string main_name = normalize_relative(options.main_dll);
  if (main_name.empty())
    throw file_error(
        options.main_dll.starts_with('/') ? options.main_dll : shown_root + options.main_dll,
        "--main must name a file inside APP_DIR, relative to it");
  auto main = std::find_if(files.begin(), files.end(),
                           [&](const AppFile& f) { return f.relative == main_name; });
  if (main == files.end()) {
    struct stat info;
    const bool is_directory =
        ::stat((shown_root + main_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    throw file_error(shown_root + main_name, is_directory ? "--main names a directory, not a file"
                                                          : "--main names no file in APP_DIR");
  }
  machine = check_program_dll(FileInput(tree.open(*main).release(), shown_root + main_name));
  std::rotate(files.begin(), main, main + 1);

  std::vector<std::string> names;
  for (const AppFile& file : files) {
    if (auto problem = windows_name_problem(file.relative))
      throw file_error(shown_root + file.relative, "its name " + *problem);
    names.push_back(file.relative);
    const std::u16string archive_name = *archive_name_from_path(file.relative);
    if (may_exceed_unpack_path(archive_name)) {
      err << tool_name << ": warning: " << printable_name(shown_root + file.relative)
          << ": its unpacked path may exceed the launcher's limit of 4095 UTF-16 units\n";
    } else if (may_exceed_max_path(archive_name)) {
      long_names.push_back(shown_root + file.relative);
    }
  }
  if (auto collision = find_case_collision(names))
    throw file_error(shown_root + collision->second,
                     "differs only in letter case from " +
                         printable_name(shown_root + collision->first) +
                         ", and Windows takes both for one name");
  // A DLL that is neither shipped nor part of Windows fails to load on the user's machine.
  for (const UnshippedImport& missing : unshipped_imports(tree)) {
    err << tool_name << ": warning: " << printable_name(shown_root + missing.importer) << ": "
        << (missing.dll.delay_loaded ? "delay-loads " : "imports ")
        << printable_name(missing.dll.name) << ", which is neither in APP_DIR nor part of Windows; "
        << (missing.dll.delay_loaded ? "the first call into it will fail"
                                     : "loading will fail with error 126")
        << " unless it is packed too"
        << (is_compiler_runtime_dll(missing.dll.name)
                ? "; it is the compiler's runtime: ship " + printable_name(missing.dll.name) +
                      " in APP_DIR, or link with -static to need none"
                : std::string())
        << '\n';
  }
  for (const ForeignDll& dll : foreign_machine_dlls(tree, machine)) {
    err << tool_name << ": warning: " << printable_name(shown_root + dll.file) << ": "
        << pe::machine_phrase(dll.machine) << " DLL in " << pe::machine_phrase(machine)
        << " application; Windows will refuse to load it (error 193)\n";
  }
  return tree;
}

// Refuses an output that Windows could not hold or that the next run would pack, and notes
// one that would not start by a double click.
void check_output_name(const Options& options, std::ostream& err) {
  const std::filesystem::path output(options.output);
  const std::string file_name = output.filename().string();
  if (auto problem = windows_name_problem(file_name))
    throw file_error(options.output, "its name " + *problem);
  // Checked by place, not only by identity: the first run would write a new file there and
  // the next one would pack it.
  std::error_code error;
  const std::filesystem::path app = std::filesystem::canonical(options.app_dir, error);
  const std::filesystem::path place =
      std::filesystem::weakly_canonical(std::filesystem::absolute(output), error);
  if (!app.empty() && !place.empty()) {
    const auto [app_end, place_at] =
        std::mismatch(app.begin(), app.end(), place.begin(), place.end());
    if (app_end == app.end() && place_at != place.end())
      throw file_error(options.output,
                       "is inside APP_DIR, so it would be one of the files "
                       "being packed; choose another output");
  }
  std::string extension = output.extension().string();
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".exe" && !options.quiet)
    err << tool_name << ": note: " << printable_name(options.output)
        << ": has no .exe extension, so Windows will not start it by a double click\n";
}

// The stub at `path`, checked; `is_default` says whether the user named it, for the advice.
// `info` receives what stat says of it, to tell it from the output later.
Stub load_stub_checked(const std::string& path, bool is_default, struct stat& info) {
  if (::stat(path.c_str(), &info) != 0)
    throw file_error(path,
                     is_default ? "no launcher stub here; name one with --stub" : "no such file");
  return load_stub(path);
}

// The stub named on the command line, or the default one for the program DLL's machine.
std::string stub_path_for(const Options& options, const ToolContext& context, uint16_t machine) {
  return options.stub.empty() ? default_stub_path(context.tool_path, machine) : options.stub;
}

int pack(const Options& options, const ToolContext& context) {
  const auto start = std::chrono::steady_clock::now();
  // A stub named on the command line is checked first, as it always was; the default one
  // depends on the program DLL.
  struct stat stub_info;
  std::optional<Stub> named_stub;
  if (!options.stub.empty()) named_stub = load_stub_checked(options.stub, false, stub_info);
  std::vector<std::string> long_names;
  uint16_t machine = 0;
  AppTree tree = checked_app_files(options, context.err, long_names, machine);
  const std::vector<AppFile>& files = tree.files;
  const std::string stub_path = stub_path_for(options, context, machine);
  Stub plain_stub =
      named_stub ? std::move(*named_stub) : load_stub_checked(stub_path, true, stub_info);
  if (plain_stub.headers.coff.machine != machine)
    throw file_error(stub_path, pe::machine_phrase(plain_stub.headers.coff.machine) +
                                    " stub, but the program DLL is " + pe::machine_phrase(machine) +
                                    " DLL; use " + pe::machine_phrase(machine) + " stub");
  Stub stub = customize_stub(std::move(plain_stub), options.resources, options.output);
  if (options.unpack_dir) set_unpack_dir_spec(stub, *options.unpack_dir);
  if (!long_names.empty() && !options.quiet)
    context.err << tool_name << ": note: " << printable_name(long_names.front())
                << (long_names.size() > 1
                        ? " and " + count_of(long_names.size() - 1, "more name", "more names")
                        : std::string())
                << " unpack to paths past 259 UTF-16 units under a typical temp directory; such "
                   "names unpack and are removed fine by the launcher, only tools that are not "
                   "long-path aware may struggle\n";
  check_output_name(options, context.err);
  if (same_file(stub_info, options.output))
    throw file_error(options.output, "is the stub; choose another output");
  if (struct stat output_info; ::stat(options.output.c_str(), &output_info) == 0)
    for (const AppFile& file : files)
      if (file.id == file_id(output_info))
        throw file_error(options.output, "is one of the files being packed; choose another output");

  for (const std::string& leftover : remove_stale_temporary_files(options.output))
    if (!options.quiet)
      context.err << tool_name << ": note: removed " << printable_name(leftover)
                  << ", left by a packer that no longer runs\n";
  // Signed copies of the application's unsigned PE files, in a private directory, made
  // before the output exists: a key that does not work fails here with nothing written.
  std::optional<Signer> signer;
  std::vector<std::optional<std::string>> signed_copies(files.size());
  if (options.signing.sign) {
    signer.emplace(options.signing, context.err);
    for (size_t i = 0; i < files.size(); ++i)
      signed_copies[i] =
          signer->sign_copy_if_unsigned(tree.open(files[i]).get(), tree.shown(files[i]));
  }

  uint64_t total_bytes = 0;
  uint64_t stream_bytes = archive_end_marker_bytes;
  for (size_t i = 0; i < files.size(); ++i) {
    const uint64_t size =
        signed_copies[i] ? std::filesystem::file_size(*signed_copies[i]) : files[i].size;
    total_bytes += files[i].size;
    stream_bytes += archive_entry_bytes(archive_name_from_path(files[i].relative)->size(), size);
  }
  ProgressLine progress(
      context.err, context.err_is_terminal && !options.quiet && total_bytes >= progress_threshold,
      files.size(), total_bytes);
  FrameOptions frame_options = options.frame;
  frame_options.window_log = std::min(frame_options.window_log, window_log_for(stream_bytes));
  frame_options.on_progress = [&](uint64_t compressed, uint64_t produced) {
    progress.compressing(compressed, produced);
  };
  // With --cache, the archive stream passes the index's reader on its way to the compressor.
  const std::string cache_name =
      options.cache.on ? cache_name_for(options.cache, options.output) : std::string();
  const uint64_t cache_record = options.cache.on ? find_cache_record(stub) : 0;
  std::optional<CacheIndexSink> cache_index;
  const WrittenSizes sizes = write_executable(
      stub, options.output, frame_options,
      [&](ByteSink& compressed, const FrameWriter&) {
        ByteSink* sink = &compressed;
        if (options.cache.on) sink = &cache_index.emplace(compressed);
        ArchiveWriter archive(*sink);
        uint64_t files_done = 0, bytes_read = 0;
        for (size_t i = 0; i < files.size(); ++i) {
          const AppFile& file = files[i];
          const auto on_chunk = [&](size_t chunk) {
            bytes_read += chunk;
            progress.reading(files_done, bytes_read);
          };
          const std::u16string name = *archive_name_from_path(file.relative);
          if (signed_copies[i])
            archive.add_file(name, *signed_copies[i], std::filesystem::file_size(*signed_copies[i]),
                             on_chunk);
          else
            archive.add_file(name, tree.open(file), tree.shown(file), file.size, on_chunk);
          ++files_done;
        }
        archive.finish();
      },
      [&](OutputFile& file) {
        if (signer) file.replace_contents(signer->sign_file(file.temp_path(), options.output));
      },
      [&](PackedExeWriter& executable) {
        if (!cache_index) return;
        const std::vector<uint8_t> index = cache_index->index();
        const uint32_t index_rva = executable.append_after_blob(index);
        std::vector<uint8_t> record(
            stub.bytes.begin() + std::ptrdiff_t(cache_record),
            stub.bytes.begin() + std::ptrdiff_t(cache_record + sizeof(payload::CacheRecord)));
        write_cache_record(record, 0, options.cache, cache_name, cache_index->key(), index_rva,
                           uint32_t(index.size()));
        executable.patch_stub(cache_record, std::move(record));
      });
  progress.clear();

  if (!options.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.1f%%, %.1f s at level %d",
                  total_bytes ? 100.0 * double(sizes.blob_length) / double(total_bytes) : 0.0,
                  seconds, options.frame.level);
    context.err << tool_name << ": " << printable_name(options.output) << ": "
                << count_of(files.size(), "file", "files") << ", " << human_bytes(total_bytes)
                << " packed into " << human_bytes(sizes.file_length) << " (payload "
                << human_bytes(sizes.blob_length) << ", " << ratio << ")\n";
    if (auto note = level_cost_note(options.frame.level, seconds))
      context.err << tool_name << ": note: " << *note << '\n';
    if (signer)
      context.err << tool_name << ": " << printable_name(options.output) << ": signed, with "
                  << count_of(uint64_t(signer->signed_count() - 1), "file", "files")
                  << " of the application that were not signed yet\n";
  }
  return 0;
}

int list(const std::string& path, const ToolContext& context) {
  FileInput executable(path);
  uint64_t count = 0, total = 0;
  // Held back until the whole payload has been read and its checksum compared: a damaged
  // payload lists nothing but the error.
  std::ostringstream entries;
  list_entries(executable, [&](const std::string& name, uint64_t size,
                               const std::optional<std::string>& signature) {
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, "%12llu", static_cast<unsigned long long>(size));
    entries << size_text << "  " << printable_name(name) << (count == 0 ? "  (program DLL)" : "")
            << (signature ? "  " + printable_name(*signature) : "") << '\n';
    ++count;
    total += size;
  });
  context.out << entries.str();
  context.out << count_of(count, "entry", "entries") << ", " << count_of(total, "byte", "bytes")
              << '\n';
  const pe::Headers headers = pe::read_headers(executable);
  context.out << "architecture: " << pe::machine_name(headers.coff.machine) << '\n';
  context.out << "signature: " << printable_name(*signature_note(executable)) << '\n';
  const std::vector<std::string> resources = describe_resources(executable);
  if (!resources.empty()) context.out << "resources:\n";
  for (const std::string& line : resources) context.out << "  " << line << '\n';
  if (subsystem_of(headers, executable) == subsystem_windows_console)
    context.out << "subsystem: console\n";
  if (auto cache = describe_cache_record(executable, headers)) context.out << *cache << '\n';
  return 0;
}

}  // namespace

std::string default_stub_path(const std::string& tool_path, uint16_t machine) {
  const std::filesystem::path directory = std::filesystem::path(tool_path).parent_path();
  const bool x64 = machine == pe::machine_amd64;
  const char* const name = x64 ? stub_file_name_x64 : stub_file_name;
  const std::filesystem::path candidates[] = {directory / ".." / "share" / "onefile" / name,
                                              directory / ".." / (x64 ? "win64" : "win32") / name};
  for (const auto& candidate : candidates)
    if (std::filesystem::exists(candidate)) return candidate.lexically_normal().string();
  return candidates[0].lexically_normal().string();
}

int run_pack_tool(const std::vector<std::string>& args, const ToolContext& context) {
  try {
    const Options options = parse(args);
    if (options.help) {
      context.out << help_text;
      return 0;
    }
    if (options.version) {
      context.out << tool_name << ' ' << ONEFILE_VERSION << '\n';
      return 0;
    }
    if (options.list) return list(*options.list, context);
    if (options.verify)
      return verify_packed_executable(*options.verify, options.ca_file, context.out, context.err);
    if (options.extract) {
      FileInput executable(*options.extract);
      const uint64_t count = extract_entries(executable, options.extract_dir);
      if (!options.quiet)
        context.err << tool_name << ": " << printable_name(options.extract_dir) << ": "
                    << count_of(count, "file", "files") << " extracted\n";
      return 0;
    }
    return pack(options, context);
  } catch (const UsageError& error) {
    // Every message may quote a name or an argument; printed escaped, no name can split it or
    // reach the terminal as a control.
    context.err << tool_name << ": " << printable_name(error.message) << " (see --help)\n";
  } catch (const PackError& error) {
    context.err << tool_name << ": " << printable_name(error.what()) << '\n';
  } catch (const std::exception& error) {
    context.err << tool_name << ": " << printable_name(error.what()) << '\n';
  }
  return exit_failure;
}

}  // namespace pack
