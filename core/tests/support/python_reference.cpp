/*
 * Builds the command line for a reference script and runs it in one of two ways: for its exit
 * status alone, or with JSON in and JSON out. Both ways go through python_reference_command(), so
 * the first of them also starts the interpreter once to ask for its own path. That path stays in a
 * function-local static and later calls reuse it.
 */
#include "support/python_reference.hpp"

#include "child_process.hpp"
#include "support/private_bus.hpp"

namespace tolvek::test {

const std::string& python_interpreter() {
    static const std::string path = [] {
        std::string found;
        auto asked = run_child(TOLVEK_PYTHON, {"-c", "import sys; print(sys.executable)"},
                               ChildOptions{.in = ChildStream::Null, .out = ChildStream::Capture, .err = ChildStream::Null});
        if (asked && !asked->signaled && asked->status == 0) found = asked->out;
        while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
        // A failed start, an empty answer or a relative path falls back to the configured
        // TOLVEK_PYTHON.
        return found.empty() || found.front() != '/' ? std::string(TOLVEK_PYTHON) : found;
    }();
    return path;
}

std::vector<std::string> python_reference_command(const std::string& script, const std::vector<std::string>& args) {
    // -B: no bytecode caches in the source tree.
    std::vector<std::string> command = {python_interpreter(), "-B", std::string(TOLVEK_TEST_REFERENCE_DIR) + "/" + script};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

int run_python_reference(const std::string& script, const std::vector<std::string>& args) {
    auto command = python_reference_command(script, args);
    const std::string program = command.front();
    // run_child() takes the program apart from its arguments, so the first element must leave the
    // list.
    command.erase(command.begin());
    auto ran = run_child(program, command, ChildOptions{.in = ChildStream::Null});
    if (!ran || ran->signaled) return -1;
    return ran->status;
}

std::optional<nlohmann::json> run_json_reference(const std::string& script, const nlohmann::json& input) {
    auto ran = run_program(python_reference_command(script, {}), input.dump(), 300);
    if (ran.status != 0) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, tested below.
    auto doc = nlohmann::json::parse(ran.out, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

}  // namespace tolvek::test
