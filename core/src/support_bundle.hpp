// The support bundle: one JSON document a user saves and hands to support,
// holding the machine's identity and roles, the desktop settings, the
// self-test results, the hardware summary, the saved benchmark, the whole
// event log and the newest task rows, with a fixed list of what it leaves
// out.
//
// Because the file goes to someone else, two things are taken out of it:
// the home folder's path (replaced by "~" everywhere in the text, also in its
// JSON-escaped form with doubled backslashes) and the secrets a URL may
// carry: every URL in the gateway address, the self-test texts, the event
// lines and the task reasons loses its user name, password, query and
// fragment (`strip_url_secrets`). The file is created with mode 0600 and a
// symbolic link planted at its path is never followed.
//
// Nothing here keeps state. `create_support_bundle` blocks for as long as the
// self-tests and the GPU tool take (about 15 s at most) and is meant for a
// worker thread; time enters through a `WallClock`, the environment through
// an `Environment`, so tests fix both.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_records.hpp"
#include "desktop.hpp"
#include "environment.hpp"
#include "event_log.hpp"
#include "hardware.hpp"
#include "json.hpp"
#include "profile.hpp"
#include "selftest.hpp"

namespace tolvek {

inline constexpr std::string_view support_bundle_format = "support-bundle-1";
inline constexpr std::string_view support_bundle_app_version = "2.1.0";
// The bundle keeps at most this many task rows, the newest.
inline constexpr std::size_t support_bundle_max_tasks = 50;
inline constexpr std::array<std::string_view, 4> support_bundle_excludes = {
    "node key", "Tolvek ID tokens", "hardware fingerprint and machine ID", "anything outside the Tolvek folder"};
// The event line written after a bundle was saved (whichever folder it went to).
inline constexpr std::string_view support_bundle_saved_line = "Support bundle saved in Downloads";
// The command's failure when there is no folder to write to.
inline constexpr std::string_view no_downloads_folder_message = "no Downloads folder";

struct BundleMachine {
    std::optional<std::string> node_id;
    std::string gateway;                 // the gateway base URL
    bool provider = false;
    std::optional<bool> checker;

    bool operator==(const BundleMachine&) const = default;
};

struct SupportBundle {
    u128 created_at_ms = 0;
    BundleMachine machine;
    DesktopSettings settings;
    std::vector<SelfCheck> self_tests;
    HardwareSummary hardware;
    std::optional<SavedBench> benchmark;
    std::vector<EventLine> log;          // oldest first
    std::vector<TaskRow> tasks;          // at most the 50 newest, oldest first
};

// What writing gave: the file's full path and the bytes written.
struct SavedBundle {
    std::filesystem::path path;
    std::uint64_t size_bytes = 0;
};

// The URL with its user name, password, query and fragment taken out, for
// every URL in the text. A URL starts at a scheme (a letter, then letters,
// digits, "+", "-" or ".", in any letter case; a run of those characters
// holds one from its first letter on) followed by ":" and two slashes or
// backslashes in any mix, as in "://" and its JSON-escaped form ":\/\/"; an
// http, https, ws, wss or ftp scheme needs only the ":". A URL runs to the
// first white space, quotation mark, apostrophe, backquote, "<" or ">" (or
// the end), less any of . , : ; ! ? ) that end it. Its user name and
// password go as `url::without_credentials` takes them out; then what
// follows the first "?" or "#" after the scheme goes.
std::string strip_url_secrets(std::string_view text);

// The machine's identity as the bundle shows it: the profile's node id; the
// roles from the profile, or for a node id without roles provider unless the
// id begins with "chk-" (then checker); without a node id provider false and
// checker null. The gateway is `gateway_base_url` of the variable's value
// (TOLVEK_GATEWAY_URL, none when unset or not UTF-8) and the profile.
BundleMachine bundle_machine(const Profile& profile, const std::optional<std::string>& gateway_variable);

// Places the parts, keeps the 50 newest task rows and takes every URL's
// secrets out of the texts named above. Never fails.
SupportBundle build_support_bundle(BundleMachine machine, DesktopSettings settings, std::vector<SelfCheck> self_tests,
                                   HardwareSummary hardware, std::optional<SavedBench> benchmark,
                                   std::vector<EventLine> log, std::vector<TaskRow> tasks, u128 created_at_ms);

// The bundle's pretty JSON text (two spaces a level, no final line feed),
// with the home folder replaced by "~" when one is given (a home of one byte
// is never replaced).
std::string support_bundle_json(const SupportBundle& bundle, const std::optional<std::string>& home);

// The folder the bundle goes to: "Downloads" under HOME (used as set, even
// empty) or else under USERPROFILE, when that is a folder; otherwise the
// configuration folder (made when the bundle is written); none when neither
// variable is set or there is no configuration folder.
std::optional<std::filesystem::path> support_downloads_dir(const Environment& env = process_environment());

// "tolvek-support-{yyyy}{mm}{dd}-{HH}{MM}{SS}.json" in UTC.
std::string support_bundle_file_name(u128 created_at_ms);

// Creates the folder and its missing ancestors (mode 0700), then creates or truncates
// the file with mode 0600 (also an existing file gets 0600) and writes the
// whole text in place. A symbolic link, a FIFO or anything else that is not a
// regular file at the path is refused, never followed.
std::expected<SavedBundle, std::error_code> write_support_bundle(const std::filesystem::path& folder,
                                                                 std::string_view file_name, std::string_view text);

// "{system message} (os error {number})".
std::string os_error_text(const std::error_code& error);

// ---- the whole command ---------------------------------------------------------------------

// What the desktop app hands over: its settings, already copied out of its
// lock, and the agent's histories, read when the bundle needs them.
struct SupportBundleInput {
    DesktopSettings settings;
    std::function<std::vector<EventLine>()> events;  // every event line; empty: none
    std::function<std::vector<TaskRow>()> tasks;     // every task row; empty: none
    std::function<void(std::string_view)> log_event; // gets the saved line; empty: not logged
};

struct SupportBundleSources {
    const Environment* env = &process_environment();  // profile, gateway, HOME, Downloads
    SelfTestSources self_tests;                       // its env is replaced by `env`
    GpuProbe gpu;                                     // for the hardware summary
    const SystemFacts* facts = &real_system_facts();  // for the hardware summary
    WallClock clock;                                  // none: the system clock
};

// The reply: the written file's path (home as "~") and the text's size.
struct SupportBundleCreated {
    std::string path;
    std::uint64_t size_bytes = 0;
};

// Loads the profile, runs the self-tests (app mode), takes the hardware
// summary and the saved benchmark, builds, redacts and writes the bundle,
// then logs the saved line. Fails with "no Downloads folder" or the write's
// "{} (os error {})" text; nothing is logged then.
std::expected<SupportBundleCreated, std::string> create_support_bundle(const SupportBundleInput& input,
                                                                       const SupportBundleSources& sources = {});

}  // namespace tolvek
