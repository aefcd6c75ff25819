/*
 * Picks how an installer is applied and then applies it: by starting an installer program, by
 * renaming a new AppImage or app folder into place, or by handing a Debian package to a root shell
 * command. plan_install chooses one variant from the kind and the environment, and
 * run_install_plan dispatches on that variant; where a prerequisite is missing the plan is Manual,
 * whose hint comes back as an error. The AppImage and Debian paths open the installer once and
 * pass that descriptor with the signature text to read_installer, so nothing is replaced before it
 * has succeeded. The root script's exit statuses and the constants beside it are one protocol,
 * which install_deb decodes.
 */
#include "install_plan.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "product_host.hpp"
#include "state_file.hpp"
#include "crypto.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace fs = std::filesystem;

namespace {

// Wraps a reason for a failed replacement or start; the Debian path builds Message errors instead,
// because its texts must end with the apt hint.
InstallError install_failure(std::string text) { return InstallError{InstallError::Install{std::move(text)}}; }

// Whether a file name has the extension "app": the text after its last "."
// where that "." is not the name's first character.
bool app_named(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // "Tolvek.app" has its last dot at 6 and the rest is "app", so it matches. ".app" has its dot
    // at 0 and counts as a hidden name without extension, and "x.app.tmp" ends in "tmp", so both
    // are refused.
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "app";
}

// Must be called directly after the failing system call, before anything else can overwrite errno.
std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// What reading the installer failed on, as an install error: a signature
// failure is the verification's own error; a file error gets `file_failure`.
template <class FileFailure>
InstallError read_failure(InstallerReadError error, FileFailure&& file_failure) {
    // The error holds one of two alternatives, so when it is no std::error_code the std::get below
    // finds an UpdateError.
    if (auto* io = std::get_if<std::error_code>(&error)) return file_failure(*io);
    return InstallError{std::get<UpdateError>(std::move(error))};
}

// The installer's signature text when there is a check to make.
std::expected<std::string, InstallError> signature_for(const fs::path& installer, const InstallRunOptions& options) {
    // Without a check no signature file is looked for; the empty text accompanies the null check
    // pointer the callers then pass to read_installer.
    if (!options.check) return std::string();
    auto text = read_installer_signature(installer);
    if (!text) return std::unexpected(InstallError{std::move(text.error())});
    return std::move(*text);
}

// ---- AppImage -----------------------------------------------------------------------

std::expected<bool, InstallError> replace_appimage(const fs::path& target, const fs::path& installer,
                                                   const InstallRunOptions& options) {
    // Two helpers are needed: `failure` makes the bare error that `drop` and `read_failure` take,
    // while `fail` wraps it for a direct return.
    auto failure = [](std::string reason) { return install_failure("cannot replace the AppImage: " + reason); };
    auto fail = [&](std::string reason) { return std::unexpected(failure(std::move(reason))); };
    if (target.empty() || target == target.root_path()) return fail("target has no parent directory");
    fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return fail("target has no file name");
    fs::path parent = target.parent_path();
    // A bare file name has an empty parent; "." puts the temporary file in the current folder,
    // where the target itself is.
    if (parent.empty()) parent = ".";

    auto in = open_regular_file(installer, options.max_bytes);
    if (!in) return fail(io_error_text(in.error()));
    // Loaded before the temporary file exists, so a missing or unreadable signature can return
    // without any cleanup.
    auto signature = signature_for(installer, options);
    if (!signature) return std::unexpected(std::move(signature.error()));

    // Reads and checks the installer, copying it to `copy_to`, or nowhere when that is -1. One
    // install makes just one of the two calls below.
    auto read_into = [&](int copy_to) {
        return read_installer(in->get(), installer.filename().native(), options.check ? &*options.check : nullptr,
                              *signature, copy_to, options.max_bytes);
    };
    auto read_error = [&](InstallerReadError error) {
        return read_failure(std::move(error), [&](std::error_code e) { return failure(io_error_text(e)); });
    };

    // The file sits in the target's own folder because rename cannot cross file systems. For a
    // target "X.AppImage" the name is ".X.AppImage.update-" and a random number, so a leftover of
    // another run does not get in the way.
    fs::path temp = parent / ("." + utf8_lossy(name.native()) + ".update-" + hex_u64(random_u64()));
    // O_EXCL makes the open fail on a name that already exists, a link included, so no other file
    // is ever written to. Mode 0755, less the umask, makes the new AppImage executable from the
    // start.
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out.valid()) {
        // No copy can be made here (a folder the user cannot write): the
        // installer is still read and checked, so a changed one is named
        // as such and not offered again.
        std::error_code created = errno_code();
        auto read = read_into(-1);
        if (!read && std::holds_alternative<UpdateError>(read.error()))
            return std::unexpected(InstallError{std::get<UpdateError>(std::move(read.error()))});
        // Reports why the file could not be created, even when the read failed with a file error
        // of its own; the code was saved before the read could change errno.
        return fail(io_error_text(created));
    }
    // Every failure after the temporary file was created has to leave through here, otherwise the
    // hidden copy stays beside the target.
    auto drop = [&](InstallError error) {
        out.reset();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    auto read = read_into(out.get());
    if (!read) return drop(read_error(std::move(read.error())));
    // The order matters: the data is flushed before the rename, so a crash cannot leave the target
    // name on a file whose bytes never reached the disk. The close is checked too, since a write
    // error may first show there, and each step is skipped once one has failed.
    std::error_code error = fsync_fd(out.get());
    if (!error) error = out.close();
    // Rename swaps the name in one step, so the target is either the old file or the complete new
    // one. A running copy keeps its old file open under no name.
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno_code();
    if (error) return drop(failure(io_error_text(error)));
    return true;
}

// ---- app bundle -------------------------------------------------------------------------

std::expected<bool, InstallError> replace_app_bundle(const fs::path& app, const fs::path& installer) {
    auto fail = [](std::string reason) { return std::unexpected(install_failure("cannot replace the app: " + reason)); };
    if (app.empty() || app == app.root_path() || !app.has_parent_path())
        return fail("app bundle has no parent directory");
    fs::path parent = app.parent_path();
    // One random number names both the work folder and the moved-aside app, so the two leftovers
    // of an interrupted run can be matched.
    std::string digits = hex_u64(random_u64());
    // Extracting beside the app, not in a temporary folder elsewhere, keeps both renames below
    // within one file system.
    fs::path work = parent / (".tolvek-node-update-" + digits);
    std::error_code ec;
    fs::create_directories(work, ec);
    // The mode is set explicitly because the one given at creation depends on the umask.
    if (!ec && ::chmod(work.c_str(), 0700) != 0) ec = errno_code();
    if (ec) return fail(io_error_text(ec));
    // Used for failures while the work folder exists. The caller builds the reason text before the
    // call, so the removal cannot disturb the errno it came from, and a failed removal does not
    // hide the reason.
    auto fail_cleaning = [&](std::string reason) {
        std::error_code ignored;
        fs::remove_all(work, ignored);
        return fail(std::move(reason));
    };

    auto tar = run_child("tar", {"-xzf", installer.native(), "-C", work.native()}, ChildOptions{.search_path = true});
    // A tar that did not start, was killed or ended with a nonzero status is one case: a partly
    // extracted archive is never used.
    if (!tar || tar->signaled || tar->status != 0) return fail_cleaning("cannot extract the update archive");

    std::vector<fs::path> apps;
    {
        DIR* listing = ::opendir(work.c_str());
        if (!listing) return fail_cleaning(io_error_text(errno_code()));
        while (auto entry = list_extracted_entries(listing, work)) apps.push_back(std::move(*entry));
        ::closedir(listing);
    }
    // None means there is nothing to install, and two or more leave no way to choose. Entries that
    // are not app folders were skipped by the listing and do not count.
    if (apps.size() != 1) return fail_cleaning("the update archive must contain exactly one app");

    fs::path old = parent / (".tolvek-node-old-" + digits + ".app");
    // A rename cannot replace a folder that has content, so the current app is first moved aside.
    // If this fails, the installed app has not been touched.
    if (::rename(app.c_str(), old.c_str()) != 0) return fail_cleaning(io_error_text(errno_code()));
    if (::rename(apps.front().c_str(), app.c_str()) != 0) {
        // Saved first, because the rename that puts the old app back may overwrite errno.
        std::error_code failed = errno_code();
        ::rename(old.c_str(), app.c_str());
        return fail_cleaning(io_error_text(failed));
    }
    // The new app is in place by now, so errors while deleting the old one and the work folder are
    // ignored and the update counts as done.
    fs::remove_all(old, ec);
    fs::remove_all(work, ec);
    return true;
}

// ---- Debian package -----------------------------------------------------------------------

// The one command pkexec runs, as root, with the package's path, its
// SHA-256, apt-get and the largest size read: check its arguments, copy the
// package (never through a final link, never blocking) into a fresh 0700
// folder of root's, compare the copy's SHA-256, install the copy, remove the
// folder (also when a stop signal ends it). Its own statuses:
// `deb_changed_status` when the copy's bytes are not the package that was
// checked; `deb_no_folder_status` when no private folder can be made and
// `deb_no_copy_status` when the copy cannot be made, both with the system's
// text as the last line of its standard error ("tolvek-node-install: {}");
// `deb_bad_arguments_status` for arguments it does not take. Otherwise it
// ends with apt-get's status, whose own output goes to the null device.
constexpr int deb_changed_status = 3;
// These values also stand as plain numbers in the script below ("fail 4", "fail 5", "exit 6",
// "exit 3"); a change has to be made in both places.
constexpr int deb_no_folder_status = 4;
constexpr int deb_no_copy_status = 5;
constexpr int deb_bad_arguments_status = 6;
// Must equal the text before "%s" in the script's printf, since root_command_error finds the
// reason by it.
constexpr std::string_view deb_error_prefix = "tolvek-node-install: ";
// The arguments are $1 package path, $2 SHA-256, $3 apt-get and $4 the byte limit. `dir` stays
// empty until mktemp has succeeded, so cleanup never passes an error text to rm. The signal traps
// clean up and then send the signal again, so the caller sees a death by signal. apt-get runs last
// and the EXIT trap does not call exit, so its status becomes the script's.
constexpr std::string_view deb_root_script =
    "set -u\n"
    "umask 077\n"
    "[ $# -eq 4 ] || exit 6\n"
    "case $1 in /*) ;; *) exit 6 ;; esac\n"
    "case $2 in *[!0-9a-f]*) exit 6 ;; esac\n"
    "[ ${#2} -eq 64 ] || exit 6\n"
    "case $3 in /*) ;; *) exit 6 ;; esac\n"
    "case $4 in '' | *[!0-9]*) exit 6 ;; esac\n"
    "dir=\n"
    "cleanup() { [ -z \"$dir\" ] || rm -rf -- \"$dir\"; }\n"
    "trap cleanup EXIT\n"
    "for signal in HUP INT TERM; do\n"
    "  trap \"cleanup; trap - EXIT $signal; kill -s $signal \\$\\$\" \"$signal\"\n"
    "done\n"
    // The system's text is what follows the last ": " of the tool's message.
    "fail() { printf 'tolvek-node-install: %s\\n' \"${2##*: }\" >&2; exit \"$1\"; }\n"
    "made=$(mktemp -d /tmp/tolvek-node-install.XXXXXXXXXX 2>&1) || fail 4 \"$made\"\n"
    "dir=$made\n"
    "copy=\"$dir/tolvek-node.deb\"\n"
    "out=$(dd if=\"$1\" of=\"$copy\" iflag=nofollow,nonblock,count_bytes count=\"$4\" bs=65536 status=none 2>&1) ||\n"
    "  fail 5 \"$out\"\n"
    "sum=$(sha256sum < \"$copy\" 2>&1) || fail 5 \"$sum\"\n"
    "[ \"${sum%% *}\" = \"$2\" ] || exit 3\n"
    "\"$3\" install -y --allow-downgrades=false --no-remove -o DPkg::Lock::Timeout=60 \"$copy\" \\\n"
    "  </dev/null >/dev/null 2>&1\n";

// The system's text the root command gave for its failure: its last line
// that begins with the prefix; none when it gave none.
std::optional<std::string> root_command_error(std::string_view err) {
    // Each prefixed line replaces the result of an earlier one, and a prefixed line with no text
    // clears it. A last line without a line feed is handled too, because substr with npos takes
    // the rest.
    std::optional<std::string> found;
    for (;;) {
        std::size_t nl = err.find('\n');
        std::string_view line = err.substr(0, nl);
        if (line.starts_with(deb_error_prefix)) {
            std::string text = utf8_lossy(line.substr(deb_error_prefix.size()));
            std::string_view trimmed = trim_unicode_whitespace(text);
            found.reset();
            // The cut at 200 bytes can split a character, so the piece is made valid UTF-8 again.
            if (!trimmed.empty()) found = utf8_lossy(trimmed.substr(0, 200));
        }
        if (nl == std::string_view::npos) return found;
        err.remove_prefix(nl + 1);
    }
}

// Returns a view into `text`, which must outlive it. With the prefix "Package:" the line "Package:
// tolvek-node" gives "tolvek-node"; a present but blank field gives an empty view, a missing one
// gives none.
std::optional<std::string_view> first_field(std::string_view text, std::string_view prefix) {
    for (;;) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.starts_with(prefix)) return trim_unicode_whitespace(line.substr(prefix.size()));
        if (nl == std::string_view::npos) return std::nullopt;
        text.remove_prefix(nl + 1);
    }
}

std::expected<bool, InstallError> install_deb(const InstallPlan::Deb& plan, const fs::path& installer,
                                              const InstallRunOptions& options) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(
            InstallError{InstallError::Message{"Update not installed: " + std::string(reason) + ". " + plan.hint}});
    };
    // The root script insists on a leading "/" as well; testing here gives a clear reason before
    // any password prompt appears.
    if (installer.empty() || installer.native().front() != '/') return fail("the package path is not absolute");

    auto in = open_regular_file(installer, options.max_bytes);
    if (!in) return fail("cannot read the package (" + io_error_text(in.error()) + ")");
    auto signature = signature_for(installer, options);
    if (!signature) return std::unexpected(std::move(signature.error()));
    // Here -1 means hash and check without copying. The digest in the result is what root later
    // compares its own copy with.
    auto sha256 = read_installer(in->get(), installer.filename().native(), options.check ? &*options.check : nullptr,
                                 *signature, -1, options.max_bytes);
    if (!sha256)
        return std::unexpected(read_failure(std::move(sha256.error()), [&](std::error_code e) {
            return InstallError{InstallError::Message{"Update not installed: cannot read the package (" +
                                                      io_error_text(e) + "). " + plan.hint}};
        }));

    // The fields are read from the same descriptor, from its start.
    constexpr std::string_view not_ours = "the downloaded package is not Tolvek Node for this computer";
    if (::lseek(in->get(), 0, SEEK_SET) != 0) return fail("cannot read the package (" + io_error_text(errno_code()) + ")");
    // dpkg-deb gets the open descriptor as its standard input instead of the path, so it looks at
    // the file that was just hashed even if the path now names another.
    auto fields = run_child(plan.tools.dpkg_deb.native(), {"-f", "/dev/stdin", "Package", "Architecture"},
                            ChildOptions{.out = ChildStream::Capture, .err = ChildStream::Capture, .in_fd = in->get()});
    if (!fields || fields->signaled || fields->status != 0) return fail(not_ours);
    std::string text = utf8_lossy(fields->out);
    // Each comparison is between optionals, so a missing field is unequal and refused like a wrong
    // one, for example "Architecture: arm64".
    if (first_field(text, "Package:") != std::optional<std::string_view>("tolvek-node") ||
        first_field(text, "Architecture:") != std::optional<std::string_view>("amd64"))
        return fail(not_ours);
    in->reset();

    // The largest 64-bit value has 20 digits, so the conversion cannot fail. to_chars writes no
    // terminator, which is why `cap_end` bounds the string.
    char cap[24];
    auto [cap_end, cap_ec] = std::to_chars(cap, cap + sizeof cap, options.max_bytes);
    (void)cap_ec;
    // Standard error comes back for the root command's own failures: the
    // prompt is the desktop's agent's, never pkexec's in a terminal.
    auto ran = run_child(plan.tools.pkexec.native(),
                         {"--disable-internal-agent", "/bin/sh", "-c", std::string(deb_root_script), "tolvek-node-install",
                          installer.native(), *sha256, plan.tools.apt_get.native(), std::string(cap, cap_end)},
                         ChildOptions{.in = ChildStream::Null, .out = ChildStream::Null, .err = ChildStream::Capture});
    if (!ran) return fail("the system password prompt could not start");
    if (ran->signaled) return fail("the package manager was interrupted");
    // Adds the system's text in brackets when the root command printed one; only the two statuses
    // that come with such a text use it.
    auto with_reason = [&](std::string what) {
        if (auto reason = root_command_error(ran->err)) what += " (" + *reason + ")";
        return what;
    };
    switch (ran->status) {
        case 0: return true;
        case deb_changed_status: return std::unexpected(InstallError{UpdateError{UpdateError::SignatureMismatch{}}});
        case deb_no_folder_status: return fail(with_reason("no private folder could be made for the package"));
        case deb_no_copy_status: return fail(with_reason("cannot copy the package"));
        case deb_bad_arguments_status: return fail("the install command refused its arguments");
        // 126 and 127 are pkexec's own statuses: a dismissed prompt, and an authorization that
        // could not be obtained.
        case 126: return fail("the password prompt was cancelled");
        case 127: return fail("no system password prompt is available");
        // apt-get's own failure lands here; it ends with 100 on errors, which reads as "code 100".
        default: return fail("the package manager stopped (code " + std::to_string(ran->status) + ")");
    }
}
}  // namespace

std::string app_bundle_hint() {
    return "Tolvek Node is not running from an app bundle. Download the new version from " +
           std::string(product_host) + ".";
}

std::string appimage_hint() {
    return "This copy of Tolvek Node was not started from an AppImage. Download the new version from " +
           std::string(product_host) + " and install it the same way you installed this one.";
}

std::string apt_install_hint(const fs::path& installer) {
    std::string text = utf8_lossy(installer.native());
    bool plain = true;
    for (char c : text) {
        // The zero byte is excluded first because strchr would find it as the end of its list.
        // Bytes outside ASCII match no range, so such paths are quoted.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '\0' && std::strchr("/._-+", c) != nullptr);
        plain = plain && ok;
    }
    if (!plain) {
        std::string quoted = "'";
        for (char c : text) {
            // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: it's.deb becomes 'it'\''s.deb'.
            if (c == '\'') quoted += "'\\''";
            else quoted += c;
        }
        quoted += "'";
        text = std::move(quoted);
    }
    return "Install it with your package manager: sudo apt install " + text + ". Or download the .deb from " +
           std::string(product_host) + "/downloads and open it to install with App Center.";
}

std::optional<fs::path> enclosing_app_bundle(const fs::path& exe) {
    fs::path p = exe;
    for (;;) {
        // The nearest match wins: from /Applications/Tolvek.app/Contents/MacOS/node the walk goes
        // up three steps and returns /Applications/Tolvek.app.
        if (app_named(p.filename().native())) return p;
        // Ends the walk for both path forms: a relative path runs out of parents, and the root is
        // its own parent.
        if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
        p = p.parent_path();
    }
}

InstallPlan plan_install(InstallerKind kind, const fs::path& installer, const InstallEnv& env) {
    switch (kind) {
        case InstallerKind::SetupExe:
            return InstallPlan{InstallPlan::Run{installer.native(), {"/P", "/R", "/UPDATE"}}};
        case InstallerKind::Msi:
            return InstallPlan{InstallPlan::Run{
                "msiexec", {"/i", installer.native(), "/passive", "/norestart", "AUTOLAUNCHAPP=True"}}};
        case InstallerKind::AppTarGz:
            if (env.current_exe)
                if (auto app = enclosing_app_bundle(*env.current_exe)) return InstallPlan{InstallPlan::AppBundle{*app}};
            return InstallPlan{InstallPlan::Manual{app_bundle_hint()}};
        case InstallerKind::AppImage:
            if (env.appimage) return InstallPlan{InstallPlan::AppImage{*env.appimage}};
            return InstallPlan{InstallPlan::Manual{appimage_hint()}};
        case InstallerKind::Deb:
            // All conditions must hold; a copy that did not come from the package gets the apt
            // command as a text even when the tools exist.
            if (!installer.empty() && installer.native().front() == '/' && env.deb_tools && env.from_deb)
                return InstallPlan{InstallPlan::Deb{*env.deb_tools, apt_install_hint(installer)}};
            return InstallPlan{InstallPlan::Manual{apt_install_hint(installer)}};
    }
    // Reached only by a value outside the enumeration; it keeps the function returning a plan.
    return InstallPlan{InstallPlan::Manual{apt_install_hint(installer)}};
}

std::optional<fs::path> list_extracted_entries(DIR* listing, const fs::path& folder) {
    // The position lives in `listing`, so repeated calls continue where the last one stopped. The
    // caller opens and closes it.
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!app_named(name)) continue;
        // The path takes its own copy of the name, since the entry's buffer may be reused by the
        // next readdir.
        fs::path path = folder / name;
        struct stat st {};
        // stat follows links, so a link to a folder counts, while a dangling one fails and is
        // skipped.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
    }
    return std::nullopt;
}

std::expected<bool, InstallError> run_install_plan(const InstallPlan& plan, const fs::path& installer,
                                                   const InstallRunOptions& options) {
    if (const auto* run = std::get_if<InstallPlan::Run>(&plan.value)) {
        // The program is started but not waited for, so success means only that it runs; what it
        // does later is not known here.
        auto started = start_child(run->program, run->args, ChildOptions{.search_path = true});
        if (!started) return std::unexpected(install_failure("cannot start the installer: " + io_error_text(started.error())));
        return false;
    }
    if (const auto* image = std::get_if<InstallPlan::AppImage>(&plan.value)) return replace_appimage(image->target, installer, options);
    if (const auto* bundle = std::get_if<InstallPlan::AppBundle>(&plan.value)) return replace_app_bundle(bundle->app, installer);
    if (const auto* deb = std::get_if<InstallPlan::Deb>(&plan.value)) return install_deb(*deb, installer, options);
    // The four tests above cover the other alternatives, so only Manual is left for std::get.
    return std::unexpected(InstallError{InstallError::Message{std::get<InstallPlan::Manual>(plan.value).hint}});
}

}  // namespace tolvek
