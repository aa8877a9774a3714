// The security descriptor of the unpack directory, and the test a child applies to the
// directory and the program DLL before it loads anything from there.
//
// Both work on the self-relative binary form that Windows documents
// (SECURITY_DESCRIPTOR_RELATIVE, ACL, ACCESS_ALLOWED_ACE, SID), so that the fake can show
// byte for byte what the launcher passes and what it accepts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

// A SID has at most 15 sub-authorities: 8 + 15 * 4 bytes.
constexpr size_t sid_capacity = 68;
// Header, owner, an ACL of one ACE holding the SID again.
constexpr size_t owner_only_descriptor_capacity = 20 + sid_capacity + 8 + 8 + sid_capacity;
// Header and owner.
constexpr size_t owner_descriptor_capacity = 20 + sid_capacity;
// Room for the owner and DACL of a file or directory as the system reports them
// (GetFileSecurity, GetSecurityInfo): others' descriptors may hold many entries; one that
// does not fit is read as unknown, never trusted.
constexpr uint32_t reported_descriptor_capacity = 4096;

// O:<user>D:P(A;OICI;FA;;;<user>): the user owns it, the DACL is protected from inheriting
// anything from above, and its one entry gives the user full access to the directory and,
// inherited, to every file and directory below it. Nobody else gets any access. Returns the
// descriptor's length, or 0 when the SID is malformed or the buffer too small.
size_t build_owner_only_descriptor(const uint8_t* sid, size_t sid_length, uint8_t* out,
                                   size_t capacity);

// O:<user> and nothing else: no DACL present, so that what is created with it takes the DACL
// its directory passes on, as one created without a descriptor would, and only the owner
// is set. Without it the owner would be the token's default owner, which for an elevated
// member of Administrators is the Administrators group, not the user. Returns the
// descriptor's length, or 0 when the SID is malformed or the buffer too small.
size_t build_owner_descriptor(const uint8_t* sid, size_t sid_length, uint8_t* out, size_t capacity);

// Whether a file or directory with this descriptor (owner and DACL, self-relative) can be
// trusted to hold what the user's own launcher wrote: it is owned by the user, and no entry
// of its DACL, explicit or inherited, lets anyone but the user or the system (LocalSystem)
// change it.
bool keeps_others_out(const uint8_t* descriptor, size_t length, const uint8_t* sid,
                      size_t sid_length);

// Whether the descriptor's owner is this SID or the system (LocalSystem), whatever its DACL:
// for a directory that is the user's own but open to the system and administrators by
// inheritance, as a profile's folders are (the system made some of them, and owns them).
bool owned_by(const uint8_t* descriptor, size_t length, const uint8_t* sid, size_t sid_length);

// Whether two descriptors (self-relative, as the system reports them) have the same owner and
// the very same DACL, its protection from inheritance included: for the sweep, which removes
// only directories that carry what the launcher gave its own.
bool same_owner_and_dacl(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length);

}  // namespace payload
