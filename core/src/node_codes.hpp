// Node error codes: "TN-" and four digits, each naming one problem a user may
// meet, with the same meaning in every version. The first digit is the group
// (1 machine and setup, 2 network and gateway, 3 tasks, 4 updates, 5 market
// snapshots), the second the area within it.
//
// The core keeps the list of the codes it knows; the texts (title, cause,
// fix, severity, effect) live in the front end's copy dictionary, which holds
// one entry for each known code, in this order, and two more for codes the
// gateway sends in its own name (`gateway_codes_with_entries`). The
// diagnostics tool prints both lists as JSON so the front end's table can be
// checked against them.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tolvek {

// Every node error code the node knows, in order.
inline constexpr std::array<std::string_view, 59> known_codes = {
    "TN-1001", "TN-1002", "TN-1003", "TN-1004", "TN-1005", "TN-1006", "TN-1007", "TN-1008", "TN-1009", "TN-1010",
    "TN-1101", "TN-1102", "TN-1103", "TN-1104", "TN-1105", "TN-1106",
    "TN-1201", "TN-1202", "TN-1203",
    "TN-1301", "TN-1302", "TN-1303", "TN-1304",
    "TN-2001", "TN-2002", "TN-2003", "TN-2004", "TN-2005", "TN-2006", "TN-2007",
    "TN-2301", "TN-2302",
    "TN-3001", "TN-3002", "TN-3003", "TN-3004", "TN-3005", "TN-3006",
    "TN-4001", "TN-4002", "TN-4003", "TN-4004", "TN-4005", "TN-4006", "TN-4007", "TN-4008", "TN-4009", "TN-4010",
    "TN-4011",
    "TN-5001", "TN-5002", "TN-5003", "TN-5004", "TN-5005", "TN-5006", "TN-5007", "TN-5008", "TN-5009", "TN-5010",
};

// Codes the gateway sends that the front end's table explains although the
// node never makes them: "TN-2201" follows "TN-2007" in the table,
// "E-FEATURE-LOCKED" comes last.
inline constexpr std::array<std::string_view, 2> gateway_codes_with_entries = {"TN-2201", "E-FEATURE-LOCKED"};

// The keys of the front end's code table, in its order (61 entries).
inline constexpr std::array<std::string_view, 61> code_table_keys = [] {
    std::array<std::string_view, 61> keys{};
    std::size_t n = 0;
    for (std::string_view code : known_codes) {
        keys[n++] = code;
        if (code == "TN-2007") keys[n++] = gateway_codes_with_entries[0];
    }
    keys[n++] = gateway_codes_with_entries[1];
    return keys;
}();

// The entry of `known_codes` equal to `code` (byte for byte), or none. The
// result has static storage, so a check can keep it.
std::optional<std::string_view> known_code(std::string_view code) noexcept;

}  // namespace tolvek
