// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one way the tool owns what a C library made: a std::unique_ptr whose deleter is the
// library's own destroy function. It serves memory that the library allocated (freed with
// free) and an object made in place (a parser, an event, a spawn attribute set), owned
// from the moment its init function succeeded: the owner then points at it.

#include <memory>

namespace crs {

// Calls `Destroy` on what it is handed; what Destroy answers (some give an int) is
// dropped, for a destructor has no one to tell.
template <auto Destroy>
struct DestroyWith {
  template <class Object>
  void operator()(Object* object) const noexcept {
    (void)Destroy(object);
  }
};

template <class Object, auto Destroy>
using COwner = std::unique_ptr<Object, DestroyWith<Destroy>>;

}  // namespace crs
