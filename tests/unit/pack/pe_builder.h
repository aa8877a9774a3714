// Small synthetic PE32 and PE32+ images for the packing tests: a launcher stub with its
// locator record, program DLLs with an export directory and import tables, and the damaged
// variants the packer must refuse. Laid out as a linker would: 0x200 file alignment, 0x1000
// section alignment. The optional header follows optional_magic (0x20B: PE32+, with the
// 8-byte image base and the data directories 16 bytes further on).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/cache_record.h"
#include "format/locator.h"
#include "format/spec_slot.h"
#include "pack/byte_io.h"

namespace pack::testing {

struct PeSpec {
  enum class Locator { none, empty, packed, twice };
  uint16_t machine = 0x014C;
  uint16_t optional_magic = 0x010B;
  bool dll = false;
  std::vector<std::string> exports;  // an .edata section when not empty
  Locator locator = Locator::empty;
  uint32_t spare_header_bytes = 0x100;  // free room after the section table
  std::vector<uint8_t> overlay;
  uint32_t symbol_table = 0;
  bool signed_image = false;
  std::vector<std::string> imports;        // DLL names of the import directory
  std::vector<std::string> delay_imports;  // and of the delay-load directory: an .idata section
  bool delay_names_as_addresses = false;   // the old delay-load form: addresses, not RVAs
  uint64_t image_base = 0;
  bool spec_slot = false;        // the unpack directory spec slot with the built-in spec
  bool cache_record = false;     // the cache record, empty
  bool hybrid_metadata = false;  // a load configuration with CHPE metadata, as ARM64EC has
  uint32_t section_alignment_field = 0x1000;  // what the header claims; laid out at 0x1000

  // An x86-64 image: the AMD64 machine and a PE32+ optional header.
  PeSpec& x64() {
    machine = 0x8664;
    optional_magic = 0x020B;
    return *this;
  }
};

struct BuiltSection {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t characteristics;
};

inline std::vector<uint8_t> build_pe(const PeSpec& spec) {
  constexpr uint32_t file_alignment = 0x200, section_alignment = 0x1000;
  const bool pe32_plus = spec.optional_magic == 0x020B;
  const uint32_t directories_at = pe32_plus ? 112 : 96;
  const uint32_t optional_size = directories_at + 16 * 8;
  std::vector<BuiltSection> sections;
  sections.push_back({".text", std::vector<uint8_t>(0x180, 0xCC), 0x60000020});

  const size_t cache_at = 0x90 + (spec.spec_slot ? sizeof(payload::SpecSlot) + 0x10 : 0);
  std::vector<uint8_t> rdata(
      cache_at + (spec.cache_record ? sizeof(payload::CacheRecord) + 0x10 : 0), 0x11);
  auto put_locator = [&](size_t at, uint32_t rva, uint32_t length) {
    std::memcpy(&rdata[at], payload::locator_signature, 16);
    put_u32(&rdata[at + 16], rva);
    put_u32(&rdata[at + 20], length);
  };
  if (spec.locator == PeSpec::Locator::empty || spec.locator == PeSpec::Locator::twice)
    put_locator(0x20, 0, 0);
  if (spec.locator == PeSpec::Locator::twice) put_locator(0x50, 0, 0);
  if (spec.locator == PeSpec::Locator::packed) put_locator(0x20, 0x1000, 0x10);
  if (spec.spec_slot) {
    constexpr size_t slot_at = 0x90;
    std::memcpy(&rdata[slot_at], payload::spec_slot_signature, 16);
    for (size_t i = 0; i < payload::spec_slot_capacity; ++i)
      put_u16(&rdata[slot_at + 16 + 2 * i], payload::built_in_spec_slot.spec[i]);
  }
  if (spec.cache_record) {
    const payload::CacheRecord empty = payload::empty_cache_record();
    std::memcpy(&rdata[cache_at], &empty, sizeof empty);
  }
  sections.push_back({".rdata", rdata, 0x40000040});

  const uint32_t edata_rva = section_alignment * uint32_t(sections.size() + 1);
  if (!spec.exports.empty()) {
    // Directory (40 bytes), name pointer table, then the names.
    const uint32_t count = uint32_t(spec.exports.size());
    std::vector<uint8_t> edata(40 + 4 * count);
    put_u32(&edata[24], count);
    put_u32(&edata[32], edata_rva + 40);
    for (uint32_t i = 0; i < count; ++i) {
      put_u32(&edata[40 + 4 * i], edata_rva + uint32_t(edata.size()));
      edata.insert(edata.end(), spec.exports[i].begin(), spec.exports[i].end());
      edata.push_back(0);
    }
    sections.push_back({".edata", edata, 0x40000040});
  }

  const uint32_t idata_rva = section_alignment * uint32_t(sections.size() + 1);
  const bool has_imports = !spec.imports.empty() || !spec.delay_imports.empty();
  if (has_imports) {
    // The import descriptors (20 bytes, a zero one last), the delay-load descriptors (32
    // bytes, likewise), then the names.
    const size_t delay_at = 20 * (spec.imports.size() + 1);
    std::vector<uint8_t> idata(delay_at + 32 * (spec.delay_imports.size() + 1));
    auto add_name = [&](const std::string& name) {
      const uint32_t rva = idata_rva + uint32_t(idata.size());
      idata.insert(idata.end(), name.begin(), name.end());
      idata.push_back(0);
      return rva;
    };
    for (size_t i = 0; i < spec.imports.size(); ++i) {
      const uint32_t name = add_name(spec.imports[i]);
      put_u32(&idata[20 * i + 12], name);
      put_u32(&idata[20 * i + 16], idata_rva);  // a first thunk, never followed
    }
    for (size_t i = 0; i < spec.delay_imports.size(); ++i) {
      const uint32_t name = add_name(spec.delay_imports[i]);
      uint8_t* descriptor = &idata[delay_at + 32 * i];
      put_u32(descriptor, spec.delay_names_as_addresses ? 0 : 1);
      put_u32(descriptor + 4,
              spec.delay_names_as_addresses ? uint32_t(spec.image_base + name) : name);
    }
    sections.push_back({".idata", idata, 0xC0000040});
  }

  // IMAGE_LOAD_CONFIG_DIRECTORY64 up to its CHPEMetadataPointer (offset 200).
  const uint32_t config_rva = section_alignment * uint32_t(sections.size() + 1);
  constexpr uint32_t config_size = 208;
  if (spec.hybrid_metadata) {
    std::vector<uint8_t> config(config_size);
    put_u32(&config[0], config_size);
    put_u64(&config[200], 0x180005000);
    sections.push_back({".lcfg", config, 0x40000040});
  }

  const uint32_t table_size = 40 * uint32_t(sections.size());
  const uint32_t headers_end = 0x40 + 4 + 20 + optional_size + table_size + spec.spare_header_bytes;
  const uint32_t size_of_headers =
      (headers_end + file_alignment - 1) / file_alignment * file_alignment;
  // Move the headers down so that spare_header_bytes (up to 7 more, for alignment) stay
  // free before the data.
  const uint32_t pe_offset =
      (size_of_headers - (4 + 20 + optional_size + table_size + spec.spare_header_bytes)) & ~7u;
  std::vector<uint8_t> file(size_of_headers);
  file[0] = 'M';
  file[1] = 'Z';
  put_u32(&file[0x3C], pe_offset);
  std::memcpy(&file[pe_offset], "PE\0\0", 4);
  uint8_t* coff = &file[pe_offset + 4];
  put_u16(coff, spec.machine);
  put_u16(coff + 2, uint16_t(sections.size()));
  put_u32(coff + 8, spec.symbol_table);
  put_u16(coff + 16, optional_size);
  put_u16(coff + 18, uint16_t(0x0102 | (spec.dll ? 0x2000 : 0)));
  const size_t optional_at = pe_offset + 24;
  put_u16(&file[optional_at], spec.optional_magic);
  put_u32(&file[optional_at + 32], spec.section_alignment_field);
  put_u32(&file[optional_at + 36], file_alignment);
  put_u32(&file[optional_at + 60], size_of_headers);
  const size_t directories = optional_at + directories_at;
  put_u32(&file[directories - 4], 16);
  if (!spec.exports.empty()) put_u32(&file[directories], edata_rva);
  if (!spec.exports.empty()) put_u32(&file[directories + 4], 40);
  if (pe32_plus)
    put_u64(&file[optional_at + 24], spec.image_base);
  else
    put_u32(&file[optional_at + 28], uint32_t(spec.image_base));
  if (!spec.imports.empty()) put_u32(&file[directories + 1 * 8], idata_rva);
  if (!spec.delay_imports.empty())
    put_u32(&file[directories + 13 * 8], idata_rva + 20 * uint32_t(spec.imports.size() + 1));
  if (spec.hybrid_metadata) {
    put_u32(&file[directories + 10 * 8], config_rva);
    put_u32(&file[directories + 10 * 8 + 4], config_size);
  }

  uint32_t initialized = 0, rva = section_alignment;
  for (size_t i = 0; i < sections.size(); ++i) {
    const BuiltSection& section = sections[i];
    const uint32_t raw_size =
        (uint32_t(section.data.size()) + file_alignment - 1) / file_alignment * file_alignment;
    const uint32_t raw_at = uint32_t(file.size());
    uint8_t* header = &file[pe_offset + 24 + optional_size + 40 * i];
    std::memcpy(header, section.name.data(), section.name.size());
    put_u32(header + 8, uint32_t(section.data.size()));
    put_u32(header + 12, rva);
    put_u32(header + 16, raw_size);
    put_u32(header + 20, raw_at);
    put_u32(header + 36, section.characteristics);
    if (section.characteristics & 0x40) initialized += raw_size;
    file.insert(file.end(), section.data.begin(), section.data.end());
    file.resize(raw_at + raw_size);
    rva += section_alignment;
  }
  put_u32(&file[optional_at + 8], initialized);
  put_u32(&file[optional_at + 56], rva);
  if (spec.signed_image) {
    put_u32(&file[directories + 4 * 8], uint32_t(file.size()));
    put_u32(&file[directories + 4 * 8 + 4], 8);
  }
  file.insert(file.end(), spec.overlay.begin(), spec.overlay.end());
  return file;
}

inline std::vector<uint8_t> build_stub() { return build_pe({}); }
inline std::vector<uint8_t> build_stub_x64() { return build_pe(PeSpec().x64()); }

inline std::vector<uint8_t> build_program_dll(std::vector<std::string> exports = {"run_code"},
                                              std::vector<std::string> imports = {},
                                              bool x64 = false) {
  PeSpec spec;
  if (x64) spec.x64();
  spec.dll = true;
  spec.locator = PeSpec::Locator::none;
  spec.exports = std::move(exports);
  spec.imports = std::move(imports);
  return build_pe(spec);
}

// The PE checksum as the classic algorithm computes it: fold after every word, with the
// checksum field skipped, plus the file length.
inline uint32_t reference_checksum(const std::vector<uint8_t>& file) {
  const size_t checksum_at = get_u32(&file[0x3C]) + 24 + 64;
  uint32_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_at && i < checksum_at + 4) continue;
    const uint32_t word = file[i] | (i + 1 < file.size() ? file[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + uint32_t(file.size());
}

}  // namespace pack::testing
