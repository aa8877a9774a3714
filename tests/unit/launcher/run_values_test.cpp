// The per-run values the launcher hands the expansion: a fresh run draws its own whatever
// the environment holds, publishes them and leaves no earlier run's behind; every later
// expansion, the child's too, reads them back.
#include "launcher/run_values.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/process_state.h"
#include "paths/spec_expansion.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"

namespace {

const char16_t* program_path(void*) { return u"C:\\Apps\\a.exe"; }

// The run values of this process, as launcher_main hands them down.
launcher::FreshRunValues& fresh() { return launcher::process_state().fresh_run_values; }

std::u16string expand(const char16_t* spec) {
  char16_t output[256];
  EXPECT_TRUE(paths::expand_runtime_spec(output, spec, 256, {program_path, nullptr},
                                         {launcher::run_value_of, &fresh()}))
      << fake::utf8(spec);
  return output;
}

std::u16string variable(const char16_t* name) {
  auto found = fake::world().environment.find(name);
  return found == fake::world().environment.end() ? u"(unset)" : found->second;
}

class RunValues : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    // What a program of an earlier run passes on when it starts its executable again.
    w.environment[u"VORLEX_ONEFILE_PARENT"] = u"99";
    w.environment[u"VORLEX_ONEFILE_RANDOM"] = u"AAAAAAAAAAA";
    w.environment[u"VORLEX_ONEFILE_TIME_US"] = u"222222";
    w.environment[u"VORLEX_ONEFILE_START"] = u"1";
    w.random_bytes = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};  // "IQHFT9HQGrI"
    w.file_time = 133000000001234567;
  }
};

TEST_F(RunValues, AFreshRunDrawsItsOwnAndLeavesNoEarlierRunsBehind) {
  fake::World& w = fake::world();
  launcher::begin_fresh_run_values(fresh());
  EXPECT_EQ(expand(u"run_{PID}_{RANDOM}_{TIME_US}"), u"run_4242_IQHFT9HQGrI_123456");
  // The environment's values were never looked at: a fresh run has none to inherit.
  EXPECT_EQ(w.count_call("GetEnvironmentVariableW VORLEX_ONEFILE_RANDOM"), 0);
  EXPECT_EQ(w.count_call("GetEnvironmentVariableW VORLEX_ONEFILE_TIME_US"), 0);
  // What the child inherits: this run's values, and none for a token the spec lacks.
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_PARENT"), u"4242");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_RANDOM"), u"IQHFT9HQGrI");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_TIME_US"), u"123456");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_START"), u"(unset)");

  // Drawn once: the same run expands to the same text, and so does its child.
  w.random_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  w.file_time = 133000000009999999;
  EXPECT_EQ(expand(u"run_{PID}_{RANDOM}_{TIME_US}"), u"run_4242_IQHFT9HQGrI_123456");
  EXPECT_EQ(w.count("RtlGenRandom"), 1);
  auto inherited = w.environment;
  launcher_test::start_fresh_process();
  fake::world().environment = inherited;
  fake::world().process_id = 5000;
  EXPECT_EQ(expand(u"run_{PID}_{RANDOM}_{TIME_US}"), u"run_4242_IQHFT9HQGrI_123456");
  EXPECT_EQ(fake::world().count("RtlGenRandom"), 0);
}

// A second fresh run in one process (a child that does not join its old run) draws again.
TEST_F(RunValues, EachFreshRunDrawsAgain) {
  fake::World& w = fake::world();
  launcher::begin_fresh_run_values(fresh());
  EXPECT_EQ(expand(u"{RANDOM}|{TIME}"), u"IQHFT9HQGrI|133000000001234567");
  w.random_bytes = {0, 0, 0, 0, 0, 0, 0, 0};
  w.file_time = 133000000000000000;
  launcher::begin_fresh_run_values(fresh());
  EXPECT_EQ(expand(u"{RANDOM}|{TIME}"), u"AAAAAAAAAAA|133000000000000000");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_START"), u"133000000000000000");
}

// A generator that fails gives no value and publishes none; the next attempt draws again.
TEST_F(RunValues, AFailedDrawPublishesNothing) {
  fake::World& w = fake::world();
  launcher::begin_fresh_run_values(fresh());
  w.fail("RtlGenRandom", 1);
  char16_t output[64];
  EXPECT_FALSE(paths::expand_runtime_spec(output, u"x_{RANDOM}", 64, {program_path, nullptr},
                                          {launcher::run_value_of, &fresh()}));
  EXPECT_EQ(std::u16string(output), u"x_");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_RANDOM"), u"(unset)");
  EXPECT_EQ(expand(u"{RANDOM}"), u"IQHFT9HQGrI");
  EXPECT_EQ(w.count_call("GetEnvironmentVariableW VORLEX_ONEFILE_RANDOM"), 0);
}

}  // namespace
