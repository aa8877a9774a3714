// Security descriptors and SIDs that the launcher's tests put on the fake's files.
#pragma once

#include <cstdint>
#include <vector>

#include "payload/owner_only_descriptor.h"

namespace launcher_test {

// S-1-5-21-9-9-9-1002: another user of the machine.
inline const std::vector<uint8_t> other_user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 9, 0,
                                                0, 0, 9, 0, 0, 0, 9, 0, 0,  0, 0xEA, 3, 0, 0};

// What the launcher gives its unpack directory: O:<sid>D:P(A;OICI;FA;;;<sid>).
inline std::vector<uint8_t> owner_only(const std::vector<uint8_t>& sid) {
  uint8_t out[payload::owner_only_descriptor_capacity];
  size_t length = payload::build_owner_only_descriptor(sid.data(), sid.size(), out, sizeof out);
  return {out, out + length};
}

}  // namespace launcher_test
