// --sign's options, and what reaches osslsigncode: a stand-in on PATH records its arguments
// and what it reads from the password's descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

using testing::run_pack;
using testing::TempDir;
using testing::ToolRun;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An app with a program DLL and a stub beside it; `args` go before the operands.
struct SignWorkspace {
  TempDir dir;
  std::string stub = dir.write("stub.exe", pack::testing::build_stub());
  std::string app = (dir.write("app/main.dll", pack::testing::build_program_dll()), dir / "app");
  std::string output = dir / "out.exe";

  ToolRun pack(std::vector<std::string> args) const {
    args.insert(args.end(), {"--stub", stub, "--main", "main.dll", "-o", output, app});
    return run_pack(args);
  }
  // Nothing but the inputs and what the test made itself.
  bool no_output() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("out.exe")) return false;
    return true;
  }
};

TEST(Signing, OptionsThatDoNotNameOneKeyAreRefused) {
  SignWorkspace w;
  const std::string cert = w.dir.write("cert.pem", std::string("x"));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--sign"}, "--sign wants one key"},
      {{"--sign-cert", cert, "--sign-key", cert}, "the signing options apply only with --sign"},
      {{"--timestamp", "http://tsa.example/"}, "the signing options apply only with --sign"},
      {{"--sign", "--sign-pkcs12", cert, "--sign-cert", cert, "--sign-key", cert},
       "--sign wants one key"},
      {{"--sign", "--sign-cert", cert}, "--sign-cert and --sign-key go together"},
      {{"--sign", "--sign-key", cert}, "--sign-cert and --sign-key go together"},
      {{"--sign", "--sign-pkcs12", cert, "--sign-pkcs11-module", cert},
       "--sign-pkcs11-module wants --sign-key and --sign-cert"},
      {{"--sign", "--sign-pkcs12", cert, "--sign-password-file", cert, "--sign-password-env", "P"},
       "--sign-password-file and --sign-password-env exclude each other"},
      {{"--sign", "--sign-command", "sign {file}", "--timestamp", "http://tsa.example/"},
       "--sign-command signs on its own"},
      {{"--sign", "--sign-command", "sign-it"}, "--sign-command wants {file}"},
      {{"--sign", "--sign-pkcs12", ""}, "--sign-pkcs12 wants a value that is not empty"},
      {{"--sign", "--sign-pkcs12", cert, "--list", cert}, "--sign applies only to packing"},
  };
  for (const auto& c : cases) {
    const ToolRun run = w.pack(c.args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(w.no_output()) << ::testing::PrintToString(c.args);
  }
}

TEST(Signing, VerifyTakesTheExecutableAlone) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verify", "a.exe", "b.exe"},
        {"--ca", "ca.pem"},
        {"--verify", "a.exe", "--list", "a.exe"}}) {
    const ToolRun run = run_pack(args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("(see --help)\n"), std::string::npos) << run.err;
  }
}

// A stand-in osslsigncode: records its arguments, one a line, and the bytes of the password
// file it is given, then fails as a signer that cannot read the key does.
class FakeSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = w.dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string script = w.dir.write(
        "bin/osslsigncode", to_bytes("#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     arguments +
                                     "'\n"
                                     "while [ $# -gt 0 ]; do\n"
                                     "  [ \"$1\" = -readpass ] && cat \"$2\" > '" +
                                     password +
                                     "'\n"
                                     "  shift\n"
                                     "done\n"
                                     "echo 'Failed to read private key file: k.pem'\n"
                                     "echo 'Failed'\n"
                                     "exit 255\n"));
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  static std::vector<uint8_t> to_bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  SignWorkspace w;
  std::string arguments = w.dir / "arguments";
  std::string password = w.dir / "password-read";
  std::string saved_path;
};

TEST_F(FakeSigner, ThePasswordTravelsThroughADescriptorAndTheTimestampReachesTheSigner) {
  const std::string p12 = w.dir.write("key.p12", std::string("k"));
  const std::string secret = "s3cret with blanks";
  const std::string password_file = w.dir.write("password", to_bytes(secret + "\nignored\n"));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected_arguments;
  } cases[] = {
      {{"--sign-pkcs12", p12, "--sign-password-file", password_file},
       {"sign", "-pkcs12", p12, "-readpass", "/dev/fd/3", "-h", "sha256", "-time", "315532800"}},
      {{"--sign-pkcs12", p12, "--sign-password-env", "ONEFILE_TEST_PASSWORD", "--timestamp",
        "http://tsa.example/rfc3161"},
       {"sign", "-pkcs12", p12, "-readpass", "/dev/fd/3", "-h", "sha256", "-ts",
        "http://tsa.example/rfc3161"}},
      {{"--sign-cert", p12, "--sign-key", "pkcs11:object=key", "--sign-pkcs11-module", p12},
       {"sign", "-pkcs11module", p12, "-certs", p12, "-key", "pkcs11:object=key", "-h", "sha256",
        "-time", "315532800"}},
  };
  ::setenv("ONEFILE_TEST_PASSWORD", secret.c_str(), 1);
  for (const auto& c : cases) {
    std::filesystem::remove(password);
    std::vector<std::string> args = {"--sign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = w.pack(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "onefile-pack: " + w.app +
                           "/main.dll: osslsigncode could not sign it: Failed to read private "
                           "key file: k.pem\n");
    EXPECT_TRUE(w.no_output());

    std::vector<std::string> lines;
    std::istringstream in(read_text(arguments));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), c.expected_arguments.size() + 4);
    // -in and -out name the signer's own copies; the rest is exactly as expected.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 4), c.expected_arguments);
    EXPECT_EQ(lines[lines.size() - 4], "-in");
    EXPECT_EQ(lines[lines.size() - 2], "-out");
    EXPECT_EQ(read_text(arguments).find("s3cret"), std::string::npos);
    const bool has_password = c.args[2].starts_with("--sign-password");
    EXPECT_EQ(std::filesystem::exists(password) ? read_text(password) : "",
              has_password ? secret : "");
  }
  ::unsetenv("ONEFILE_TEST_PASSWORD");
}

TEST_F(FakeSigner, SourceDateEpochSetsTheSigningTime) {
  const std::string p12 = w.dir.write("key.p12", std::string("k"));
  ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  w.pack({"--sign", "--sign-pkcs12", p12});
  ::unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_NE(read_text(arguments).find("\n-time\n1700000000\n"), std::string::npos)
      << read_text(arguments);
}

}  // namespace
}  // namespace pack
