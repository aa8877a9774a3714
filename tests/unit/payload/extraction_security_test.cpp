// Extraction against attacks on the file system: something already at the unpack directory's
// name, something planted below it, a write that reports fewer bytes than it was given; and
// the descriptor the unpack directory is made with.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "launcher/process_state.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/extraction.h"
#include "payload/owner_only_descriptor.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"
#include "tests/fake/fresh_process.h"
#include "tests/unit/payload/blob_builder.h"
#include "text/wide_text.h"

namespace {

const std::u16string unpack = u"C:\\T\\onefile_4242_000001_AAAAAAAAAAA";
const std::u16string outside = u"C:\\users\\me\\docs";

std::string u8(const std::u16string& text) { return fake::utf8(text); }

// A descriptor in the system's string form, for the parts the launcher writes.
std::string sid_text(const uint8_t* sid) {
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (int i = 0; i < sid[1]; ++i) {
    const uint8_t* at = sid + 8 + 4 * i;
    text += "-" + std::to_string(at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24);
  }
  return text;
}

uint32_t le32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24;
}

std::string descriptor_text(const std::vector<uint8_t>& d) {
  if (d.size() < 20) return "(short)";
  uint16_t control = static_cast<uint16_t>(d[2] | d[3] << 8);
  std::string text;
  if (le32(&d[4]) != 0) text += "O:" + sid_text(&d[le32(&d[4])]);
  if (le32(&d[8]) != 0) text += "G:?";
  if (le32(&d[12]) != 0) text += "S:?";
  if (control & 0x4) {
    text += "D:";
    if (control & 0x1000) text += "P";
    const uint8_t* acl = &d[le32(&d[16])];
    size_t at = 8;
    for (int i = 0; i < (acl[4] | acl[5] << 8); ++i) {
      const uint8_t* ace = acl + at;
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%x", le32(ace + 4));
      std::string flags;
      const char* flag_names[] = {"OI", "CI", "NP", "IO", "ID"};
      for (int bit = 0; bit < 5; ++bit) {
        if (ace[1] & (1 << bit)) flags += flag_names[bit];
      }
      text += std::string("(") + (ace[0] == 0 ? "A" : "?") + ";" + flags + ";" +
              (le32(ace + 4) == 0x1F01FF ? "FA" : mask) + ";;;" + sid_text(ace + 8) + ")";
      at += ace[2] | ace[3] << 8;
    }
  }
  text += (control & 0x8000) ? " self-relative" : " absolute";
  return text;
}

class ExtractionSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::start_fresh_process();
    text::copy_bounded(launcher::process_state().unpack_directory.path, unpack.c_str(),
                       launcher::unpack_directory_capacity);
    fake::World& w = fake::world();
    w.directories.insert(outside);
    w.files[outside + u"\\letter.txt"] = "keep";
  }

  static fake::Ended extract_to_end(const std::vector<blob_builder::Entry>& entries) {
    fake::world().blob = blob_builder::blob_of(entries);
    return fake::run_to_end([] {
      payload::payload_open(launcher::process_state().reader, sys::attached_payload());
      launcher::mark_unpack_directory_in_use(launcher::process_state().unpack_directory);
      if (!payload::extract_archive(
              launcher::process_state().reader, launcher::process_state().extraction,
              launcher::process_state().unpack_directory.path, payload::Entries::all)) {
        diagnostics::fatal_message(diagnostics::msg_decode_failed);
      }
      fake::world().err += "(returned)";
      throw fake::Ended{fake::Ended::Kind::exit, -1};
    });
  }

  static void expect_outside_untouched(const std::string& what) {
    const fake::World& w = fake::world();
    for (const auto& [path, content] : w.files) {
      if (path.rfind(outside, 0) == 0) {
        EXPECT_EQ(u8(path), u8(outside + u"\\letter.txt")) << what;
        EXPECT_EQ(content, "keep") << what;
      }
    }
    for (const auto& directory : w.directories) {
      if (directory.rfind(outside, 0) == 0) {
        EXPECT_EQ(u8(directory), u8(outside)) << what;
      }
    }
  }
};

TEST_F(ExtractionSecurity, TheUnpackDirectoryIsMadeNewForTheUserAloneAndEverythingBelowInherits) {
  fake::Ended ended = extract_to_end({{u"app.dll", "MZ"}, {u"lib\\sub\\m.lua", "1"}});
  EXPECT_EQ(ended.code, -1) << fake::world().err;
  const fake::World& w = fake::world();
  ASSERT_TRUE(w.descriptors.count(unpack));
  EXPECT_EQ(descriptor_text(w.descriptors.at(unpack)),
            "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001) self-relative");
  // Created once, before anything below it, then each directory below from the top down.
  std::vector<std::string> created;
  for (const std::string& call : w.calls) {
    if (call.rfind("CreateDirectoryW ", 0) == 0) created.push_back(call.substr(17));
  }
  EXPECT_EQ(created, (std::vector<std::string>{"C:\\T", u8(unpack), u8(unpack + u"\\lib"),
                                               u8(unpack + u"\\lib\\sub")}));
  // Files: write access, no sharing at all, created new.
  EXPECT_EQ(w.count_call("CreateFileW " + u8(unpack + u"\\app.dll") + " 1073741824 0 1 0"), 1);
  EXPECT_EQ(w.files.at(unpack + u"\\lib\\sub\\m.lua"), "1");
}

// On Windows what is created without an owner of its own belongs to the token's default
// owner, which for an elevated administrator is the Administrators group: the child would
// refuse such a DLL. Each file and directory below the unpack directory names the user as
// its owner and takes its one entry from the unpack directory.
TEST_F(ExtractionSecurity, EverythingBelowIsOwnedByTheUserWhateverTheTokensDefaultOwner) {
  const std::vector<uint8_t> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    std::vector<uint8_t> default_owner;
  };
  const Case cases[] = {
      {"a standard user's token", fake::world().user_sid},
      {"an elevated administrator's token", administrators},
  };
  for (const Case& c : cases) {
    SetUp();
    fake::world().default_owner = c.default_owner;
    fake::Ended ended = extract_to_end({{u"app.dll", "MZ"}, {u"lib\\sub\\m.lua", "1"}});
    EXPECT_EQ(ended.code, -1) << c.what << ": " << fake::world().err;
    const fake::World& w = fake::world();
    const std::string directory = "O:" + user + "D:(A;OICIID;FA;;;" + user + ") self-relative";
    const std::string file = "O:" + user + "D:(A;ID;FA;;;" + user + ") self-relative";
    const std::pair<std::u16string, std::string> expected[] = {
        {unpack + u"\\lib", directory},
        {unpack + u"\\lib\\sub", directory},
        {unpack + u"\\app.dll", file},
        {unpack + u"\\lib\\sub\\m.lua", file},
    };
    for (const auto& [path, text] : expected) {
      ASSERT_TRUE(w.descriptors.count(path)) << c.what << ": " << u8(path);
      EXPECT_EQ(descriptor_text(w.descriptors.at(path)), text) << c.what << ": " << u8(path);
    }
    // The check a child makes accepts each of them.
    for (const auto& [path, text] : expected) {
      const std::vector<uint8_t>& d = w.descriptors.at(path);
      EXPECT_TRUE(
          payload::keeps_others_out(d.data(), d.size(), w.user_sid.data(), w.user_sid.size()))
          << c.what << ": " << u8(path);
    }
  }
}

TEST_F(ExtractionSecurity, SomethingAtTheUnpackDirectorysNameIsNeverWrittenInto) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"an empty directory", [] { fake::world().directories.insert(unpack); }},
      {"a directory with a decoy program DLL",
       [] {
         fake::world().directories.insert(unpack);
         fake::world().files[unpack + u"\\app.dll"] = "decoy";
       }},
      {"a link to another directory",
       [] {
         fake::world().links[unpack] = {outside, true};
       }},
      {"a file", [] { fake::world().files[unpack] = "x"; }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.plant();
    fake::Ended ended = extract_to_end({{u"app.dll", "MZ"}, {u"letter.txt", "overwritten"}});
    const fake::World& w = fake::world();
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit) << c.what;
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(w.err, "Error, the unpack directory '" + u8(unpack) + "' exists already.\n")
        << c.what;
    EXPECT_EQ(w.out, "") << c.what;
    EXPECT_EQ(w.count("CreateFileW"), 0) << c.what;
    expect_outside_untouched(c.what);
  }
}

// The attacker's race: the unpack directory exists (ours), and something appears inside it
// before the launcher gets there.
TEST_F(ExtractionSecurity, SomethingPlantedBelowTheUnpackDirectoryIsRefusedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::u16string refused_entry;
    std::string reason;  // the system's words for the failed call
  };
  const std::string exists_already =
      "[Error 183] Cannot create a file when that file already "
      "exists.";
  const std::string file_exists = "[Error 80] The file exists.";
  const Case cases[] = {
      {"a directory link where a directory of the archive goes",
       [] {
         fake::world().links[unpack + u"\\lib"] = {outside, true};
       },
       unpack + u"\\lib\\letter.txt", exists_already},
      {"a directory link deeper down, where the walk up would have met it first",
       [] {
         fake::world().links[unpack + u"\\lib"] = {outside, true};
       },
       unpack + u"\\lib\\sub\\letter.txt", exists_already},
      {"a plain directory nobody of this run made",
       [] { fake::world().directories.insert(unpack + u"\\lib"); }, unpack + u"\\lib\\letter.txt",
       exists_already},
      {"a file link where a file of the archive goes",
       [] {
         fake::world().links[unpack + u"\\letter.txt"] = {outside + u"\\letter.txt", false};
       },
       unpack + u"\\letter.txt", file_exists},
      {"a file where a file of the archive goes",
       [] { fake::world().files[unpack + u"\\letter.txt"] = "planted"; }, unpack + u"\\letter.txt",
       file_exists},
  };
  for (const Case& c : cases) {
    SetUp();
    const Case* planting = &c;
    fake::world().after_call = [planting](const std::string& call) {
      if (call == "CreateDirectoryW " + u8(unpack)) planting->plant();
    };
    std::u16string name = c.refused_entry.substr(unpack.size() + 1);
    fake::Ended ended = extract_to_end({{u"app.dll", "MZ"}, {name, "overwritten"}});
    const fake::World& w = fake::world();
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(w.err, "Error, failed to open '" + u8(c.refused_entry) + "' for writing.\n" +
                         c.reason + "\n")
        << c.what;
    expect_outside_untouched(c.what);
  }
}

TEST_F(ExtractionSecurity, AWriteThatTakesFewerBytesIsAWriteError) {
  struct Case {
    const char* what;
    uint64_t room;
    size_t second_file_kept;
  };
  const Case cases[] = {
      {"room for less than one chunk", 2 + 1000, 1000},
      {"room for one chunk and a little", 2 + 32768 + 5, 32768 + 5},
      {"no room at all", 2, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    fake::world().write_room = c.room;
    fake::Ended ended =
        extract_to_end({{u"app.dll", "MZ"}, {u"big.bin", blob_builder::noise(70000)}});
    const fake::World& w = fake::world();
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(w.err, "Error, couldn't unpack file to target path. ([Error 112] )\n") << c.what;
    EXPECT_EQ(w.files.at(unpack + u"\\big.bin").size(), c.second_file_kept) << c.what;
  }
}

TEST_F(ExtractionSecurity, WithTheCacheFullAnExistingPlainDirectoryBelowCountsAndALinkDoesNot) {
  // 1022 directories fill the cache (the home directory, C:\T and the unpack directory are
  // in it too); the archive then comes back to the first one.
  std::vector<blob_builder::Entry> entries = {{u"app.dll", "MZ"}};
  for (int i = 0; i < 1022; ++i) {
    entries.push_back({u"d" + fake::utf16(std::to_string(i)) + u"\\f", "x"});
  }
  entries.push_back({u"d0\\again", "y"});
  fake::Ended ended = extract_to_end(entries);
  EXPECT_EQ(ended.code, -1) << fake::world().err;
  EXPECT_EQ(fake::world().files.at(unpack + u"\\d0\\again"), "y");

  // Once the cache is full, a link planted at a name the archive has not reached yet.
  SetUp();
  fake::world().after_call = [](const std::string& call) {
    if (call == "CreateDirectoryW " + u8(unpack + u"\\d1021")) {
      fake::world().links[unpack + u"\\late"] = {outside, true};
    }
  };
  entries.back() = {u"late\\x", "y"};
  ended = extract_to_end(entries);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().err, "Error, failed to open '" + u8(unpack) +
                                   "\\late\\x' for writing.\n[Error 183] Cannot create a file "
                                   "when that file already exists.\n");
  expect_outside_untouched("cache full, link");
}

}  // namespace
