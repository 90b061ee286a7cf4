// SPDX-License-Identifier: Apache-2.0
#include "common/digest.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace crs {

namespace {

// Hashes a stream in 32-byte stripes, with the same result however the bytes are split between
// calls. Update runs full stripes through four lanes and parks the remainder in the digest; Finish
// works on local copies, so more bytes may follow. How many bytes are parked is never stored but
// derived from the length, so the two must change together.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t kStripe = 32;

std::uint64_t Word(const unsigned char* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  // Words are read as little-endian, so that the hash is the same on every machine.
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

std::uint32_t HalfWord(const unsigned char* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

std::uint64_t Round(std::uint64_t lane, std::uint64_t input) {
  return std::rotl(lane + input * kPrime2, 31) * kPrime1;
}

std::uint64_t MergeRound(std::uint64_t hash, std::uint64_t lane) {
  return (hash ^ Round(0, lane)) * kPrime1 + kPrime4;
}

void Stripe(std::array<std::uint64_t, 4>& lanes, const unsigned char* bytes) {
  for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = Round(lanes[i], Word(bytes + 8 * i));
}

}  // namespace

void Update(Digest& digest, std::string_view bytes) {
  if (!digest.started) {
    // The sums and the negation wrap modulo 2^64, as unsigned arithmetic does.
    digest.lanes = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
    digest.started = true;
  }
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  // With 20 bytes held and 50 arriving, 12 complete the parked stripe, 32 go straight to the lanes
  // and 6 are parked; the new length 70 gives 70 % 32 = 6 next time.
  std::size_t held = digest.length % kStripe;
  digest.length += size;
  if (held != 0) {
    const std::size_t taken = std::min(size, kStripe - held);
    std::memcpy(digest.pending.data() + held, next, taken);
    next += taken;
    size -= taken;
    held += taken;
    if (held < kStripe) return;
    Stripe(digest.lanes, digest.pending.data());
  }
  for (; size >= kStripe; next += kStripe, size -= kStripe) Stripe(digest.lanes, next);
  if (size != 0) std::memcpy(digest.pending.data(), next, size);
}

DigestValue Finish(const Digest& digest) {
  std::uint64_t hash = 0;
  // Below 32 bytes no stripe has run, so the lanes hold nothing of the input.
  if (digest.length >= kStripe) {
    const std::array<std::uint64_t, 4>& lanes = digest.lanes;
    hash = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
    for (const std::uint64_t lane : lanes) hash = MergeRound(hash, lane);
  } else {
    hash = kPrime5;
  }
  hash += digest.length;
  const unsigned char* rest = digest.pending.data();
  std::size_t size = digest.length % kStripe;
  // The tail goes in the largest units first: 15 bytes are one word of 8, one of 4 and three
  // single bytes.
  for (; size >= 8; rest += 8, size -= 8) hash = std::rotl(hash ^ Round(0, Word(rest)), 27) * kPrime1 + kPrime4;
  if (size >= 4) {
    hash = std::rotl(hash ^ (HalfWord(rest) * kPrime1), 23) * kPrime2 + kPrime3;
    rest += 4;
    size -= 4;
  }
  for (; size > 0; ++rest, --size) hash = std::rotl(hash ^ (*rest * kPrime5), 11) * kPrime1;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return {digest.length, hash};
}

DigestValue DigestOf(std::string_view bytes) {
  Digest digest;
  Update(digest, bytes);
  return Finish(digest);
}

}  // namespace crs
