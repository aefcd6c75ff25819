/*
 * Loads and saves the desktop settings as one JSON record, and separately turns off core dumps.
 * The caller gets a path from desktop_settings_path and passes it to load or save; no settings are
 * cached here.
 */
#include "desktop.hpp"

#include <cerrno>
#include <system_error>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "file_io.hpp"
#include "state_file.hpp"

namespace tolvek {

std::expected<std::filesystem::path, ProfileError> desktop_settings_path(
    const std::optional<std::filesystem::path>& config_folder) {
    if (!config_folder) return std::unexpected(ProfileError{ProfileError::NoConfigDir{}});
    return *config_folder / desktop_settings_file_name;
}

DesktopSettings load_desktop_settings(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return DesktopSettings{};
    auto settings = json::read_document<DesktopSettings>(*text);
    if (!settings) return DesktopSettings{};
    return *settings;
}

void write_desktop_settings(const DesktopSettings& settings, json::Writer& writer) {
    json::write_value(writer, settings);
}

std::expected<void, ProfileError> save_desktop_settings(const DesktopSettings& settings,
                                                        const std::filesystem::path& path) {
    json::Writer writer(true);
    write_desktop_settings(settings, writer);
    if (auto written = write_state_file(path, writer.str()); !written)
        return std::unexpected(ProfileError{settings_file_io_error(path, written.error())});
    return {};
}

std::expected<void, std::string> disable_core_dumps() {
    // Needed besides the size limit, because Linux does not enforce RLIMIT_CORE on dumps piped to
    // a helper program.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        // errno is captured first, before building the message can overwrite it.
        const std::error_code error(errno, std::system_category());
        return std::unexpected("prctl(PR_SET_DUMPABLE): " + io_error_text(error));
    }
    // With the hard limit at 0 too, an unprivileged process cannot raise it again, and programs it
    // executes inherit it.
    const struct rlimit none {0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        const std::error_code error(errno, std::system_category());
        return std::unexpected("setrlimit(RLIMIT_CORE): " + io_error_text(error));
    }
    return {};
}

}  // namespace tolvek
