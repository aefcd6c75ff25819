/*
 * Puts the whole process under a locale that prints 1.5 as "1,5". The constructor tries the
 * installed names, then has localedef build a locale in a temporary folder and tries the same
 * names again. A failed step leaves the object inactive with a reason; the destructor goes back to
 * "C" and removes that folder.
 */
#include "support/comma_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <stdlib.h>

namespace tolvek::test {

namespace {
constexpr const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};

bool try_candidates() {
    for (const char* name : candidates) {
        if (std::setlocale(LC_ALL, name)) {
            const std::lconv* conv = std::localeconv();
            if (conv && std::strcmp(conv->decimal_point, ",") == 0) return true;
        }
    }
    // A candidate may have loaded with another separator, so the locale is put back before
    // reporting failure.
    std::setlocale(LC_ALL, "C");
    return false;
}
}  // namespace

CommaLocale::CommaLocale() {
    if (try_candidates()) {
        active_ = true;
        return;
    }
    // Generate de_DE.UTF-8 into a private folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvek-locale-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        reason_ = "cannot create a folder for the generated locale";
        return;
    }
    // Set before localedef runs, so that the destructor removes the folder even when generation
    // fails.
    folder_ = pattern;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + folder_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
        reason_ = "localedef could not generate de_DE.UTF-8 (install the locales package)";
        return;
    }
    ::setenv("LOCPATH", folder_.c_str(), 1);
    if (try_candidates()) {
        active_ = true;
        return;
    }
    reason_ = "the generated de_DE.UTF-8 locale could not be loaded";
}

CommaLocale::~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    if (!folder_.empty()) {
        ::unsetenv("LOCPATH");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace tolvek::test
