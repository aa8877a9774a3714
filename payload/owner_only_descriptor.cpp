#include "payload/owner_only_descriptor.h"

#include "platform/system.h"

namespace payload {

namespace {

using sys::access_allowed_ace_type;
using sys::access_denied_ace_type;
using sys::acl_revision;
using sys::container_inherit_ace;
using sys::file_all_access;
using sys::object_inherit_ace;
using sys::se_dacl_present;
using sys::se_dacl_protected;
using sys::se_self_relative;

// Every right that lets its holder change the directory, a file, or who may: write or
// append data (add a file or a directory), write extended attributes or attributes, delete
// a child, delete, change the DACL or the owner, and the generic rights that include them.
constexpr uint32_t changing_rights =
    sys::file_write_data | sys::file_append_data | sys::file_write_ea | sys::file_delete_child |
    sys::file_write_attributes | sys::delete_access | sys::write_dac | sys::write_owner |
    sys::maximum_allowed | sys::generic_all | sys::generic_write;
static_assert(changing_rights == 0x520D0156, "the rights the check has always refused");

// S-1-5-18, LocalSystem: the system itself, which can do anything anyway.
constexpr uint8_t local_system_sid[] = {1,
                                        1,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        sys::security_nt_authority,
                                        static_cast<uint8_t>(sys::security_local_system_rid),
                                        0,
                                        0,
                                        0};

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The length of a well-formed SID starting at `at` with `room` bytes left, or 0.
size_t sid_length_at(const uint8_t* at, size_t room) {
  if (room < 8 || at[0] != 1 || at[1] > 15) return 0;
  size_t length = 8 + 4 * static_cast<size_t>(at[1]);
  return length <= room ? length : 0;
}

bool same_sid(const uint8_t* a, size_t a_room, const uint8_t* b, size_t b_length) {
  size_t a_length = sid_length_at(a, a_room);
  if (a_length == 0 || a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void copy(uint8_t* to, const uint8_t* from, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = from[i];
}

// SECURITY_DESCRIPTOR_RELATIVE: revision, padding, control, then the offsets of owner,
// group (none), SACL (none) and DACL; the owner right after it.
void put_header_and_owner(uint8_t* out, uint16_t control, const uint8_t* sid, size_t sid_length,
                          size_t dacl) {
  out[0] = 1;
  out[1] = 0;
  put16(out + 2, control);
  put32(out + 4, 20);
  put32(out + 8, 0);
  put32(out + 12, 0);
  put32(out + 16, static_cast<uint32_t>(dacl));
  copy(out + 20, sid, sid_length);
}

}  // namespace

size_t build_owner_descriptor(const uint8_t* sid, size_t sid_length, uint8_t* out,
                              size_t capacity) {
  if (sid_length_at(sid, sid_length) != sid_length) return 0;
  const size_t total = 20 + sid_length;
  if (total > capacity) return 0;
  put_header_and_owner(out, se_self_relative, sid, sid_length, 0);
  return total;
}

size_t build_owner_only_descriptor(const uint8_t* sid, size_t sid_length, uint8_t* out,
                                   size_t capacity) {
  if (sid_length_at(sid, sid_length) != sid_length) return 0;
  const size_t dacl = 20 + sid_length;
  const size_t ace = dacl + 8;
  const size_t ace_size = 8 + sid_length;
  const size_t total = ace + ace_size;
  if (total > capacity) return 0;

  put_header_and_owner(out, se_self_relative | se_dacl_protected | se_dacl_present, sid, sid_length,
                       dacl);
  // ACL: revision, padding, size, one entry, padding.
  out[dacl] = acl_revision;
  out[dacl + 1] = 0;
  put16(out + dacl + 2, static_cast<uint16_t>(8 + ace_size));
  put16(out + dacl + 4, 1);
  put16(out + dacl + 6, 0);
  // ACCESS_ALLOWED_ACE: type, flags, size, mask, SID.
  out[ace] = access_allowed_ace_type;
  out[ace + 1] = object_inherit_ace | container_inherit_ace;
  put16(out + ace + 2, static_cast<uint16_t>(ace_size));
  put32(out + ace + 4, file_all_access);
  copy(out + ace + 8, sid, sid_length);
  return total;
}

// On Windows the directory that the launcher made carries exactly the descriptor above, and
// every file and directory below it the user as its explicitly set owner and the one entry,
// inherited ((A;ID;FA;;;<user>) on a file): an entry counts by whom it is for and what it
// grants, inherited or not. A directory made by anyone else, or below a temp
// directory chosen by someone else, is either owned by another account or lets others in
// through the ACEs it inherited (Administrators and the creator's own, at the least), and is
// refused. The rule is stated as "nobody else may change it" rather than "exactly our one
// ACE", because Wine stores no DACL and shows one made up from the Unix mode,
// (A;OICI;FA;;;SY)(A;OICI;FA;;;<user>)(A;OICI;0x1200a9;;;WD) for a directory of mode 755:
// the system, the owner, and reading for everyone. That passes, as it should, while a
// directory that others may write to (mode 777) shows a changing right for Everyone and
// is refused under Wine too. The owner, which Wine does report truly, must be the user.
bool keeps_others_out(const uint8_t* descriptor, size_t length, const uint8_t* sid,
                      size_t sid_length) {
  if (length < 20 || descriptor[0] != 1) return false;
  const uint16_t control = get16(descriptor + 2);
  if ((control & se_self_relative) == 0) return false;
  const uint32_t owner = get32(descriptor + 4);
  const uint32_t dacl = get32(descriptor + 16);
  if (owner == 0 || owner >= length ||
      !same_sid(descriptor + owner, length - owner, sid, sid_length)) {
    return false;
  }
  // No DACL at all lets everyone do everything.
  if ((control & se_dacl_present) == 0 || dacl == 0 || dacl + 8 > length) return false;
  const uint8_t* acl = descriptor + dacl;
  const size_t acl_size = get16(acl + 2);
  const size_t ace_count = get16(acl + 4);
  if (acl_size < 8 || dacl + acl_size > length) return false;
  size_t at = 8;
  for (size_t i = 0; i < ace_count; ++i) {
    if (at + 4 > acl_size) return false;
    const uint8_t type = acl[at];
    const size_t size = get16(acl + at + 2);
    if (size < 8 || at + size > acl_size) return false;
    if (type == access_allowed_ace_type) {
      const uint32_t mask = get32(acl + at + 4);
      const uint8_t* who = acl + at + 8;
      const size_t room = size - 8;
      bool trusted = same_sid(who, room, sid, sid_length) ||
                     same_sid(who, room, local_system_sid, sizeof local_system_sid);
      if (!trusted && (mask & changing_rights) != 0) return false;
    } else if (type != access_denied_ace_type) {
      // Conditional, object and callback entries may grant what this test cannot read.
      return false;
    }
    at += size;
  }
  return true;
}

bool owned_by(const uint8_t* descriptor, size_t length, const uint8_t* sid, size_t sid_length) {
  if (length < 20 || descriptor[0] != 1) return false;
  if ((get16(descriptor + 2) & se_self_relative) == 0) return false;
  const uint32_t owner = get32(descriptor + 4);
  return owner != 0 && owner < length &&
         (same_sid(descriptor + owner, length - owner, sid, sid_length) ||
          same_sid(descriptor + owner, length - owner, local_system_sid, sizeof local_system_sid));
}

namespace {

// The owner SID and the ACL of a self-relative descriptor, each as a byte range; false for a
// descriptor that lacks either or does not hold together.
struct OwnerAndDacl {
  const uint8_t* owner;
  size_t owner_length;
  const uint8_t* acl;
  size_t acl_length;
  bool protected_dacl;
};

bool owner_and_dacl(const uint8_t* descriptor, size_t length, OwnerAndDacl* out) {
  if (length < 20 || descriptor[0] != 1) return false;
  const uint16_t control = get16(descriptor + 2);
  if ((control & se_self_relative) == 0 || (control & se_dacl_present) == 0) return false;
  const uint32_t owner = get32(descriptor + 4);
  const uint32_t dacl = get32(descriptor + 16);
  if (owner == 0 || owner >= length || dacl == 0 || dacl > length - 8) return false;
  out->owner = descriptor + owner;
  out->owner_length = sid_length_at(out->owner, length - owner);
  out->acl = descriptor + dacl;
  out->acl_length = get16(out->acl + 2);
  out->protected_dacl = (control & se_dacl_protected) != 0;
  return out->owner_length != 0 && out->acl_length >= 8 && out->acl_length <= length - dacl;
}

bool same_bytes(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool same_owner_and_dacl(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  OwnerAndDacl first{};
  OwnerAndDacl second{};
  return owner_and_dacl(a, a_length, &first) && owner_and_dacl(b, b_length, &second) &&
         first.protected_dacl == second.protected_dacl &&
         same_bytes(first.owner, first.owner_length, second.owner, second.owner_length) &&
         same_bytes(first.acl, first.acl_length, second.acl, second.acl_length);
}

}  // namespace payload
