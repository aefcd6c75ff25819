#include "support/python_reference.hpp"

#include <cstdlib>

#include <sys/wait.h>

namespace tolvek::test {

namespace {
// Single-quotes a word for /bin/sh.
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}
}  // namespace

int run_python_reference(const std::string& script, const std::vector<std::string>& args) {
    // No bytecode caches in the source tree.
    std::string command = "PYTHONDONTWRITEBYTECODE=1 " + shell_quote(TOLVEK_PYTHON) + " " +
                          shell_quote(std::string(TOLVEK_TEST_REFERENCE_DIR) + "/" + script);
    for (const auto& arg : args) command += " " + shell_quote(arg);
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace tolvek::test
