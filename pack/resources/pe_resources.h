// Changes to a launcher stub before it is packed: its resource section rebuilt from a list
// of resources, and its subsystem. The resource section and the base relocations after it
// are the image's last sections, as the linker lays them out; the first is written afresh at
// the same place, the second moved behind it unchanged (nothing refers to its address but
// its data directory). Every other byte of the image stays where it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pe/pe_image.h"
#include "pack/resources/resource_section.h"

namespace pack {

constexpr uint16_t subsystem_windows_gui = 2;
constexpr uint16_t subsystem_windows_console = 3;

// The image with `resources` as its whole resource section; a PackError naming `name` when
// the image is laid out in a way this cannot follow. The checksum is left for the writer.
std::vector<uint8_t> with_resource_section(const std::vector<uint8_t>& image,
                                           const std::string& name,
                                           const std::vector<res::Resource>& resources);

uint16_t subsystem_of(const pe::Headers& headers, const RandomAccessInput& image);
void set_subsystem(std::vector<uint8_t>& image, const pe::Headers& headers, uint16_t subsystem);

}  // namespace pack
