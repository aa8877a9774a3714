// The unit tests' main: every test starts in a fresh launcher process (the fake system and
// every module's process-wide state as a start finds them), whatever ran before it, and
// fails when a failure it injected into the fake never hit a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/fresh_process.h"

namespace {

class FreshProcessPerTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { fake::start_fresh_process(); }

  void OnTestEnd(const testing::TestInfo&) override {
    for (const std::string& injection : fake::take_unfired_injections()) {
      ADD_FAILURE() << "an injected failure never hit a call: " << injection;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessPerTest);
  return RUN_ALL_TESTS();
}
