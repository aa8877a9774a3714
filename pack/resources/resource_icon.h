// An icon file (.ico) as resources: every image as an RT_ICON, numbered from 1, and one
// RT_GROUP_ICON (number 1) that lists them the way the file's directory does, so that the
// system picks the image of each size it shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/resources/resource_section.h"

namespace pack::res {

struct IconImage {
  uint8_t width, height;  // 0 stands for 256
  uint16_t bit_count;
};

// The resources of the icon file `bytes`; a PackError naming `name` when it is not an icon
// file, is truncated, holds no image, holds an image that is neither PNG nor a bitmap, or
// names one image's bytes twice (two images that overlap, or one inside the directory).
std::vector<Resource> icon_resources(const std::vector<uint8_t>& bytes, const std::string& name,
                                     uint16_t language);

// The images an RT_GROUP_ICON lists; empty when it is too short for what it claims.
std::vector<IconImage> group_icon_images(const std::vector<uint8_t>& group);

}  // namespace pack::res
