// A fresh launcher process for each test: the fake system and every module's process-wide
// state back to how a start finds them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/child_command_line.h"
#include "launcher/main_flow.h"
#include "launcher/supervision.h"
#include "paths/own_path.h"
#include "paths/spec_expansion.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"

namespace launcher_test {

inline void start_fresh_process() {
  fake::reset();
  paths::reset_unpack_directory_for_tests();
  paths::reset_own_path_for_tests();
  payload::reset_reader_for_tests();
  payload::reset_extraction_for_tests();
  launcher::reset_child_command_line_for_tests();
  launcher::reset_supervision_for_tests();
  launcher::reset_main_flow_for_tests();
}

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
