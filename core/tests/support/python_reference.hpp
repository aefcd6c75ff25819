// Runs the independent Python references kept in core/tests/reference/.
#pragma once

#include <string>
#include <vector>

namespace tolvek::test {

// Runs `python3 core/tests/reference/<script> <args...>`; gives the exit
// status (-1 when it could not be run). Standard output and error go to the
// test's log.
int run_python_reference(const std::string& script, const std::vector<std::string>& args);

}  // namespace tolvek::test
