// The application manifest: the stub's own with another requested execution level, or a
// file of the user's, which an XML parser checks first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack::res {

// "asInvoker", "highestAvailable" or "requireAdministrator".
bool is_execution_level(const std::string& level);

// `manifest` with the level attribute of its requestedExecutionLevel element set to `level`
// and every other byte kept; a PackError naming `name` when it has no such attribute.
std::vector<uint8_t> with_execution_level(const std::vector<uint8_t>& manifest,
                                          const std::string& level, const std::string& name);

// A PackError naming `name` unless `manifest` is well-formed XML whose root element is
// `assembly` in the namespace Windows reads manifests in.
void check_manifest(const std::vector<uint8_t>& manifest, const std::string& name);

}  // namespace pack::res
