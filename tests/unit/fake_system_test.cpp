// The fake's own command-line parser is the judge of the quoting round trips, so it is
// checked here against the documented examples of the Windows argument rules; and the
// Windows rules the fake stands in for where Wine behaves otherwise (sharing, owners).
#include "tests/fake/fake_system.h"

#include <gtest/gtest.h>

#include "tests/fake/fresh_process.h"

namespace {

TEST(FakeCommandLine, SplitsByTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"p \"a b c\" d e", {u"p", u"a b c", u"d", u"e"}},
      {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"\"C:\\dir with space\\p.exe\" \"\"", {u"C:\\dir with space\\p.exe", u""}},
      {u"p   x\t\ty", {u"p", u"x", u"y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fake::split_command_line(c.line), c.args) << fake::utf8(c.line);
  }
}

// Sharing is checked only between opens that hold read or write data, append, execute or
// DELETE access (MS-FSA 2.1.5.1.2.2); an open with READ_CONTROL or attribute rights alone
// neither refuses others nor is refused.
TEST(FakeSharing, OnlyOpensWithDataOrDeleteAccessTakePart) {
  const std::u16string file = u"C:\\T\\f.dll";
  constexpr uint32_t share_all =
      sys::file_share_read | sys::file_share_write | sys::file_share_delete;
  constexpr uint32_t read_data = sys::file_read_data | sys::read_control;
  constexpr uint32_t query = sys::read_control | sys::file_read_attributes;
  struct Case {
    const char* what;
    uint32_t held_access, held_share, access, share;
    bool opens;
  };
  const Case cases[] = {
      {"a query handle holds nothing off writing", query, sys::file_share_read, sys::generic_write,
       share_all, true},
      {"nor deleting", query, 0, sys::delete_access, share_all, true},
      {"a read handle shared for reading refuses writing", read_data, sys::file_share_read,
       sys::generic_write, share_all, false},
      {"and deleting", read_data, sys::file_share_read, sys::delete_access, share_all, false},
      {"and lets reading with execute through (the loader)", read_data, sys::file_share_read,
       0x20 | sys::file_read_data, sys::file_share_read | sys::file_share_delete, true},
      {"and a query handle that shares nothing", read_data, sys::file_share_read, query, 0, true},
      {"a reader that does not share writing is refused by a writer", sys::generic_write, share_all,
       read_data, sys::file_share_read, false},
      {"a query handle is not refused by a writer", sys::generic_write, 0, query,
       sys::file_share_read, true},
      {"a reader that does not share deleting is refused by a deleter", sys::delete_access,
       share_all, read_data, sys::file_share_read | sys::file_share_write, false},
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    fake::world().files[file] = "MZ";
    sys::Handle held =
        sys::create_file(file.c_str(), c.held_access, c.held_share, sys::open_existing, 0);
    ASSERT_NE(held, sys::invalid_handle) << c.what;
    sys::Handle second = sys::create_file(file.c_str(), c.access, c.share, sys::open_existing, 0);
    EXPECT_EQ(second != sys::invalid_handle, c.opens) << c.what;
    if (!c.opens) {
      EXPECT_EQ(sys::get_last_error(), sys::error_sharing_violation) << c.what;
    }
    // Once the first handle is closed, nothing stands in the way.
    sys::close_handle(held);
    if (second != sys::invalid_handle) sys::close_handle(second);
    sys::Handle later = sys::create_file(file.c_str(), c.access, c.share, sys::open_existing, 0);
    EXPECT_NE(later, sys::invalid_handle) << c.what;
  }
}

// One sharing check for every open of a file, whoever holds the other: a handle of this
// process or an open of another process (generic rights mapped on both sides). The image open
// of CreateProcessW (execute, sharing read and delete), the loader's and DeleteFileW's meet it
// as CreateFileW does.
TEST(FakeSharing, EveryOpenMeetsTheOpensOfThisAndOtherProcessesAlike) {
  const std::u16string file = u"C:\\Apps\\tool.exe";
  constexpr uint32_t share_all =
      sys::file_share_read | sys::file_share_write | sys::file_share_delete;
  struct Case {
    const char* what;
    uint32_t held_access, held_share;
    bool renames, writes, starts, loads, deletes;
  };
  const Case cases[] = {
      {"the launcher's hold of its executable", sys::file_execute | sys::file_read_attributes,
       sys::file_share_read, false, false, true, true, false},
      {"a reader sharing reading only", sys::generic_read, sys::file_share_read, false, false, true,
       true, false},
      {"a reader sharing everything", sys::generic_read, share_all, true, true, true, true, true},
      {"a reader sharing nothing", sys::generic_read, 0, false, false, false, false, false},
      {"a writer sharing everything", sys::generic_write, share_all, true, true, false, false,
       true},
      {"one who may rename it, sharing everything", sys::delete_access, share_all, true, true, true,
       true, true},
      {"attributes alone, sharing nothing", sys::file_read_attributes, 0, true, true, true, true,
       true},
  };
  enum class Holder { this_process, another_process };
  for (Holder holder : {Holder::this_process, Holder::another_process}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.what) + (holder == Holder::this_process ? ", here" : ", elsewhere");
      auto arrange = [&] {
        fake::start_fresh_process();
        fake::World& w = fake::world();
        w.files[file] = "MZ";
        w.dlls[file] = fake::Dll{};
        if (holder == Holder::another_process) {
          w.opened_elsewhere.insert({file, {c.held_access, c.held_share}});
        } else {
          ASSERT_NE(
              sys::create_file(file.c_str(), c.held_access, c.held_share, sys::open_existing, 0),
              sys::invalid_handle)
              << what;
        }
      };
      auto opens = [&](uint32_t access) {
        arrange();
        sys::Handle h = sys::create_file(file.c_str(), access, share_all, sys::open_existing, 0);
        return h != sys::invalid_handle;
      };
      EXPECT_EQ(opens(sys::delete_access), c.renames) << what;
      EXPECT_EQ(opens(sys::generic_write), c.writes) << what;
      arrange();
      sys::ProcessInformation created = {};
      EXPECT_EQ(sys::create_process(file.c_str(), nullptr, false, 0, {}, &created), c.starts)
          << what;
      if (!c.starts) {
        EXPECT_EQ(sys::get_last_error(), sys::error_sharing_violation) << what;
      }
      arrange();
      EXPECT_EQ(sys::load_library_ex(file.c_str(), 0) != nullptr, c.loads) << what;
      arrange();
      EXPECT_EQ(sys::delete_file(file.c_str()), c.deletes) << what;
      EXPECT_EQ(fake::world().files.count(file) == 0, c.deletes) << what;
    }
  }
}

// A file another process keeps locked was opened there for reading, sharing reading and
// writing but not deleting: what that refuses, and only that.
TEST(FakeSharing, ALockedFileRefusesDeletingAndOpensThatDoNotShareReading) {
  const std::u16string file = u"C:\\T\\held.txt";
  constexpr uint32_t share_all =
      sys::file_share_read | sys::file_share_write | sys::file_share_delete;
  struct Case {
    const char* what;
    uint32_t access, share;
    bool opens;
  };
  const Case cases[] = {
      {"deleting", sys::delete_access, share_all, false},
      {"writing", sys::generic_write, share_all, true},
      {"reading", sys::generic_read, share_all, true},
      {"reading, sharing deleting alone", sys::generic_read, sys::file_share_delete, false},
      {"attributes, sharing nothing", sys::file_read_attributes, 0, true},
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    fake::world().files[file] = "x";
    fake::world().locked_files.insert(file);
    sys::Handle h = sys::create_file(file.c_str(), c.access, c.share, sys::open_existing, 0);
    EXPECT_EQ(h != sys::invalid_handle, c.opens) << c.what;
  }
  EXPECT_FALSE(sys::delete_file(file.c_str()));
  EXPECT_EQ(sys::get_last_error(), sys::error_sharing_violation);
}

// A new file or directory belongs to the token's default owner unless it is created with an
// owner of its own, never to the owner of the directory it is made in.
TEST(FakeOwners, ANewObjectGetsTheTokensDefaultOwnerOrTheOneItIsCreatedWith) {
  const std::vector<uint8_t> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};
  auto owner_of = [](const std::u16string& path) {
    const std::vector<uint8_t>& d = fake::world().descriptors.at(path);
    const size_t at = d[4] | d[5] << 8;
    return std::vector<uint8_t>(d.begin() + at, d.begin() + at + 8 + 4 * d[at + 1]);
  };
  fake::start_fresh_process();
  fake::World& w = fake::world();
  const std::vector<uint8_t> user = w.user_sid;
  w.default_owner = administrators;
  // O:<user> alone.
  std::vector<uint8_t> owner_only = {1, 0, 0x00, 0x80, 20, 0, 0, 0, 0, 0,
                                     0, 0, 0,    0,    0,  0, 0, 0, 0, 0};
  owner_only.insert(owner_only.end(), user.begin(), user.end());
  ASSERT_TRUE(sys::create_directory_with_descriptor(u"C:\\T\\mine", owner_only.data(),
                                                    static_cast<uint32_t>(owner_only.size())));
  ASSERT_TRUE(sys::create_directory(u"C:\\T\\mine\\plain"));
  sys::Handle file =
      sys::create_file(u"C:\\T\\mine\\plain.txt", sys::generic_write, 0, sys::create_new, 0);
  ASSERT_NE(file, sys::invalid_handle);
  sys::close_handle(file);
  file = sys::create_file_with_descriptor(u"C:\\T\\mine\\owned.txt", sys::generic_write, 0,
                                          sys::create_new, 0, owner_only.data(),
                                          static_cast<uint32_t>(owner_only.size()));
  ASSERT_NE(file, sys::invalid_handle);
  sys::close_handle(file);
  EXPECT_EQ(owner_of(u"C:\\T\\mine"), user);
  EXPECT_EQ(owner_of(u"C:\\T\\mine\\plain"), administrators);
  EXPECT_EQ(owner_of(u"C:\\T\\mine\\plain.txt"), administrators);
  EXPECT_EQ(owner_of(u"C:\\T\\mine\\owned.txt"), user);
}

}  // namespace
