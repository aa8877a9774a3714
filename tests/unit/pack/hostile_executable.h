// Packed executables as a hostile packer might write them: archive entries of any name and
// size, one after the other, without any of the checks onefile-pack makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pack/archive/archive_writer.h"
#include "pack/archive/executable_writer.h"
#include "pe_builder.h"

namespace pack::testing {

struct HostileEntry {
  std::u16string name;
  std::string content;
};

inline std::string write_hostile_executable(const std::string& output,
                                            const std::vector<HostileEntry>& entries) {
  const Stub stub = check_stub(build_stub(), "stub.exe");
  FrameOptions fast;
  fast.level = 1;
  write_executable(stub, output, fast, [&](ByteSink& sink, const FrameWriter&) {
    ArchiveWriter archive(sink);
    for (const HostileEntry& entry : entries) {
      archive.begin_entry(entry.name, entry.content.size());
      archive.write_content(reinterpret_cast<const uint8_t*>(entry.content.data()),
                            entry.content.size());
    }
    archive.finish();
  });
  return output;
}

}  // namespace pack::testing
