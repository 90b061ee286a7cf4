# SPDX-License-Identifier: Apache-2.0
# The hardening that Debian 12's own builds get (dpkg-buildflags with the bindnow
# feature on): a canary in every function with a local array or an address taken,
# glibc's checked variants of the string and I/O functions where the sizes are known,
# and relocations made read-only once all are resolved at start. The release, static
# and package builds turn it on; the developer builds stay as they are, since the
# sanitizers bring their own checks and _FORTIFY_SOURCE wants an optimised build.
option(CRS_HARDENING "Harden the build as Debian builds are" OFF)

if(CRS_HARDENING)
  # Some compilers define their own _FORTIFY_SOURCE level: ours is the one that counts.
  add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
