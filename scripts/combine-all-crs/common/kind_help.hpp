// SPDX-License-Identifier: Apache-2.0
#pragma once
// What each kind of problem means and how to mend it, written once for every output
// that explains the kinds: the SARIF log's rules, and (a test compares them) the manual
// page's and the README's lists of kinds.

#include <array>
#include <cstddef>
#include <string_view>

#include "common/error.hpp"

namespace crs {

// A kind explained in three parts, which the outputs join: the summary alone (SARIF's
// shortDescription); it and the details (fullDescription: what the problem is); and
// those and the mend (help.text, and the documents' entry: what to do about it).
struct KindHelp {
  // Find an entry by this field, not by using the enumeration's value as an index, since the table
  // has an order of its own: kSyntax is 1 in ErrorKind but stands at index 0 here, and kOther is 0
  // but stands last.
  ErrorKind kind;
  // Has to make sense on its own, since shortDescription shows it without the other two. Like
  // them, it is a view that owns nothing: the table's texts are string literals, which live as
  // long as the program.
  std::string_view summary;  // one short sentence
  // Reads on from the summary without saying it again. A text split over several source lines is
  // joined by the compiler with nothing in between, so each piece but the last ends in its own
  // space ("does " then "not fit"). No whole text begins or ends with a space, so whoever joins
  // the three parts has to put one between them.
  std::string_view details;  // what more there is to know of it
  // Never empty, even where no one remedy exists: kOther points the user to the message instead.
  std::string_view mend;     // what to do about it
};

// Every kind once, in the order the documents list them: the reader's, the run's, and
// "other" last. The texts are plain: no quote, backslash or control byte, so that they
// stand as they are in a JSON string.
inline constexpr std::array<KindHelp, kErrorKinds.size()> kKindHelp = {{
    {ErrorKind::kSyntax, "The manifest is not well-formed YAML or JSON.",
     "The reader stops at the line and column given, where the text breaks the syntax (an indentation that does "
     "not fit, an unclosed quote or bracket, a tab that indents, a byte that is not UTF-8), or where the document "
     "uses an unknown alias, a collection as a key, a merge of something else than mappings, or more aliasing "
     "than the reader expands.",
     "Correct the text at that place; a YAML or JSON linter points at the same error."},
    {ErrorKind::kBadValue, "A value of the manifest does not fit its tag.",
     "A scalar has a tag (such as !!int, !!float, !!bool, !!null or !!binary) that its text does not fit, or "
     "!!binary text that is not base64.",
     "Write the value as its tag wants it, or drop the tag."},
    {ErrorKind::kUnsupportedKey, "The manifest has a mapping key that the name reader does not take.",
     "A mapping has a null key, or an integer key beyond the range of a signed 64-bit number, which the "
     "manifest's JSON form cannot hold.",
     "Quote the key, so that it is a text."},
    {ErrorKind::kUnsupportedValue, "The manifest has a value that the name reader does not take.",
     "A value is NaN or an infinity (.nan, .inf), or a JSON number out of range, which the manifest's JSON form "
     "cannot hold.",
     "Quote the value, so that it is a text, or write a finite number."},
    {ErrorKind::kTooDeep, "The manifest nests deeper than the name reader allows.",
     "Its mappings and sequences nest more than 10000 levels deep.", "Nest the values less deeply."},
    {ErrorKind::kTooLarge, "The manifest is larger than the name reader indexes.",
     "The document holds more text or more values than the reader can index.",
     "Split it: an experiment's manifest holds one resource."},
    {ErrorKind::kNotAMapping, "The manifest's top level is not a mapping.",
     "Its first document is a sequence or a scalar, not the mapping of a resource with its kind and metadata.",
     "Make the top level the resource's mapping: each experiment.yaml holds one resource."},
    {ErrorKind::kMissingKind, "The manifest has no kind.",
     "The resource's kind is missing, empty or not a text, or its apiVersion has more than one slash; the "
     "message echoes the start of the manifest.",
     "Give the resource its kind, and an apiVersion of the form group/version."},
    {ErrorKind::kMissingName, "The manifest's metadata.name is missing, empty or not a text.",
     "The name tells the manifests of a category apart; the problem is placed at the name's value, else at the "
     "metadata key, else at the start of the document.",
     "Give the resource a name under metadata."},
    {ErrorKind::kDuplicateName, "The manifest's name is already taken in its category.",
     "A manifest taken earlier in the same category has the same metadata.name, so this one is skipped (with "
     "--strict, it is a failure); the message names the manifest that holds the name, with its line.",
     "Rename one of the two, or remove the copy."},
    {ErrorKind::kStale, "The combined file is not what a run would write.",
     "The category's experiments.yaml differs, from the line given on, from what a run writes from its "
     "manifests: a manifest changed, came or went without a rebuild, or the file was written in another order.",
     "Rebuild it with the command that the message gives, which repeats -C, --sort and --strict, and commit the "
     "result."},
    {ErrorKind::kNearMiss, "The experiment's manifest is not named experiment.yaml.",
     "The experiment's directory holds no experiment.yaml but an experiment.yml, Experiment.yaml or "
     "experiments.yaml, which is not read.",
     "Rename the file experiment.yaml."},
    {ErrorKind::kUnlisted, "A line of a listing is not combined.",
     "The line names no directory of its own in the listed directory, or one listed before: it is a piece of a "
     "directory name that holds a line feed. Lines that are no such piece, from a directory swapped for another "
     "while it was listed, are only counted.",
     "Rename the directory without the line feed."},
    {ErrorKind::kOpen, "A file or directory cannot be opened.",
     "It is missing (a category without its experiments.yaml), it may not be read, it is not a regular file, or "
     "a link leads outside ./charts or lands a combined file's path elsewhere than on a combined file.",
     "Create the file, let the user read it, or point the link at the right file inside ./charts."},
    {ErrorKind::kRead, "A file cannot be read.",
     "The file was opened, but reading it failed: an input or output error, or a manifest larger than 4 GiB.",
     "Check the file and its file system."},
    {ErrorKind::kWrite, "A file cannot be written.",
     "A combined file, or standard output, does not take the bytes written: a full disk, a file-size limit, an "
     "input or output error.",
     "Free space or raise the limit, then run again."},
    {ErrorKind::kListing, "A directory cannot be listed.",
     "The find program failed to list it: it may not be read or entered, or it went away. A check passes over "
     "it.",
     "Let the user read and enter the directory."},
    {ErrorKind::kStart, "A child program cannot be started.",
     "The find or cat program is in no absolute directory of PATH that lies outside the working directory, the "
     "null device cannot be opened, or the system refused a new process.",
     "Install find and cat in an absolute directory of PATH, such as /usr/bin."},
    {ErrorKind::kGit, "A path passes through .git.",
     "A path, or a link's target, passes a component named .git in any letter case, or a category is named "
     ".git: nothing in a .git directory is read or written.",
     "Keep experiments out of .git directories, and point links elsewhere inside ./charts."},
    {ErrorKind::kCombinedManifest, "The manifest is a combined file, which a run writes as it reads it.",
     "The experiment's manifest is a link, or a hard link, to a category's experiments.yaml: a run reads what "
     "it has written into that file so far, which a check cannot foretell, so the check makes no prediction for "
     "the category.",
     "Give the experiment a manifest of its own."},
    {ErrorKind::kInterrupted, "A signal ended the run before its end.",
     "SIGTERM, SIGINT or SIGHUP (a cancelled or timed-out job) stopped the run at its next wait or manifest: the "
     "report holds the problems found until then.",
     "Give the job the time it needs, and run it again."},
    {ErrorKind::kOutOfMemory, "Memory ran out.",
     "The run or the check stopped there: what it had not reached is not reported.",
     "Give the job more memory, or raise its limit, and run again."},
    {ErrorKind::kOther, "A problem of the run.", "It is a failure that none of the other kinds names.",
     "The message says what failed."},
}};

namespace detail {
// Whether every kind is in kKindHelp once and its texts are plain.
consteval bool KindHelpIsWhole() {
  // Takes the kinds from kErrorKinds, not from the enumeration, which C++ cannot walk here. A new
  // kind therefore has to go into ErrorKind, into kErrorKinds and into the table; once it is in
  // kErrorKinds, the build stops until the table explains it.
  for (const ErrorKind kind : kErrorKinds) {
    std::size_t count = 0;
    // Goes through the whole table instead of stopping at the first match, so that a second entry
    // for the same kind is counted too.
    for (const KindHelp& help : kKindHelp) count += help.kind == kind ? 1 : 0;
    // 0 is a kind without an entry, 2 or more a kind explained twice. The table's size comes from
    // kErrorKinds, so an entry too many does not compile, while one too few leaves a last element
    // filled with zeros, whose kind reads as kOther (value 0). With the kSyntax entry gone, for
    // example, kOther is counted twice, and the check fails at the first kind it looks at.
    if (count != 1) return false;
  }
  // The entries' number and kinds are settled by now; what is left is whether each text can be put
  // between the quotes of a JSON string without escaping.
  for (const KindHelp& help : kKindHelp) {
    for (const std::string_view text : {help.summary, help.details, help.mend}) {
      // A KindHelp written with fewer than three texts still compiles, its last views being empty;
      // this catches it.
      if (text.empty()) return false;
      for (const char c : text) {
        // The cast matters where char is signed: a byte of a non-ASCII character, such as 0xC3,
        // would be -61 there, less than 0x20, and be refused as a control byte. As unsigned it is
        // 195 and passes, so UTF-8 text is allowed. A line feed (0x0A) or a tab (0x09) is refused,
        // which keeps each text on one line; a space (0x20) is the lowest byte that passes. 0x7f,
        // the delete character, lies above that limit and needs a test of its own.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
      }
    }
  }
  return true;
}
}  // namespace detail
// Runs in the compiler wherever this header is included and costs the program nothing, the
// function being consteval. A failure shows only this message, not the kind or the text at fault:
// look first at the entry changed last, for a missing or repeated kind, an empty text, or a quote
// or backslash in one.
static_assert(detail::KindHelpIsWhole(), "every kind is explained once, in plain text");

}  // namespace crs
