/*
 * Answers variable lookups from the running process or from a fixed map, where a variable set to
 * empty text differs from an unset one.
 */
#include "environment.hpp"

#include <cstdlib>

namespace tolvek {

namespace {
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(const std::string& name) const override {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        // Copied, because a later environment change may invalidate getenv's pointer.
        return std::string(value);
    }
};
}  // namespace

const Environment& process_environment() noexcept {
    static const ProcessEnvironment environment;
    return environment;
}

std::optional<std::string> FixedEnvironment::get(const std::string& name) const {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tolvek
