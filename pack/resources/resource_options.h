// The options that make a packed executable the user's application: its icon, version
// information, manifest and subsystem. Without any of them the stub is packed as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/pe/pe_stub.h"
#include "pack/resources/resource_section.h"
#include "pack/resources/resource_version.h"

namespace pack {

struct ResourceOptions {
  std::optional<std::string> icon;
  std::optional<std::string> version;  // as given, "1.2.3"
  res::VersionNumbers version_numbers{};
  res::VersionStrings strings;  // --product, --company, ... and --version-string
  std::optional<std::string> execution_level;
  std::optional<std::string> manifest;
  bool console = false;

  bool any() const {
    return icon || wants_version_info() || execution_level || manifest || console;
  }
  bool wants_version_info() const { return version || !strings.entries.empty(); }
};

// Takes `option` with the value `value()` gives when it is one of the options above and
// returns true; a PackError naming the option when the value is not one it can use.
bool take_resource_option(const std::string& option, const std::function<std::string()>& value,
                          ResourceOptions& options);

// A PackError when two options cannot be given together.
void check_resource_options(const ResourceOptions& options);

// The stub with the resources and subsystem the options ask for, checked like the plain one;
// `output` gives the default names of the version information. Every input file is read and
// checked here, before anything is written.
Stub customize_stub(const Stub& stub, const ResourceOptions& options, const std::string& output);

// One line for each resource of a packed executable, as --list shows them; for the version
// information also its numbers and strings (indented).
std::vector<std::string> describe_resources(const RandomAccessInput& executable);

}  // namespace pack
