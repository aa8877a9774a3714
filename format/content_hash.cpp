#include "format/content_hash.h"

#define XXH_NAMESPACE ZSTD_
#define XXH_STATIC_LINKING_ONLY
#include <common/xxhash.h>

namespace payload {

static_assert(sizeof(XXH64_state_t) <= sizeof(ContentHash::state), "xxHash's state must fit");
static_assert(alignof(XXH64_state_t) <= alignof(ContentHash), "xxHash's state must fit");

namespace {

XXH64_state_t* state_of(ContentHash& hash) { return reinterpret_cast<XXH64_state_t*>(hash.state); }

}  // namespace

void content_hash_begin(ContentHash& hash) { XXH64_reset(state_of(hash), 0); }

void content_hash_add(ContentHash& hash, const void* data, size_t length) {
  XXH64_update(state_of(hash), data, length);
}

uint64_t content_hash_end(const ContentHash& hash) {
  return XXH64_digest(reinterpret_cast<const XXH64_state_t*>(hash.state));
}

}  // namespace payload
