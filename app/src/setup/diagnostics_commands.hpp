// The slow commands that look at the machine and the node without changing
// them: gpu_list, preflight_run and support_bundle_create. They block for
// seconds (the NVIDIA tool, the gateway probe of the self-tests) and run on
// the blocking pool, never on the thread that serves the window.
//
// Each gives the reply's compact JSON or one error text. gpu_list and
// preflight_run never fail on their own: a missing tool is an empty list, a
// failing check is a result in the list. support_bundle_create fails with
// "no Downloads folder" when there is nowhere to write, or with the
// operating system's text when the file cannot be written.
//
// Sources: the app's platform (environment: configuration folder, `HOME`,
// `TOLVEK_GATEWAY_URL`; system facts; clock), the self-tests, the hardware
// facts and the GPU probe are `DiagnosticsSources`, so tests give their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "bench_records.hpp"
#include "control.hpp"
#include "desktop.hpp"
#include "environment.hpp"
#include "event_log.hpp"
#include "hardware.hpp"
#include "machine.hpp"
#include "profile.hpp"
#include "selftest.hpp"

namespace tolvek::app {

// The machine as the support bundle describes it.
struct BundleMachine {
    std::optional<std::string> node_id;
    std::string gateway_url;
    bool provider = false;
    std::optional<bool> checker;

    bool operator==(const BundleMachine&) const = default;
};

// Everything a support bundle is made of.
struct BundleInputs {
    BundleMachine machine;
    DesktopSettings settings;
    std::vector<SelfCheck> checks;
    HardwareSummary hardware;
    std::optional<SavedBench> bench;
    std::vector<EventLine> events;
    std::vector<TaskRow> tasks;
    u128 created_at_ms = 0;
};

// The diagnostics module's part of the support bundle: the document, where
// it goes and how it is written.
struct SupportBundleWriter {
    // The pretty JSON text of the bundle, the home folder written as "~".
    std::function<std::string(const BundleInputs&, const std::optional<std::string>& home)> bundle_json;
    // The folder to write into; none: there is none.
    std::function<std::optional<std::filesystem::path>()> downloads_dir;
    // "tolvek-support-YYYYMMDD-HHMMSS.json" of a unix time in ms.
    std::function<std::string(u128 created_at_ms)> file_name;
    // Writes the file; its path and size, or the operating system's text.
    std::function<std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string>(
        const std::filesystem::path& folder, const std::string& name, const std::string& text)>
        write;
};

// The support bundle writer this build ships.
SupportBundleWriter default_support_bundle_writer(const Environment& env);
inline constexpr std::string_view support_bundle_unavailable_text =
    "the support bundle is not available in this build";

struct DiagnosticsSources {
    // The environment, the system facts and the clock (`now_ms`).
    AppPlatform platform;
    // The self-tests in app mode for a gateway URL; empty: `run_self_tests`.
    std::function<std::vector<SelfCheck>(const std::string& gateway_url)> self_tests;
    // Empty: `hardware_summary` over the environment's configuration folder.
    std::function<HardwareSummary()> hardware;
    // Empty: `list_nvidia_gpus`.
    std::function<std::vector<GpuInfo>()> gpus;
    // Empty members: `default_support_bundle_writer`.
    SupportBundleWriter bundle;
};

// Node id, gateway URL and roles for the support bundle. Without a node id:
// provider false, no checker. With stored roles: theirs. Otherwise a node id
// beginning "chk-" is a checker only, any other a provider.
BundleMachine bundle_machine(const AppPlatform& platform, const Profile& profile);
// `HOME` when set, valid UTF-8 and not empty.
std::optional<std::string> home_folder(const Environment& env);

// gpu_list: the GPU objects.
std::string gpu_list_json(const DiagnosticsSources& sources);
// preflight_run: {"checks","hardware"}.
std::string preflight_json(const DiagnosticsSources& sources);

inline constexpr std::string_view no_downloads_folder_text = "no Downloads folder";
inline constexpr std::string_view support_bundle_saved_line = "Support bundle saved in Downloads";

// support_bundle_create: {"path","size_bytes"}, the path with the home
// folder written as "~"; logs "Support bundle saved in Downloads".
// `settings` copies the desktop settings under their lock; the event log
// and task history come from the control, which also gets the line.
std::expected<std::string, std::string> support_bundle_create(const DiagnosticsSources& sources,
                                                              AgentControl& control,
                                                              const std::function<DesktopSettings()>& settings);

}  // namespace tolvek::app
