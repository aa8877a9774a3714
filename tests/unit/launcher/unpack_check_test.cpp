// The child's check of the unpack directory and the program DLL before it loads anything,
// against what an attacker who chooses the child's environment can put there.
#include "launcher/unpack_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/main_flow.h"
#include "payload/owner_only_descriptor.h"
#include "tests/fake/fake_system.h"
#include "tests/fake/fresh_process.h"
#include "tests/unit/launcher/descriptors.h"
#include "tests/unit/payload/blob_builder.h"

namespace {

const std::u16string own_path = u"C:\\Apps\\tool.exe";
const std::u16string unpack = u"C:\\T\\onefile_100_123456_AbCdEfGhIj_";
const std::u16string dll = unpack + u"\\app.dll";
const std::u16string elsewhere = u"C:\\users\\me\\planted";

using launcher_test::other_user;
using launcher_test::owner_only;

// An ACE appended to a descriptor made by build_owner_only_descriptor: `who` gets `mask`.
std::vector<uint8_t> with_ace(std::vector<uint8_t> d, const std::vector<uint8_t>& who,
                              uint32_t mask, uint8_t type = 0) {
  const size_t dacl = d[16] | d[17] << 8;
  const uint16_t size = static_cast<uint16_t>(8 + who.size());
  d.insert(d.end(), {type, 0, static_cast<uint8_t>(size), 0, static_cast<uint8_t>(mask),
                     static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask >> 16),
                     static_cast<uint8_t>(mask >> 24)});
  d.insert(d.end(), who.begin(), who.end());
  uint16_t acl_size = static_cast<uint16_t>((d[dacl + 2] | d[dacl + 3] << 8) + size);
  d[dacl + 2] = static_cast<uint8_t>(acl_size);
  d[dacl + 3] = static_cast<uint8_t>(acl_size >> 8);
  d[dacl + 4] = static_cast<uint8_t>(d[dacl + 4] + 1);
  return d;
}

const std::vector<uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const std::vector<uint8_t> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};

// An open of another process that shares everything, as one that means to swap the file.
void hold(const std::u16string& path, uint32_t access) {
  sys::Handle held = sys::create_file(
      path.c_str(), access, sys::file_share_read | sys::file_share_write | sys::file_share_delete,
      sys::open_existing, sys::file_flag_backup_semantics);
  ASSERT_NE(held, sys::invalid_handle) << fake::utf8(path);
}

class UnpackCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::start_fresh_process();
    fake::World& w = fake::world();
    w.module_file_name = own_path;
    w.processes[100] = own_path;
    w.environment[u"VORLEX_ONEFILE_PARENT"] = u"100";
    w.environment[u"VORLEX_ONEFILE_TIME_US"] = u"123456";
    w.environment[u"VORLEX_ONEFILE_RANDOM"] = u"AbCdEfGhIj_";
    w.blob = blob_builder::blob_of({{u"app.dll", "MZ"}});
    // What the parent made: the directory owner-only, the DLL inherits it.
    w.directories.insert(unpack);
    w.descriptors[unpack] = owner_only(w.user_sid);
    w.files[dll] = "MZ";
    fake::Dll program;
    program.run_code = [](int32_t, char16_t**, const char16_t*) { return 7; };
    w.dlls[dll] = program;
  }

  static fake::Ended run_child() {
    return fake::run_to_end([] {
      int32_t code = launcher::launcher_main();
      throw fake::Ended{fake::Ended::Kind::exit, 1000 + code};
    });
  }
};

TEST_F(UnpackCheck, TheDirectoryAndTheDllTheParentMadeAreLoaded) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"as the parent made them", [] {}},
      // Wine shows no DACL it was given: it makes one up from the Unix mode, with reading
      // for everyone and without the protection bit.
      {"the descriptor Wine makes up for mode 755", [] { fake::world().descriptors.clear(); }},
      {"a right to change it for LocalSystem, and a deny entry for anyone",
       [] {
         fake::World& w = fake::world();
         const std::vector<uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
         w.descriptors[unpack] =
             with_ace(with_ace(owner_only(w.user_sid), system, 0x1F01FF), everyone, 0x1F01FF, 1);
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    fake::Ended ended = run_child();
    EXPECT_EQ(ended.code, 1007) << c.what << ": " << fake::world().err;
    // Held, shared for reading only, until the DLL is loaded, then let go.
    const fake::World& w = fake::world();
    EXPECT_EQ(w.count_call("CreateFileW \\\\?\\" + fake::utf8(dll) + " 131201 1 3 35651584"), 1)
        << c.what;
    EXPECT_EQ(w.count_call("CloseHandle " + fake::utf8(dll)), 1) << c.what;
  }
}

TEST_F(UnpackCheck, AnythingElseEndsWithLoadDllAndLoadsNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t code;
  };
  const Case cases[] = {
      {"no such directory (values of another run)",
       [] {
         fake::World& w = fake::world();
         w.directories.erase(unpack);
         w.files.clear();
       },
       2},
      {"the directory is a link to one the attacker filled",
       [] {
         fake::World& w = fake::world();
         w.directories.erase(unpack);
         w.files.clear();
         w.directories.insert(elsewhere);
         w.files[elsewhere + u"\\app.dll"] = "MZ planted";
         w.links[unpack] = {elsewhere, true};
       },
       5},
      {"the directory belongs to another user",
       [] { fake::world().descriptors[unpack] = owner_only(other_user); }, 5},
      {"others may add files to the directory",
       [] {
         fake::World& w = fake::world();
         w.descriptors[unpack] = with_ace(owner_only(w.user_sid), everyone, 0x2);
       },
       5},
      {"Administrators inherited full control (a directory the user made by hand)",
       [] {
         fake::World& w = fake::world();
         w.descriptors[unpack] = with_ace(owner_only(w.user_sid), administrators, 0x1F01FF);
       },
       5},
      {"no DLL in it", [] { fake::world().files.clear(); }, 2},
      {"the DLL is a link to a file elsewhere",
       [] {
         fake::World& w = fake::world();
         w.files.erase(dll);
         w.directories.insert(elsewhere);
         w.files[elsewhere + u"\\app.dll"] = "MZ planted";
         w.links[dll] = {elsewhere + u"\\app.dll", false};
       },
       5},
      {"the DLL's handle resolves elsewhere (a link the system does not report)",
       [] { fake::world().final_paths[dll] = u"\\\\?\\C:\\users\\me\\planted\\app.dll"; }, 5},
      {"the DLL is a directory",
       [] {
         fake::World& w = fake::world();
         w.files.clear();
         w.directories.insert(dll);
       },
       5},
      {"the DLL belongs to another user",
       [] { fake::world().descriptors[dll] = owner_only(other_user); }, 5},
      // What is open for writing or deleting elsewhere could change after the check.
      {"someone holds the DLL open for writing", [] { hold(dll, sys::generic_write); },
       sys::error_sharing_violation},
      {"someone holds the directory open for deleting (to rename it)",
       [] { hold(unpack, sys::delete_access); }, sys::error_sharing_violation},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    fake::Ended ended = run_child();
    const fake::World& w = fake::world();
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit) << c.what;
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(w.err.rfind("Error, load DLL. ([Error " + std::to_string(c.code) + "] ", 0), 0u)
        << c.what << ": " << w.err;
    EXPECT_EQ(w.count("LoadLibraryExW"), 0) << c.what;
    EXPECT_EQ(w.count("AddDllDirectory"), 0) << c.what;
  }
}

// Between the check and the load, what a swap needs is refused: writing the DLL, deleting or
// renaming it or its directory. On Windows a handle holds this off only when it has data
// access; the loader's own open, which shares reading, still gets through.
TEST_F(UnpackCheck, WhileCheckedTheDllAndItsDirectoryCannotBeWrittenOrRenamed) {
  struct Attempt {
    const char* what;
    std::u16string path;
    uint32_t access;
  };
  const Attempt attempts[] = {
      {"the DLL for writing", dll, sys::generic_write},
      {"the DLL for deleting or renaming", dll, sys::delete_access},
      {"the directory for deleting or renaming", unpack, sys::delete_access},
  };
  auto try_all = [&attempts] {
    std::vector<uint32_t> errors;
    for (const Attempt& a : attempts) {
      sys::Handle h =
          sys::create_file(a.path.c_str(), a.access,
                           sys::file_share_read | sys::file_share_write | sys::file_share_delete,
                           sys::open_existing, sys::file_flag_backup_semantics);
      errors.push_back(h == sys::invalid_handle ? sys::get_last_error() : 0);
      if (h != sys::invalid_handle) sys::close_handle(h);
    }
    return errors;
  };
  std::vector<uint32_t> while_checked;
  fake::world().after_call = [&](const std::string& call) {
    if (!while_checked.empty() || call.rfind("AddDllDirectory ", 0) != 0) return;
    while_checked = try_all();
  };
  fake::Ended ended = run_child();
  EXPECT_EQ(ended.code, 1007) << fake::world().err;
  const uint32_t refused = sys::error_sharing_violation;
  EXPECT_EQ(while_checked, (std::vector<uint32_t>{refused, refused, refused}));
  // Let go once the DLL is loaded.
  fake::world().after_call = nullptr;
  EXPECT_EQ(try_all(), (std::vector<uint32_t>{0, 0, 0}));
}

}  // namespace
