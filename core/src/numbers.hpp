// Locale-independent number text. GTK sets the process locale, and a decimal
// comma must never change what the node reads or hashes.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace tolvek {

// Reads a double from the start of `text` like std::from_chars (general
// format): returns the end of the number and errc::result_out_of_range when
// the value overflows or underflows.
std::from_chars_result parse_double(std::string_view text, double& value) noexcept;

}  // namespace tolvek
