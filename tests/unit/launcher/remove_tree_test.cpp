// The removal walk against the in-memory system: what goes, what stays, and that nothing
// outside the tree is ever touched, grouped by what the tree holds or what is done to it.
#include "launcher/remove_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"

namespace {

const std::u16string root = u"C:\\T\\onefile_run";

// A tree outside the unpack directory that links point into; it must stay whole.
void add_outside_tree() {
  fake::World& w = fake::world();
  w.directories.insert(u"C:\\users\\me\\docs");
  w.directories.insert(u"C:\\users\\me\\docs\\deep");
  w.files[u"C:\\users\\me\\docs\\letter.txt"] = "keep";
  w.files[u"C:\\users\\me\\docs\\deep\\notes.txt"] = "keep";
}

void expect_outside_tree_intact(const std::string& what) {
  const fake::World& w = fake::world();
  EXPECT_TRUE(w.directories.count(u"C:\\users\\me\\docs\\deep")) << what;
  EXPECT_EQ(w.files.count(u"C:\\users\\me\\docs\\letter.txt"), 1u) << what;
  EXPECT_EQ(w.files.count(u"C:\\users\\me\\docs\\deep\\notes.txt"), 1u) << what;
  EXPECT_TRUE(w.read_only.empty() || w.read_only.count(u"C:\\users\\me\\docs\\letter.txt")) << what;
}

// Nothing at all left below the root, the root included.
bool nothing_left() {
  const fake::World& w = fake::world();
  for (const auto& d : w.directories)
    if (d.rfind(root, 0) == 0) return false;
  for (const auto& f : w.files)
    if (f.first.rfind(root, 0) == 0) return false;
  for (const auto& l : w.links)
    if (l.first.rfind(root, 0) == 0) return false;
  return true;
}

// Every open for deletion named a path below the root in \\?\ form.
void expect_only_the_tree_opened_for_deletion(const std::string& what,
                                              const std::u16string& long_root) {
  for (const std::string& call : fake::world().calls) {
    if (call.rfind("CreateFileW", 0) != 0 || call.find(" 65920 ") == std::string::npos) continue;
    EXPECT_EQ(call.rfind("CreateFileW " + fake::utf8(long_root), 0), 0u) << what << ": " << call;
  }
}

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override { launcher_test::start_fresh_process(); }
};

TEST_F(RemoveTree, RemovesEveryKindOfEntryBottomUp) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"an empty directory", [] {}},
      {"files and directories three levels deep",
       [] {
         fake::World& w = fake::world();
         w.directories.insert(root + u"\\a");
         w.directories.insert(root + u"\\a\\b");
         w.directories.insert(root + u"\\a\\b\\c");
         w.files[root + u"\\top.dll"] = "MZ";
         w.files[root + u"\\a\\b\\c\\leaf.txt"] = "x";
         w.files[root + u"\\a\\one.txt"] = "x";
       }},
      {"read-only files and a read-only directory",
       [] {
         fake::World& w = fake::world();
         w.directories.insert(root + u"\\ro");
         w.files[root + u"\\ro\\f.txt"] = "x";
         w.files[root + u"\\g.txt"] = "x";
         w.read_only = {root + u"\\ro", root + u"\\ro\\f.txt", root + u"\\g.txt"};
       }},
      {"a read-only unpack directory", [] { fake::world().read_only.insert(root); }},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    fake::world().directories.insert(root);
    c.arrange();
    EXPECT_TRUE(launcher::remove_tree(root.c_str())) << c.what;
    EXPECT_TRUE(nothing_left()) << c.what;
    EXPECT_TRUE(fake::world().read_only.empty()) << c.what;
    EXPECT_TRUE(fake::world().directories.count(u"C:\\T")) << c.what;
    EXPECT_EQ(fake::world().out + fake::world().err, "") << c.what;
  }
}

// A program may create paths far beyond the 4096 units of the launcher's own buffers, and
// far deeper than a recursion on the stack could follow; the walk keeps its levels on the
// heap.
TEST_F(RemoveTree, RemovesATreeDeeperThanAnyBufferOfTheLauncher) {
  fake::World& w = fake::world();
  std::u16string path = root;
  w.directories.insert(path);
  for (int level = 0; level < 150; ++level) {
    path +=
        u"\\level-" + fake::utf16(std::to_string(1000 + level)) + u"-of-a-tree-that-a-program-made";
    w.directories.insert(path);
  }
  ASSERT_GT(path.size(), 5000u);
  w.files[path + u"\\deepest.txt"] = "x";
  EXPECT_TRUE(launcher::remove_tree(root.c_str()));
  EXPECT_TRUE(nothing_left());
}

TEST_F(RemoveTree, ALinkIsRemovedAsALinkAndItsTargetStaysWhole) {
  struct Case {
    const char* what;
    std::u16string link;
    fake::World::Link points_to;
  };
  const Case cases[] = {
      {"a directory link at the top", root + u"\\lib", {u"C:\\users\\me\\docs", true}},
      {"a junction two levels down", root + u"\\a\\b\\lib", {u"C:\\users\\me\\docs", true}},
      {"a file link", root + u"\\a\\letter.txt", {u"C:\\users\\me\\docs\\letter.txt", false}},
      {"a read-only target", root + u"\\ro", {u"C:\\users\\me\\docs\\letter.txt", false}},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    add_outside_tree();
    w.read_only.insert(u"C:\\users\\me\\docs\\letter.txt");
    w.directories.insert(root);
    w.directories.insert(root + u"\\a");
    w.directories.insert(root + u"\\a\\b");
    w.files[root + u"\\a\\b\\x.txt"] = "x";
    w.links[c.link] = c.points_to;

    EXPECT_TRUE(launcher::remove_tree(root.c_str())) << c.what;

    EXPECT_TRUE(nothing_left()) << c.what;
    expect_outside_tree_intact(c.what);
    EXPECT_TRUE(w.read_only.count(u"C:\\users\\me\\docs\\letter.txt")) << c.what;
    // The link was never entered: nothing below it was listed.
    EXPECT_EQ(w.count_call("FindFirstFileExW \\\\?\\" + fake::utf8(c.link) + "\\*"), 0) << c.what;
    expect_only_the_tree_opened_for_deletion(c.what, u"\\\\?\\" + root);
  }
}

// Where the system's delete follows a link it does not report (Wine opens a link's target
// even with FILE_FLAG_OPEN_REPARSE_POINT), the handle resolves outside the tree, and the walk
// leaves that entry and the directories above it.
TEST_F(RemoveTree, AnEntryWhoseHandleResolvesElsewhereIsLeftAlone) {
  fake::World& w = fake::world();
  add_outside_tree();
  w.directories.insert(root);
  w.files[root + u"\\letter.txt"] = "the link, as the system would show it";
  w.final_paths[root + u"\\letter.txt"] = u"\\\\?\\C:\\users\\me\\docs\\letter.txt";
  w.files[root + u"\\other.txt"] = "x";

  EXPECT_FALSE(launcher::remove_tree(root.c_str()));

  EXPECT_EQ(w.files.count(root + u"\\letter.txt"), 1u);
  EXPECT_EQ(w.files.count(root + u"\\other.txt"), 0u);
  EXPECT_TRUE(w.directories.count(root));
  expect_outside_tree_intact("resolved elsewhere");
}

// The attacker's race: a directory of the tree is replaced by a link after the walk looked
// at it and before it lists it. Whatever the listing then shows lies outside, and no entry
// of it resolves to the path the walk expects.
TEST_F(RemoveTree, ADirectorySwappedForALinkDuringTheWalkLeadsNowhere) {
  fake::World& w = fake::world();
  add_outside_tree();
  w.directories.insert(root);
  w.directories.insert(root + u"\\lib");
  w.files[root + u"\\lib\\mod.lua"] = "x";
  w.after_call = [](const std::string& call) {
    if (call == "GetFileInformationByHandle C:\\T\\onefile_run\\lib") {
      fake::World& world = fake::world();
      world.files.erase(root + u"\\lib\\mod.lua");
      world.directories.erase(root + u"\\lib");
      world.links[root + u"\\lib"] = {u"C:\\users\\me\\docs", true};
    }
  };

  launcher::remove_tree(root.c_str());

  expect_outside_tree_intact("swapped");
  expect_only_the_tree_opened_for_deletion("swapped", u"\\\\?\\" + root);
}

TEST_F(RemoveTree, TheUnpackDirectoryItselfReplacedByALinkIsRemovedAsALink) {
  fake::World& w = fake::world();
  add_outside_tree();
  w.links[root] = {u"C:\\users\\me\\docs", true};
  EXPECT_TRUE(launcher::remove_tree(root.c_str()));
  EXPECT_FALSE(w.links.count(root));
  expect_outside_tree_intact("root link");
}

TEST_F(RemoveTree, WorksOnAShareAndInLongFormAndTreatsAGoneDirectoryAsDone) {
  struct Case {
    const char* what;
    std::u16string directory;  // as passed
    std::u16string stored;     // as the fake holds it
  };
  const Case cases[] = {
      {"a drive path", root, root},
      {"a trailing backslash", root + u"\\", root},
      {"already in long form", u"\\\\?\\" + root, root},
      {"a share", u"\\\\server\\share\\onefile_run", u"\\\\server\\share\\onefile_run"},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    w.directories.insert(u"\\\\server\\share");
    w.directories.insert(c.stored);
    w.files[c.stored + u"\\f.txt"] = "x";
    EXPECT_TRUE(launcher::remove_tree(c.directory.c_str())) << c.what;
    EXPECT_FALSE(w.directories.count(c.stored)) << c.what;
    EXPECT_FALSE(w.files.count(c.stored + u"\\f.txt")) << c.what;
    // The other thread (or an earlier attempt) got there first.
    EXPECT_TRUE(launcher::remove_tree(c.directory.c_str())) << c.what;
  }
}

// The console handler's walk and the main thread's may overlap: entries that vanish between
// the listing and the open are skipped, and the walk still ends with the directory gone.
TEST_F(RemoveTree, EntriesRemovedByTheOtherThreadMeanwhileAreSkipped) {
  fake::World& w = fake::world();
  w.directories.insert(root);
  w.directories.insert(root + u"\\sub");
  for (int i = 0; i < 5; ++i) w.files[root + u"\\sub\\f" + fake::utf16(std::to_string(i))] = "x";
  w.after_call = [](const std::string& call) {
    if (call == "FindFirstFileExW \\\\?\\C:\\T\\onefile_run\\sub\\*") {
      for (int i = 0; i < 5; i += 2) {
        fake::world().files.erase(root + u"\\sub\\f" + fake::utf16(std::to_string(i)));
      }
    }
  };
  EXPECT_TRUE(launcher::remove_tree(root.c_str()));
  EXPECT_TRUE(nothing_left());
}

TEST_F(RemoveTree, AHeldFileLeavesItsDirectoriesAndEverythingElseGoes) {
  fake::World& w = fake::world();
  w.directories.insert(root);
  w.directories.insert(root + u"\\data");
  w.directories.insert(root + u"\\other");
  w.files[root + u"\\data\\held.txt"] = "x";
  w.files[root + u"\\data\\free.txt"] = "x";
  w.files[root + u"\\other\\free.txt"] = "x";
  w.locked_files.insert(root + u"\\data\\held.txt");
  EXPECT_FALSE(launcher::remove_tree(root.c_str()));
  EXPECT_EQ(w.files.size(), 1u);
  EXPECT_TRUE(w.directories.count(root + u"\\data"));
  EXPECT_FALSE(w.directories.count(root + u"\\other"));
  EXPECT_EQ(w.out + w.err, "");
}

TEST_F(RemoveTree, NoMemoryForTheWalkMeansNoAttemptAndNoHarm) {
  fake::World& w = fake::world();
  w.directories.insert(root);
  w.fail("malloc", 1, 0, true);
  EXPECT_FALSE(launcher::remove_tree(root.c_str()));
  EXPECT_TRUE(w.directories.count(root));
}

// While a directory is emptied nobody can rename or delete it (a link put in its place
// would send the rest of the walk elsewhere); its own entries still go.
TEST_F(RemoveTree, ADirectoryBeingEmptiedCannotBeRenamedMeanwhile) {
  fake::World& w = fake::world();
  w.directories.insert(root);
  w.directories.insert(root + u"\\data");
  w.files[root + u"\\data\\a.txt"] = "x";
  w.files[root + u"\\b.txt"] = "x";
  std::vector<uint32_t> errors;
  w.after_call = [&](const std::string& call) {
    if (!errors.empty() ||
        call != "SetFileInformationByHandle disposition " + fake::utf8(root + u"\\data\\a.txt")) {
      return;
    }
    for (const std::u16string& directory : {root + u"\\data", root}) {
      sys::Handle h =
          sys::create_file(directory.c_str(), sys::delete_access,
                           sys::file_share_read | sys::file_share_write | sys::file_share_delete,
                           sys::open_existing, sys::file_flag_backup_semantics);
      errors.push_back(h == sys::invalid_handle ? sys::get_last_error() : 0);
      if (h != sys::invalid_handle) sys::close_handle(h);
    }
  };
  EXPECT_TRUE(launcher::remove_tree(root.c_str()));
  EXPECT_EQ(errors,
            (std::vector<uint32_t>{sys::error_sharing_violation, sys::error_sharing_violation}));
  EXPECT_TRUE(nothing_left());
}

}  // namespace
