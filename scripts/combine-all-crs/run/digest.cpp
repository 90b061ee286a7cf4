// SPDX-License-Identifier: Apache-2.0
#include "run/digest.hpp"

namespace crs {

// Hashes a stream piece by piece, from a state the constructor makes ready for Update, to the
// value that DigestOf gives in one call.
Digest::Digest() noexcept : state{} { (void)XXH3_64bits_reset(&state); }

void Update(Digest& digest, std::string_view bytes) {
  digest.length += bytes.size();
  (void)XXH3_64bits_update(&digest.state, bytes.data(), bytes.size());
}

DigestValue Finish(const Digest& digest) { return {digest.length, XXH3_64bits_digest(&digest.state)}; }

// Needs no Digest; empty `bytes` match a fresh one's Finish.
DigestValue DigestOf(std::string_view bytes) { return {bytes.size(), XXH3_64bits(bytes.data(), bytes.size())}; }

}  // namespace crs
