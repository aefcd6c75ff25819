// The two version rules of the self-update.
//
// `version_at_least` decides whether the running version may keep working
// against a release's minimum. It is lenient and never fails: a text is cut
// at its first "-" or "+", split at ".", and every piece that is not a plain
// run of ASCII digits fitting 64 bits counts as 0; only the first three
// numbers are compared.
//
// `is_newer_version` decides whether a release is worth downloading. It is
// strict: both texts must be Semantic Versioning 2.0.0 versions (white space
// around them is ignored, a leading "v" is not), ranked by SemVer
// precedence with build metadata ignored; anything that does not parse is
// never newer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

// The numbers of a version text, never empty ("" gives {0}).
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

bool version_at_least(std::string_view version, std::string_view minimum);

// A parsed Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                      // kept, never compared
};

// Parses exactly one SemVer 2.0.0 version (no white space, no "v").
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a ranks below b, 0 when equal, positive above.
int compare_semver(const SemVer& a, const SemVer& b);

bool is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace tolvek
