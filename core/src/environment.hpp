// Where the node reads its environment variables. Everything that looks at
// the environment takes an `Environment`, so that tests can give each case its
// own variables instead of changing the process's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

class Environment {
public:
    virtual ~Environment() = default;
    // The variable's value as raw bytes, or none when it is not set.
    virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The environment of the running process.
const Environment& process_environment() noexcept;

// A fixed set of variables.
class FixedEnvironment final : public Environment {
public:
    FixedEnvironment() = default;
    FixedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> variables)
        : variables_(variables) {}

    void set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }
    void unset(const std::string& name) { variables_.erase(name); }
    std::optional<std::string> get(const std::string& name) const override;

private:
    std::map<std::string, std::string> variables_;
};

}  // namespace tolvek
