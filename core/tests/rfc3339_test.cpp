// Reading the gateway's RFC 3339 times into unix milliseconds.
#include <gtest/gtest.h>

#include "rfc3339.hpp"

namespace tolvek {
namespace {

// A row without a value must be refused. The zone offset is taken off the local time:
// 04:18:28+01:00 and 22:18:28-05:00 on the day before both come to 03:18:28Z. The sum must not
// fall below the epoch, so 00:30 at +01:00 on the first day of 1970 is refused. Second 60 is
// accepted and equals the next midnight, while 61 is refused.
TEST(Rfc3339, Table) {
    struct Case {
        const char* text;
        // The epoch itself gives 0, so refusal needs an empty optional and not a zero.
        std::optional<std::uint64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.001Z", 1},
        {"2026-12-17T03:18:28Z", 1797477508000},
        {"2026-12-17T03:18:28.5z", 1797477508500},
        {"2026-12-17T03:18:28.123456Z", 1797477508123},
        {"2026-12-17T04:18:28+01:00", 1797477508000},
        {"2026-12-16T22:18:28-05:00", 1797477508000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-31T00:00:00Z", 1677801600000},  // runs on into March
        {"2026-06-30T23:59:60Z", 1782864000000},
        {"9999-12-31T23:59:59Z", 253402300799000},
        {"", std::nullopt},
        {"2026-12-17 03:18:28Z", std::nullopt},
        {"2026-12-17T03:18:28", std::nullopt},
        {"2026-12-17T03:18:28+1:00", std::nullopt},
        {"2026-12-17T03:18:28+24:00", std::nullopt},
        {"2026-12-17T03:18:28+01:60", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1970-01-01T00:30:00+01:00", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-00-01T00:00:00Z", std::nullopt},
        {"2026-01-32T00:00:00Z", std::nullopt},
        {"2026-01-01T24:00:00Z", std::nullopt},
        {"2026-01-01T00:60:00Z", std::nullopt},
        {"2026-01-01T00:00:61Z", std::nullopt},
        {"2026-01-01T00:00Z", std::nullopt},
        {"2026-01-01T00:00:0xZ", std::nullopt},
        {"2026-01-01T00:00:00.1aZ", std::nullopt},
        {"+2026-01-01T00:00:00Z", 1767225600000},  // a leading "+" is read as a sign
        {"10000-01-01T00:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339_ms(c.text);
        if (!c.ms) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            // Ends the test on an empty result, because the next line dereferences it.
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(static_cast<std::uint64_t>(*got), *c.ms) << c.text;
        }
    }
}

// The fraction is padded with "0" to three characters; its first three
// characters give the milliseconds and any further ones are ignored.
TEST(Rfc3339, FractionPaddedAndCutToThreeCharacters) {
    // Padding comes before the digit check: ".Z" becomes "000" and ".12" becomes "120". An "x" in
    // fourth place does no harm, so ".1234x" gives 123, but ".1x3" is refused because the "x"
    // falls within the first three.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> ms;
    } cases[] = {
        {"2024-01-01T00:00:00.Z", 1704067200000},
        {"2024-01-01T00:00:00.1234xZ", 1704067200123},
        {"2024-01-01T00:00:00.12Z", 1704067200120},
        {"2024-01-01T00:00:00.999999999Z", 1704067200999},
        {"2024-01-01T01:00:00.5+01:00", 1704067200500},
        {"2024-01-01T00:00:00.007abcZ", 1704067200007},
        {"2024-01-01T00:00:00.1x3Z", std::nullopt},
        {"2024-01-01T00:00:00.xyzZ", std::nullopt},
        {"2024-01-01T00:00:00.-12Z", std::nullopt},
        {"2024-01-01T00:00:00. 12Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339_ms(c.text);
        // Once both sides agree on having a value, *c.ms can be read whenever got holds one.
        ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(static_cast<std::uint64_t>(*got), *c.ms) << c.text;
        }
    }
}

}  // namespace
}  // namespace tolvek
