// SPDX-License-Identifier: Apache-2.0
#pragma once
// A running digest of a stream of bytes, whatever pieces it comes in: its length and
// its XXH64 hash (seed 0). It tells whether bytes read back are the bytes written; it
// is no defence against someone who chooses both, only against bytes that were never
// seen, such as another file's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crs {

struct Digest {
  std::uint64_t length = 0;
  std::array<std::uint64_t, 4> lanes{};
  std::array<unsigned char, 32> pending{};  // the bytes of a stripe not yet complete
  bool started = false;                      // the lanes hold their seeds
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

// The value of `bytes` alone.
DigestValue DigestOf(std::string_view bytes);

}  // namespace crs
