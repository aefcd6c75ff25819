// The built-in T-CORE@1 package: its manifest and the package identity the
// node announces and checks tickets against.
#pragma once

#include <string_view>

#include "tickets.hpp"

namespace tolvek {

// The manifest text, exactly 1473 bytes: two-space indented JSON with members
// in bytewise order, line feeds only, one line feed after the closing brace.
// It is never parsed, only hashed into the package identity.
extern const std::string_view TCORE_MANIFEST;

inline constexpr std::string_view TCORE_TASK_ID = "T-CORE@1";
inline constexpr std::string_view TCORE_PACKAGE_NAME = "tcore";
inline constexpr std::string_view TCORE_PACKAGE_VERSION = "1.0.1";

// name "tcore", version "1.0.1", sha256 the lowercase hexadecimal SHA-256 of
// TCORE_MANIFEST. The same value on every call.
Package tcore_package_identity();

}  // namespace tolvek
