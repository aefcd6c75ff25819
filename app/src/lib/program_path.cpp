/*
 * Reads the kernel's link to a process's executable and hands it out as a plain path, for any
 * process or for this one.
 */
#include "program_path.hpp"

#include <system_error>

namespace tolvek::app {

std::optional<std::string> executable_of(std::string_view pid) {
    std::error_code ec;
    // With the error code passed in, a missing process or a denied read gives none instead of an
    // exception.
    std::string path = std::filesystem::read_symlink("/proc/" + std::string(pid) + "/exe", ec).native();
    if (ec || path.empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::filesystem::path> current_program_path() {
    auto path = executable_of("self");
    if (!path) return std::nullopt;
    return std::filesystem::path(std::move(*path));
}

}  // namespace tolvek::app
