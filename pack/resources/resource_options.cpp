#include "pack/resources/resource_options.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "pack/pack_error.h"
#include "pack/resources/pe_resources.h"
#include "pack/resources/resource_icon.h"
#include "pack/resources/resource_manifest.h"

namespace pack {
namespace {

constexpr uint64_t icon_size_limit = 16 << 20;
constexpr uint64_t manifest_size_limit = 1 << 20;

void set_string(ResourceOptions& options, const std::string& option, const std::string& key,
                const std::string& value) {
  if (auto problem = res::version_value_problem(value))
    throw PackError(option + ": the value " + problem->c_str() +
                    ", which a version string table cannot hold");
  options.strings.set(key, value);
}

std::vector<uint8_t> read_input(const std::string& path, uint64_t limit) {
  return read_whole_file(path, limit);
}

}  // namespace

bool take_resource_option(const std::string& option, const std::function<std::string()>& value,
                          ResourceOptions& options) {
  if (option == "--icon") {
    options.icon = value();
  } else if (option == "--file-version") {
    const std::string text = value();
    const auto numbers = res::parse_version_numbers(text);
    if (!numbers)
      throw PackError(
          "--file-version wants one to four numbers from 0 to 65535 separated by dots "
          "(1.2.3.4), not '" +
          printable_name(text) + "'");
    options.version = text;
    options.version_numbers = *numbers;
  } else if (option == "--product") {
    set_string(options, option, "ProductName", value());
  } else if (option == "--company") {
    set_string(options, option, "CompanyName", value());
  } else if (option == "--description") {
    set_string(options, option, "FileDescription", value());
  } else if (option == "--copyright") {
    set_string(options, option, "LegalCopyright", value());
  } else if (option == "--version-string") {
    const std::string pair = value();
    const size_t equals = pair.find('=');
    const std::string key = pair.substr(0, equals);
    const auto& keys = res::standard_version_keys();
    if (equals == std::string::npos)
      throw PackError("--version-string wants KEY=VALUE, not '" + printable_name(pair) + "'");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string known;
      for (const std::string& k : keys) known += (known.empty() ? "" : ", ") + k;
      throw PackError("--version-string: unknown key '" + printable_name(key) +
                      "' (known: " + known + ")");
    }
    set_string(options, "--version-string " + key, key, pair.substr(equals + 1));
  } else if (option == "--execution-level") {
    const std::string level = value();
    if (!res::is_execution_level(level))
      throw PackError(
          "--execution-level wants asInvoker, highestAvailable or "
          "requireAdministrator, not '" +
          printable_name(level) + "'");
    options.execution_level = level;
  } else if (option == "--manifest") {
    options.manifest = value();
  } else if (option == "--console") {
    options.console = true;
  } else {
    return false;
  }
  return true;
}

void check_resource_options(const ResourceOptions& options) {
  if (options.manifest && options.execution_level)
    throw PackError(
        "--manifest and --execution-level exclude each other (set the level in the "
        "manifest file)");
}

Stub customize_stub(const Stub& stub, const ResourceOptions& options, const std::string& output) {
  if (!options.any()) return stub;
  MemoryInput input(stub.bytes, stub.name);
  std::vector<res::Resource> resources = res::read_resources(input, stub.headers);
  auto drop = [&](uint16_t type) {
    std::erase_if(resources, [&](const res::Resource& r) {
      return r.type == res::ResourceName::number(type);
    });
  };

  if (options.manifest || options.execution_level) {
    auto manifest = std::find_if(resources.begin(), resources.end(), [](const res::Resource& r) {
      return r.type == res::ResourceName::number(res::type_manifest);
    });
    if (options.manifest) {
      std::vector<uint8_t> text = read_input(*options.manifest, manifest_size_limit);
      res::check_manifest(text, *options.manifest);
      if (manifest == resources.end()) {
        resources.push_back({res::ResourceName::number(res::type_manifest),
                             res::ResourceName::number(1), res::language_en_us, 0,
                             std::move(text)});
      } else {
        manifest->data = std::move(text);
      }
    } else {
      if (manifest == resources.end())
        throw file_error(stub.name, "has no manifest whose execution level could be changed");
      manifest->data =
          res::with_execution_level(manifest->data, *options.execution_level, stub.name);
    }
  }

  if (options.icon) {
    const std::vector<uint8_t> bytes = read_input(*options.icon, icon_size_limit);
    std::vector<res::Resource> icons =
        res::icon_resources(bytes, *options.icon, res::language_en_us);
    drop(res::type_icon);
    drop(res::type_group_icon);
    resources.insert(resources.end(), icons.begin(), icons.end());
  }

  if (options.wants_version_info()) {
    const std::filesystem::path path(output);
    res::VersionStrings strings;
    strings.set("FileDescription", path.stem().string());
    strings.set("ProductName", path.stem().string());
    strings.set("OriginalFilename", path.filename().string());
    if (options.version) {
      strings.set("FileVersion", *options.version);
      strings.set("ProductVersion", *options.version);
    }
    for (const auto& [key, value] : options.strings.entries) strings.set(key, value);
    for (const auto& [key, value] : strings.entries)
      if (auto problem = res::version_value_problem(value))
        throw file_error(output,
                         "its name " + *problem + ", which a version string table cannot hold");
    drop(res::type_version);
    resources.push_back(
        {res::ResourceName::number(res::type_version), res::ResourceName::number(1),
         res::language_en_us, 0,
         res::build_version_info(options.version_numbers, options.version_numbers, strings)});
  }

  // The subsystem alone leaves the resource section as the linker wrote it.
  const bool resources_change =
      options.icon || options.wants_version_info() || options.manifest || options.execution_level;
  std::vector<uint8_t> bytes =
      resources_change ? with_resource_section(stub.bytes, stub.name, resources) : stub.bytes;
  if (options.console) set_subsystem(bytes, stub.headers, subsystem_windows_console);
  return check_stub(std::move(bytes), stub.name);
}

std::vector<std::string> describe_resources(const RandomAccessInput& executable) {
  const pe::Headers headers = pe::read_headers(executable);
  std::vector<std::string> lines;
  for (const res::Resource& r : res::read_resources(executable, headers)) {
    std::string line = res::type_label(r.type) + " " + res::name_label(r.name) + " (language " +
                       std::to_string(r.language) + "), " + std::to_string(r.data.size()) +
                       " bytes";
    if (r.type == res::ResourceName::number(res::type_group_icon)) {
      std::string sizes;
      for (const res::IconImage& image : res::group_icon_images(r.data)) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%dx%d %d-bit", sizes.empty() ? "" : ", ",
                      image.width ? image.width : 256, image.height ? image.height : 256,
                      image.bit_count);
        sizes += text;
      }
      line += ": " + sizes;
    }
    lines.push_back(line);
    if (r.type == res::ResourceName::number(res::type_version)) {
      if (const auto info = res::parse_version_info(r.data)) {
        lines.push_back("  file version " + res::version_text(info->file_version) +
                        ", product version " + res::version_text(info->product_version));
        for (const auto& [key, value] : info->strings.entries)
          lines.push_back("  " + printable_name(key) + ": " + printable_name(value));
      }
    }
  }
  return lines;
}

}  // namespace pack
