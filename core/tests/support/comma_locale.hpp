// A locale whose decimal separator is a comma, for tests that prove number
// formatting does not depend on the locale.
#pragma once

#include <string>

namespace tolvek::test {

// While alive, the process runs under a comma-decimal C locale (the one the
// C library's number formatting and reading follow); the "C" locale is
// restored afterwards. When no such
// locale exists, one is generated with localedef into a private folder
// (LOCPATH). `active()` is false when neither works; `reason()` says why.
class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const noexcept { return active_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    bool active_ = false;
    std::string reason_;
    std::string folder_;
};

}  // namespace tolvek::test
