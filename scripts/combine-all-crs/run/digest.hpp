// SPDX-License-Identifier: Apache-2.0
#pragma once
// A running digest of a stream of bytes, whatever pieces it comes in: its length and
// its 64-bit XXH3 hash (libxxhash), keyed with a secret made afresh for each run. It
// tells whether bytes read back are the bytes written: with the library's public
// default secret, someone who may write the file could change bytes so that the hash
// stays the same (two bytes do), but nobody can choose such bytes without the run's own
// secret.

#define XXH_STATIC_LINKING_ONLY  // the state's layout, so that it needs no allocation
#include <xxhash.h>

#include <cstdint>
#include <string_view>

namespace crs {

// The state points at the run's secret, which lives as long as the run.
struct Digest {
  Digest() noexcept;
  std::uint64_t length = 0;
  XXH3_state_t state;
};

// What a digest comes to: equal for equal streams.
struct DigestValue {
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  bool operator==(const DigestValue&) const = default;
};

// Adds `bytes` to the stream of `digest`.
void Update(Digest& digest, std::string_view bytes);

// The value of the stream so far; the digest may go on.
DigestValue Finish(const Digest& digest);

// The value of `bytes` alone, with the same secret.
DigestValue DigestOf(std::string_view bytes);

}  // namespace crs
