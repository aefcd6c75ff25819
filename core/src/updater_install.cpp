// Installing the prepared update, and pruning the updates folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "release_signature.hpp"
#include "update_errors.hpp"
#include "updater.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Whether a file name is one of this product's release files: the package
// name "tolvek-node" (any letter case, "-" or "_" between its words), then
// "-" or "_" and the rest (tolvek-node_2.2.0_amd64.deb,
// tolvek-node-2.2.0-x86_64.AppImage).
bool release_installer_name(std::string_view name) {
    constexpr std::string_view product = "tolvek-node";
    if (name.size() <= product.size()) return false;
    auto same = [](char a, char b) {
        auto fold = [](char c) {
            if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
            return c == '_' ? '-' : c;
        };
        return fold(a) == fold(b);
    };
    for (std::size_t i = 0; i < product.size(); ++i)
        if (!same(name[i], product[i])) return false;
    return name[product.size()] == '-' || name[product.size()] == '_';
}

}  // namespace

void Updater::prune_updates_dir(const fs::path& installer) const {
    std::string name = installer.filename().native();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return;
    std::string signature = name + ".minisig";
    auto folder = open_updates_dir(updates_dir_);
    if (!folder) return;
    // Only names this product's releases use: installers of this channel
    // named after the product, and their signatures. The folder may be the
    // user's own (the configuration folder at the home folder), holding
    // other programs' installers. Partials are left to the download's own
    // clean-up.
    auto ours = [&](std::string_view entry) {
        if (entry.ends_with(".minisig")) entry.remove_suffix(std::string_view(".minisig").size());
        return release_installer_name(entry) && installer_kind(entry, channel_).has_value();
    };
    int fd = ::dup(folder->get());
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == ".." || !is_valid_utf8(entry_name)) continue;
        if (entry_name == name || entry_name == signature || entry_name.ends_with(".part") || !ours(entry_name)) continue;
        struct stat st {};
        if (::fstatat(folder->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(folder->get(), entry->d_name, 0);
    }
    ::closedir(listing);
}

std::expected<bool, InstallError> Updater::install() {
    // 1-2: take the prepared update and show it installing.
    std::optional<ReadyUpdate> update;
    {
        std::lock_guard guard(mutex_);
        if (!locked_.prepared) return std::unexpected(InstallError{InstallError::Install{"no update is ready"}});
        update = *locked_.prepared;
        locked_.state = UpdateState{UpdateState::Installing{update->version}};
    }

    // 3-4: check the file on disk again, then run the plan. The AppImage and
    // the Debian package are checked while they are read for installing,
    // through the same descriptor, so what is installed is what was checked.
    std::expected<bool, InstallError> result = [&]() -> std::expected<bool, InstallError> {
        InstallRunOptions options{.check = InstallerCheck{update->version, channel_, release_key_},
                                  .max_bytes = limits_.max_bytes};
        bool checked_while_read = std::holds_alternative<InstallPlan::AppImage>(update->plan.value) ||
                                  std::holds_alternative<InstallPlan::Deb>(update->plan.value);
        if (!checked_while_read) {
            auto verified = verify_installer(update->installer, update->version, channel_, release_key_, limits_.max_bytes);
            if (!verified) return std::unexpected(InstallError{verified.error()});
        }
        return run_install_plan(update->plan, update->installer, options);
    }();
    if (result) return result;

    // 6: record the failure.
    const InstallError& error = result.error();
    std::string text = install_error_text(error);
    bool update_error = std::holds_alternative<UpdateError>(error.value);
    if (update_error) ::unlink(update->installer.c_str());
    std::lock_guard guard(mutex_);
    if (update_error) {
        locked_.prepared.reset();
        locked_.last_check.reset();
    }
    locked_.state = UpdateState{UpdateState::Failed{text, install_error_code(error), update->required}};
    if (locked_.prepared) {
        if (std::holds_alternative<InstallPlan::Deb>(locked_.prepared->plan.value))
            locked_.prepared->plan = InstallPlan{InstallPlan::Manual{text}};
        locked_.state = UpdateState{UpdateState::Ready{locked_.prepared->version, locked_.prepared->required, std::nullopt,
                                                       text, false}};
    }
    return result;
}

}  // namespace tolvek
