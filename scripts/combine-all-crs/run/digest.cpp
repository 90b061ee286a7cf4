// SPDX-License-Identifier: Apache-2.0
#include "run/digest.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace crs {

namespace {

using Secret = std::array<unsigned char, XXH3_SECRET_DEFAULT_SIZE>;

// Whether `seed` could be filled from the kernel's random source.
bool FilledAtRandom(std::array<unsigned char, 32>& seed) noexcept {
  std::size_t filled = 0;
  while (filled < seed.size()) {
    const ssize_t got = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (got < 0 && errno != EINTR) return false;
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return true;
}

// The run's secret, made on first use and kept to its end, since each digest's state
// points at it. Where the kernel gives no random bytes (no getrandom before Linux 3.17,
// or a sandbox that forbids it), the time, the process and where its stack lies stand
// in: not secret from everyone, but known to no one before the run starts.
const Secret& RunSecret() noexcept {
  static const Secret secret = [] {
    Secret made{};
    std::array<unsigned char, 32> seed{};
    if (FilledAtRandom(seed)) {
      (void)XXH3_generateSecret(made.data(), made.size(), seed.data(), seed.size());
      return made;
    }
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    const std::array<std::uint64_t, 4> standIn = {
        static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec),
        static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed))};
    (void)XXH3_generateSecret(made.data(), made.size(), standIn.data(), sizeof standIn);
    return made;
  }();
  return secret;
}

}  // namespace

Digest::Digest() noexcept : state{} {
  const Secret& secret = RunSecret();
  (void)XXH3_64bits_reset_withSecret(&state, secret.data(), secret.size());
}

void Update(Digest& digest, std::string_view bytes) {
  digest.length += bytes.size();
  (void)XXH3_64bits_update(&digest.state, bytes.data(), bytes.size());
}

DigestValue Finish(const Digest& digest) { return {digest.length, XXH3_64bits_digest(&digest.state)}; }

DigestValue DigestOf(std::string_view bytes) {
  const Secret& secret = RunSecret();
  return {bytes.size(), XXH3_64bits_withSecret(bytes.data(), bytes.size(), secret.data(), secret.size())};
}

}  // namespace crs
