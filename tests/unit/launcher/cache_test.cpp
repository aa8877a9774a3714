// The cache between runs against the fake system: what Wine cannot show (an elevated start
// beside an unelevated one, a base another user owns, a rename that antivirus refuses, an
// abandoned mutex, a version another run holds), and the call log of a warm start.
#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/cache_record.h"
#include "launcher/main_flow.h"
#include "launcher/process_state.h"
#include "pack/archive/cache_index_writer.h"
#include "pack/byte_io.h"
#include "payload/owner_only_descriptor.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"
#include "tests/unit/payload/blob_builder.h"

namespace {

// Drives launcher_main over a fake machine and judges the cache by what remains: the directory the
// start ran from, the files below the name directory and the log of system calls. A typical test
// fills the cache with one start, calls fresh_start to become a new process on the same disk,
// disturbs the disk or its named objects, and starts again. Order matters: object names come from
// the state of the last start, so they are read before fresh_start, and planned failures go in
// after it because it rebuilds the world. Whether a start uses the version or falls back to a
// per-run directory, the program's exit code must come back.
const std::u16string own_path = u"C:\\Apps\\tool.exe";
const std::u16string local = u"C:\\users\\me\\AppData\\Local";
const std::u16string name_directory = local + u"\\onefile\\tool";
const std::u16string key = u"0123456789abcdef0123456789abcdef";
const std::u16string version = name_directory + u"\\" + key;
const std::u16string other_version = name_directory + u"\\fedcba9876543210fedcba9876543210";

const std::vector<blob_builder::Entry> entries = {
    {u"app.dll", "MZ"}, {u"lib\\helper.dll", "MZ-helper"}, {u"lib\\data\\x.txt", "xyz"}};

// The index is gathered while the archive's bytes pass through the sink; what arrives in the sink
// behind it is ignored.
std::vector<uint8_t> index_of(const std::vector<blob_builder::Entry>& files) {
  pack::MemorySink discard;
  pack::CacheIndexSink sink(discard);
  sink.write(blob_builder::archive(files));
  return sink.index();
}

// The index length has to agree with the index that fresh_start installs, so both come from
// index_of(entries). The texts are copied without a terminator; what follows them is whatever
// empty_cache_record put there.
std::vector<uint8_t> record_bytes(uint32_t flags) {
  payload::CacheRecord record = payload::empty_cache_record();
  record.flags = flags;
  record.index_rva = 0x1000;
  record.index_length = static_cast<uint32_t>(index_of(entries).size());
  const std::u16string base = u"{CACHE_DIR}";
  std::copy(base.begin(), base.end(), record.base);
  const std::u16string name = u"tool";
  std::copy(name.begin(), name.end(), record.name);
  std::copy(key.begin(), key.end(), record.key);
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// Put on directories that a test plants, so that they look like ones this user's launcher made and
// ownership is not what decides the outcome.
std::vector<uint8_t> owner_only() {
  const fake::World& w = fake::world();
  uint8_t descriptor[payload::owner_only_descriptor_capacity];
  size_t length = payload::build_owner_only_descriptor(w.user_sid.data(), w.user_sid.size(),
                                                       descriptor, sizeof descriptor);
  return {descriptor, descriptor + length};
}

// rfind with position 0 can match at the very start only, so the rest of the text is not searched.
bool starts_with(const std::u16string& text, const std::u16string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { fresh_start(); }

  // A new launcher process of the same user on the same machine: the file system and the
  // named objects that other processes hold stay; this process's handles are gone.
  void fresh_start(uint32_t flags = payload::cache_flag_on) {
    // A copy, not a reference: the next line resets the world this is taken from. Whatever is not
    // carried over below, such as elevation, planned failures or the environment, starts from the
    // defaults.
    fake::World previous = fake::world();
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    w.module_file_name = own_path;
    w.directories = previous.directories;
    w.directories.insert({u"C:\\users\\me\\AppData", local});
    w.files = previous.files;
    w.files[own_path] = "MZ";
    w.descriptors = previous.descriptors;
    w.links = previous.links;
    // A named event lives as long as some process has a handle to it, so one that only the ended
    // process held is gone for the next start.
    for (auto& [name, event] : previous.events) {
      if (event.handles_elsewhere > 0) w.events[name] = event;
    }
    // A foreign or abandoned mutex is kept even with no handle counted elsewhere, because that
    // condition is what the next start has to meet.
    for (auto& [name, mutex] : previous.mutexes) {
      if (mutex.handles_elsewhere > 0 || mutex.foreign || mutex.abandoned) w.mutexes[name] = mutex;
    }
    w.blob = blob_builder::blob_of(entries);
    w.cache_record = record_bytes(flags);
    w.cache_index = index_of(entries);
    // Differs from the fake child's default of 0 and from the launcher's failure code 2, so a 7
    // from start() shows that the program was launched and its code passed on.
    w.child.exit_code = 7;
  }

  int32_t start() { return launcher::launcher_main(); }

  // Belongs to the last start in this process; the path stays readable after the directory itself
  // has been removed.
  std::u16string unpack_directory() const {
    return launcher::process_state().unpack_directory.path;
  }

  // The names this executable's version uses, as a first start computed them.
  std::u16string lock_name() const { return launcher::process_state().cache.lock_name; }
  std::u16string liveness_name() const { return launcher::process_state().cache.liveness_name; }

  // Paths are relative to the directory, which is not listed itself. Directories and files are
  // collected separately, hence the sort: lib\data\x.txt then comes right after lib\data.
  std::vector<std::u16string> entries_below(const std::u16string& directory) const {
    std::vector<std::u16string> found;
    const fake::World& w = fake::world();
    for (const auto& d : w.directories) {
      if (starts_with(d, directory + u"\\")) found.push_back(d.substr(directory.size() + 1));
    }
    for (const auto& [f, content] : w.files) {
      if (starts_with(f, directory + u"\\")) found.push_back(f.substr(directory.size() + 1));
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // What the name directory holds: versions, staging and set-aside copies.
  std::vector<std::u16string> versions() const {
    std::vector<std::u16string> names;
    // Direct children only: a name with another backslash behind the name directory, such as the
    // version's lib, is skipped.
    for (const auto& d : fake::world().directories) {
      if (starts_with(d, name_directory + u"\\") &&
          d.find(u'\\', name_directory.size() + 1) == std::u16string::npos) {
        names.push_back(d.substr(name_directory.size() + 1));
      }
    }
    return names;
  }

  // Whether this start ran from a per-run directory, which it removed.
  void expect_per_run_start() {
    EXPECT_TRUE(starts_with(unpack_directory(), u"C:\\T\\onefile_"))
        << fake::utf8(unpack_directory());
    EXPECT_EQ(0u, fake::world().directories.count(unpack_directory()));
  }
};

TEST_F(Cache, AFirstStartStagesAndRenamesAndTheSecondWritesNothing) {
  EXPECT_EQ(7, start());
  const fake::World& first = fake::world();
  EXPECT_EQ(version, unpack_directory());
  // Other calls may lie between these. The liveness event exists before the first file is staged,
  // and the mutex is released after the rename but before the program starts, so a second start
  // waits for an extraction and not for a whole run.
  launcher_test::expect_calls_in_order(
      {"CreateMutexW Global\\vorlex-onefile-cache-", "WaitForSingleObject 60000",
       "OpenEventW 1048576 Global\\vorlex-onefile-version-",
       "CreateEventW Global\\vorlex-onefile-version-",
       "CreateDirectoryW " + fake::utf8(version) + ".staging-", "WriteFile", "MoveFileExW",
       "ReleaseMutex", "CreateProcessW"});
  // No run token, no mark, and the version stays when the run ends.
  EXPECT_EQ(0, first.count_call("CreateEventW Global\\vorlex-onefile-run-"));
  EXPECT_EQ((std::vector<std::u16string>{u"app.dll", u"lib", u"lib\\data", u"lib\\data\\x.txt",
                                         u"lib\\helper.dll"}),
            entries_below(version));
  EXPECT_EQ((std::vector<std::u16string>{key}), versions());

  // Copies again, since `first` refers to the world that fresh_start replaces. Comparing the whole
  // maps catches a changed content as well as an added or missing path.
  const auto files = first.files;
  const auto directories = first.directories;
  fresh_start();
  EXPECT_EQ(7, start());
  const fake::World& second = fake::world();
  EXPECT_EQ(version, unpack_directory());
  EXPECT_EQ(files, second.files);
  EXPECT_EQ(directories, second.directories);
  EXPECT_EQ(0, second.count("WriteFile"));
  EXPECT_EQ(0, second.count("MoveFileExW"));
  // A warm start does not even ask for the payload.
  EXPECT_EQ(0, second.count("attached_payload"));
}

TEST_F(Cache, AnElevatedStartUnpacksPerRunAndNeverTouchesTheCache) {
  // Wine runs everything elevated: there the product's own start shows it too.
  fake::world().elevated = true;
  EXPECT_EQ(7, start());
  expect_per_run_start();
  EXPECT_EQ(0, fake::world().count("CreateMutexW"));
  EXPECT_TRUE(versions().empty());
  // Nor when the elevation cannot be told: the first GetTokenInformation is the elevation's.
  fresh_start();
  // Planned after fresh_start, which would have dropped it. An unanswered question about elevation
  // counts as elevated.
  fake::world().fail("GetTokenInformation", 1);
  EXPECT_EQ(7, start());
  expect_per_run_start();
  EXPECT_EQ(0, fake::world().count("CreateMutexW"));
}

TEST_F(Cache, AStartFallsBackToAPerRunDirectoryWhenTheCacheCannotBeUsedSafely) {
  // Has to differ from the fake user's SID, or the ownership cases would arrange nothing unusual.
  const std::vector<uint8_t> other_user = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 9, 0,
                                           0, 0, 9, 0, 0, 0, 9, 0, 0,  0, 0xE9, 3, 0, 0};
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Returns an action for later, so path and SID are captured by value. The descriptor comes from
  // the same builder as the launcher's own and differs in the SID alone.
  auto owned_by_other = [other_user](const std::u16string& path) {
    return [path, other_user] {
      fake::World& w = fake::world();
      uint8_t descriptor[payload::owner_only_descriptor_capacity];
      size_t length = payload::build_owner_only_descriptor(other_user.data(), other_user.size(),
                                                           descriptor, sizeof descriptor);
      w.directories.insert(path);
      w.descriptors[path].assign(descriptor, descriptor + length);
    };
  };
  // The names come from a first start elsewhere: they depend on the version's path alone.
  EXPECT_EQ(7, start());
  const std::u16string lock = lock_name();
  // With no name, the two mutex cases below would alter an object that no start asks for.
  ASSERT_FALSE(lock.empty());
  const Case cases[] = {
      {"the base is a link",
       [] {
         fake::World& w = fake::world();
         // The link takes the base's own path and its target exists, so the refusal is due to the
         // link and not to a missing directory.
         w.directories.erase(local);
         w.directories.insert(u"C:\\elsewhere");
         w.links[local] = {u"C:\\elsewhere", true};
       }},
      {"another user owns the base", owned_by_other(local)},
      {"another user owns the name directory",
       [owned_by_other] {
         // The level above exists without a foreign owner; only the name directory itself belongs
         // to someone else.
         fake::world().directories.insert(local + u"\\onefile");
         owned_by_other(name_directory)();
       }},
      {"the base cannot be had", [] { fake::world().fail("SHGetFolderPathW", 1, 5, true); }},
      {"the cache's directory cannot be made",
       [] { fake::world().fail("CreateDirectoryW", 1, 5); }},
      {"antivirus refuses the rename", [] { fake::world().fail("MoveFileExW", 1, 5, true); }},
      {"the version's mutex is another user's",
       [&lock] { fake::world().mutexes[lock].foreign = true; }},
      {"another start holds the version longer than a minute",
       [&lock] {
         // Nobody releases it, so the wait of 60000 ms ends without the mutex and the start must
         // go on without the cache.
         auto& mutex = fake::world().mutexes[lock];
         mutex.owned_elsewhere = true;
         mutex.handles_elsewhere = 1;
       }},
  };
  for (const Case& c : cases) {
    fake::reset();  // nothing of the first start's cache
    fresh_start();
    // Must follow fresh_start, which puts the base directory back and would undo the link case.
    c.arrange();
    EXPECT_EQ(7, start()) << c.what;
    expect_per_run_start();
    EXPECT_TRUE(std::none_of(versions().begin(), versions().end(), [](const std::u16string& v) {
      return v.find(u".staging-") != std::u16string::npos;
    })) << c.what;
    // The fallback is silent: the user sees neither an error nor a notice.
    EXPECT_EQ(fake::world().out + fake::world().err, "") << c.what;
  }
}

TEST_F(Cache, AnAbandonedExtractionIsTakenOverAndItsStagingCopyRemoved) {
  EXPECT_EQ(7, start());
  const std::u16string lock = lock_name();
  fresh_start();
  // A start killed during its extraction: its mutex abandoned, its staging copy half done,
  // and (as if the cleaner had struck) the version gone.
  for (const std::u16string& entry : entries_below(version)) {
    // entries_below returned its own list, so erasing during the loop does not disturb it. Each
    // entry is a file or a directory, and erasing it from the other container does nothing.
    fake::world().files.erase(version + u"\\" + entry);
    fake::world().directories.erase(version + u"\\" + entry);
  }
  fake::world().directories.erase(version);
  const std::u16string staging = version + u".staging-AAAAAAAAAAA";
  fake::world().directories.insert(staging);
  fake::world().descriptors[staging] = owner_only();
  // Cut short: the complete file is "MZ".
  fake::world().files[staging + u"\\app.dll"] = "M";
  fake::world().mutexes[lock].abandoned = true;
  EXPECT_EQ(7, start());
  EXPECT_EQ(version, unpack_directory());
  EXPECT_EQ((std::vector<std::u16string>{key}), versions());
  // One rename, that of a new staging copy: the half-done one is removed, not resumed.
  EXPECT_EQ(1, fake::world().count("MoveFileExW"));
}

TEST_F(Cache, ADamagedVersionThatAnotherRunHoldsIsLeftAndTheStartRunsPerRun) {
  EXPECT_EQ(7, start());
  const std::u16string liveness = liveness_name();
  fresh_start();
  // Two bytes where the index expects three, so the damage shows without the verify flag.
  fake::world().files[version + u"\\lib\\data\\x.txt"] = "xy";
  // Stands for a live run of this version, whose files must not be moved from under it.
  fake::world().events[liveness].handles_elsewhere = 1;
  EXPECT_EQ(7, start());
  expect_per_run_start();
  EXPECT_EQ("xy", fake::world().files[version + u"\\lib\\data\\x.txt"]);
  // Once that run has ended, the next start replaces it.
  fake::world().events.erase(liveness);
  fresh_start();
  EXPECT_EQ(7, start());
  EXPECT_EQ(version, unpack_directory());
  EXPECT_EQ("xyz", fake::world().files[version + u"\\lib\\data\\x.txt"]);
  EXPECT_EQ((std::vector<std::u16string>{key}), versions());
}

TEST_F(Cache, VerifyReadsEveryFileAndFindsASameSizeChange) {
  EXPECT_EQ(7, start());
  for (uint32_t flags :
       {payload::cache_flag_on, payload::cache_flag_on | payload::cache_flag_verify}) {
    fresh_start(flags);
    // Still three bytes, so a comparison of sizes cannot notice it. It is written anew in each
    // round: the first leaves "XYZ" in place, the second must restore "xyz".
    fake::world().files[version + u"\\lib\\data\\x.txt"] = "XYZ";
    EXPECT_EQ(7, start());
    const bool verify = (flags & payload::cache_flag_verify) != 0;
    EXPECT_EQ(verify ? "xyz" : "XYZ", fake::world().files[version + u"\\lib\\data\\x.txt"]);
    EXPECT_EQ(verify, fake::world().count("ReadFile") > 0);
  }
}

TEST_F(Cache, UnusedVersionsGoAndHeldOnesAndForeignFoldersStay) {
  EXPECT_EQ(7, start());
  fresh_start();
  fake::World& w = fake::world();
  const std::u16string held = name_directory + u"\\00000000000000000000000000000000";
  // Planted alike, with the same owner and file, so that the event held below is the only thing
  // that keeps one of them.
  for (const std::u16string& directory : {other_version, held}) {
    w.directories.insert(directory);
    w.descriptors[directory] = owner_only();
    w.files[directory + u"\\app.dll"] = "old";
  }
  const std::u16string mine = name_directory + u"\\notes";
  w.directories.insert(mine);
  // A live run of the held version holds its event; a start of it holds its mutex.
  char16_t lock[launcher::cache_object_name_capacity];
  char16_t liveness[launcher::cache_object_name_capacity];
  launcher::cache_object_names(held.c_str(), lock, liveness);
  w.events[liveness].handles_elsewhere = 1;
  const std::u16string extracting = name_directory + u"\\11111111111111111111111111111111";
  // There is no directory for the version itself, only its staging copy. The mutex is named after
  // the version's path without the suffix, so the cleanup has to get from the staging name back to
  // the version to see that it is in use.
  const std::u16string its_staging = extracting + u".staging-BBBBBBBBBBB";
  w.directories.insert(its_staging);
  w.descriptors[its_staging] = owner_only();
  // The two buffers can be reused because the map took its own copy of the earlier name.
  launcher::cache_object_names(extracting.c_str(), lock, liveness);
  w.mutexes[lock].owned_elsewhere = true;
  w.mutexes[lock].handles_elsewhere = 1;
  EXPECT_EQ(7, start());
  EXPECT_EQ(0u, w.directories.count(other_version));
  EXPECT_EQ(0u, w.files.count(other_version + u"\\app.dll"));
  EXPECT_EQ(1u, w.directories.count(held));
  EXPECT_EQ(1u, w.directories.count(its_staging));
  EXPECT_EQ(1u, w.directories.count(mine));
  EXPECT_EQ(1u, w.directories.count(version));
}

TEST_F(Cache, TheChildOfACachedRunLoadsFromTheVersionAndHoldsIt) {
  EXPECT_EQ(7, start());
  const std::u16string liveness = liveness_name();
  fresh_start();
  fake::World& w = fake::world();
  w.process_id = 4343;
  // A live parent 4242 running the same executable, together with the three inherited variables,
  // makes this start take the child's role.
  w.processes[4242] = own_path;
  w.environment[u"VORLEX_ONEFILE_PARENT"] = u"4242";
  w.environment[u"VORLEX_ONEFILE_TIME_US"] = u"123456";
  w.environment[u"VORLEX_ONEFILE_RANDOM"] = u"AbCdEfGhIj_";
  fake::Dll program;
  // 9 rather than the launched child's 7 proves that run_code ran in this process.
  program.run_code = [](int32_t, char16_t**, const char16_t*) { return 9; };
  w.dlls[version + u"\\app.dll"] = program;
  EXPECT_EQ(9, start());
  EXPECT_EQ(version, unpack_directory());
  // The child has its own handle, so the version still counts as in use should the parent end
  // first.
  EXPECT_GT(w.token_handles(liveness), 0);
  EXPECT_EQ(0, w.count("WriteFile"));
}

TEST_F(Cache, AFreshCopyThatFailsItsCheckAgainIsLeftAndTheStartRunsPerRun) {
  EXPECT_EQ(7, start());
  fresh_start();
  fake::World& w = fake::world();
  // A missing file makes the cached version damaged, which forces the replacement that this test
  // needs.
  w.files.erase(version + u"\\lib\\helper.dll");
  // Antivirus takes a file of the fresh copy as soon as it is in place.
  w.after_call = [&](const std::string& call) {
    // The prefix picks the rename of the staging copy into place; the earlier one, which moves the
    // damaged version aside, starts from another path.
    if (call.rfind("MoveFileExW " + fake::utf8(version) + ".staging-", 0) == 0) {
      fake::world().files.erase(version + u"\\lib\\helper.dll");
    }
  };
  EXPECT_EQ(7, start());
  expect_per_run_start();
  EXPECT_EQ(2, w.count("MoveFileExW"));  // the damaged copy aside, the fresh one in
  // The set-aside copy is gone and the incomplete fresh one stays under its key. The count of two
  // renames above shows that no second replacement was tried in the same start.
  EXPECT_EQ((std::vector<std::u16string>{key}), versions());
}

}  // namespace
