// How a call ended, for tests of operations that may end the process.
#pragma once

#include <functional>
#include <stdexcept>

#include "tests/fake/fake_system.h"

namespace paths_test {

enum class Outcome { returned, aborted, exited };

inline Outcome outcome_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const fake::Ended& ended) {
    return ended.kind == fake::Ended::Kind::abort ? Outcome::aborted : Outcome::exited;
  }
  return Outcome::returned;
}

}  // namespace paths_test
