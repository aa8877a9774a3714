// --cache and its companions: an executable that unpacks once per version into a directory
// of its own (<base>\onefile\<name>\<key>) and runs every later start from there. The
// options are checked here and written into the stub's cache record (format/cache_record.h)
// once the payload's key and index are known.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/pe_stub.h"

namespace pack {

struct CacheOptions {
  bool on = false;
  bool verify = false;
  std::optional<std::string> base;  // --cache-dir, a runtime spec
  std::optional<std::string> name;  // --cache-name
};

// Takes --cache, --cache-verify, --cache-dir SPEC and --cache-name NAME; true when `option`
// was one of them. `value` yields the option's argument. A base spec or a name that is not
// fit is a PackError with one line.
bool take_cache_option(const std::string& option, const std::function<std::string()>& value,
                       CacheOptions& cache);

// A PackError when a companion option is given without --cache.
void check_cache_options(const CacheOptions& cache);

// Why a runtime spec cannot be the cache's base; nothing when it is fit.
std::optional<std::string> cache_dir_spec_problem(const std::string& spec);
// Why a text cannot be the application's name in the cache; nothing when it is fit.
std::optional<std::string> cache_name_problem(const std::string& name);

// The name the cache uses: --cache-name, else the output's file name without ".exe" (a
// PackError when that name is not fit, saying to give --cache-name).
std::string cache_name_for(const CacheOptions& cache, const std::string& output);

// Writes the record into the stub's bytes: flags, base, name, the key and where the index
// lies (index_rva, index_length).
void write_cache_record(std::vector<uint8_t>& image, uint64_t record_offset,
                        const CacheOptions& cache, const std::string& name, const std::string& key,
                        uint32_t index_rva, uint32_t index_length);

// "cache: BASE\onefile\NAME\KEY, checked by ..." for an executable packed with --cache;
// nothing for one packed without it, or by a release that wrote no cache record.
std::optional<std::string> describe_cache_record(const RandomAccessInput& executable,
                                                 const pe::Headers& headers);

// The record's file offset in the stub (a PackError for a stub without one).
uint64_t find_cache_record(const Stub& stub);

}  // namespace pack
