// A fresh launcher process for each test: the fake system and every module's process-wide
// state back to how a start finds them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake/fresh_process.h"

namespace launcher_test {

inline void start_fresh_process() { fake::start_fresh_process(); }

// The position of the first logged call at or after `from` that begins with `prefix`.
inline size_t find_call(const std::string& prefix, size_t from = 0) {
  const std::vector<std::string>& calls = fake::world().calls;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

// Each prefix is found in the call log after the one before it.
inline void expect_calls_in_order(const std::vector<std::string>& prefixes) {
  size_t at = 0;
  for (const std::string& prefix : prefixes) {
    size_t found = find_call(prefix, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << prefix << "\" after call " << at;
    at = found + 1;
  }
}

}  // namespace launcher_test
