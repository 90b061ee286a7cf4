# SPDX-License-Identifier: Apache-2.0
# The fuzz build (CRS_BUILD_FUZZERS, preset fuzz): the tool's sources and the fuzz
# targets in fuzz/, all compiled for libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer. Included before the sources, whose flags it sets.
option(CRS_BUILD_FUZZERS "Build the libFuzzer targets in fuzz/ (needs clang 19 with libFuzzer)" OFF)
if(NOT CRS_BUILD_FUZZERS)
  return()
endif()

# Older clang cannot compile the standard library's <expected>.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  message(FATAL_ERROR "CRS_BUILD_FUZZERS needs clang 19 or later with libFuzzer "
                      "(Debian: clang-19 libclang-rt-19-dev): use the fuzz preset, or "
                      "configure with -DCMAKE_CXX_COMPILER=clang++-19")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]] CRS_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT CRS_HAVE_LIBFUZZER)
  message(FATAL_ERROR "CRS_BUILD_FUZZERS: ${CMAKE_CXX_COMPILER} links no libFuzzer "
                      "(Debian: libclang-rt-19-dev)")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
