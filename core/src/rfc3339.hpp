// Reading the gateway's RFC 3339 times.
#pragma once

#include <optional>
#include <string_view>

#include "json.hpp"

namespace tolvek {

// Unix milliseconds of a date and time such as "2026-03-01T12:00:00.250Z" or
// "2026-03-01T13:00:00+01:00"; none when the text is not such a time or lies
// before 1970. The day is not checked against the month's length: a day past
// the month's end runs on into the next month. The reading is lenient the
// way the gateway's times have always been read: each number may carry a
// leading "+", date and clock pieces after the third are not looked at, an
// empty fraction is 0 ms, and only the fraction's first three characters
// must be digits.
std::optional<u128> parse_rfc3339_ms(std::string_view text);

}  // namespace tolvek
