// What the test programs that drive the real window print: one line per
// check ("ok" or "FAIL", what was checked, what was seen), and JSON answers
// read without throwing.
#pragma once

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvek::app::testing {

struct CheckReport {
    int passed = 0, failed = 0;
    // Prints the check's line; gives `ok`.
    bool check(const std::string& what, bool ok, const std::string& observed) {
        (ok ? passed : failed)++;
        std::cout << (ok ? "ok    " : "FAIL  ") << what << ": " << observed << std::endl;
        return ok;
    }
};

// The JSON value of the text, or the text itself as a JSON string when it is
// not JSON (an "error: …" answer).
inline nlohmann::json parse_answer(const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(text) : value;
}

}  // namespace tolvek::app::testing
