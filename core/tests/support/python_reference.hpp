// Runs the independent Python references kept in core/tests/reference/:
// every test that asks one goes through here, so all of them use the same
// interpreter (the one configure checked for the cryptography module), never
// a shell, and never leave bytecode caches in the source tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch.hpp"

namespace tolvek::test {

// The interpreter itself, asked once (a version-manager shim in front of it
// costs a second per start).
const std::string& python_interpreter();

// The command line that runs reference/<script> with `args`.
std::vector<std::string> python_reference_command(const std::string& script, const std::vector<std::string>& args);

// Runs reference/<script> with `args`; gives the exit status (-1 when it
// could not be run or was killed). Standard output and error go to the
// test's log.
int run_python_reference(const std::string& script, const std::vector<std::string>& args);

// Runs reference/<script> with `input` on standard input and gives the
// document it prints; none when it fails or prints something else.
std::optional<nlohmann::json> run_json_reference(const std::string& script, const nlohmann::json& input);

}  // namespace tolvek::test
