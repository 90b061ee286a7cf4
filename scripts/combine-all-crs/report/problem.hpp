// SPDX-License-Identifier: Apache-2.0
#pragma once
// One problem as a report tells it, apart from how it is told: what the run's problems
// (report/problems) make and the documents (report/documents) write.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace crs {

enum class Severity : std::uint8_t { kWarning, kError };

// What tells a problem apart from another of its kind in the same file: what its
// fingerprint hashes beside the kind and the path, filled where the problem is made.
// None of it is a place, or words that hold one as a reader's context or the line of the
// manifest that took a name do, so that an edit elsewhere in the file leaves the
// fingerprint as it is.
struct ProblemIdentity {
  // A reader's problem without its context, a duplicate's name, or a listed line.
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a ProblemIdentity{...} without it
  std::string subject = {};
  // A listed line that is a piece of a name holding a line feed: that name, in the
  // listed directory, and which of its lines the piece is, from 0.
  // NOLINTNEXTLINE(readability-redundant-member-init): as above
  std::string name = {};
  std::uint32_t piece = 0;
  // A refusal: the operation that failed, and the rule or the errno that refused it.
  Operation operation = Operation::kNone;
  Rule rule = Rule::kSystem;
  int number = 0;
};

// One problem as a report format tells it.
struct Problem {
  Severity severity = Severity::kError;
  ErrorKind kind = ErrorKind::kOther;  // its stable name (KindName) names it in every report
  std::string path;                    // relative to the start directory, without a leading "./"
  SourcePosition position{.line = 1, .column = 1};
  std::string message;
  // NOLINTNEXTLINE(readability-redundant-member-init): g++ warns of a Problem{...} without it
  std::string rebuild = {};  // for a stale file: the command that rebuilds it
  // NOLINTNEXTLINE(readability-redundant-member-init): as above
  ProblemIdentity identity = {};
};

}  // namespace crs
