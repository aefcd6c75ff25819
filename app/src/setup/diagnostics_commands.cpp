#include "diagnostics_commands.hpp"

#include <utility>

#include "bench_submit.hpp"
#include "gateway.hpp"
#include "node_control.hpp"
#include "json.hpp"
#include "selftest.hpp"
#include "utf8_text.hpp"

namespace tolvek::app {

namespace {

HardwareSummary hardware_of(const DiagnosticsSources& sources) {
    if (sources.hardware) return sources.hardware();
    HardwareSources where;
    where.env = &sources.platform.environment();
    where.facts = &sources.platform.system_facts();
    return hardware_summary(where);
}

std::vector<SelfCheck> self_tests_of(const DiagnosticsSources& sources, const std::string& gateway_url) {
    if (sources.self_tests) return sources.self_tests(gateway_url);
    SelfTestSources where;
    where.env = &sources.platform.environment();
    where.facts = &sources.platform.system_facts();
    return run_self_tests(gateway_url, false, false, where);
}

}  // namespace

BundleMachine bundle_machine(const AppPlatform& platform, const Profile& profile) {
    BundleMachine m;
    m.node_id = profile.node_id;
    m.gateway_url = app_gateway_url(platform, profile);
    if (!profile.node_id) {
        m.provider = false;
    } else if (profile.roles) {
        m.provider = profile.roles->provider;
        m.checker = profile.roles->checker;
    } else if (profile.node_id->starts_with("chk-")) {
        m.provider = false;
        m.checker = true;
    } else {
        m.provider = true;
    }
    return m;
}

std::optional<std::string> home_folder(const Environment& env) {
    auto home = env.get("HOME");
    if (!home || home->empty() || !is_valid_utf8(*home)) return std::nullopt;
    return home;
}

std::string gpu_list_json(const DiagnosticsSources& sources) {
    const std::vector<GpuInfo> gpus = sources.gpus ? sources.gpus() : list_nvidia_gpus();
    json::Writer w;
    write_gpu_list(w, gpus);
    return w.take();
}

std::string preflight_json(const DiagnosticsSources& sources) {
    const Profile profile = load_machine_profile(sources.platform);
    const std::vector<SelfCheck> checks = self_tests_of(sources, app_gateway_url(sources.platform, profile));
    const HardwareSummary hardware = hardware_of(sources);
    json::Writer w;
    w.begin_object();
    w.key("checks");
    write_self_checks(w, checks);
    w.key("hardware");
    write_hardware_summary(w, hardware);
    w.end_object();
    return w.take();
}

SupportBundleWriter default_support_bundle_writer(const Environment&) { return {}; }

std::expected<std::string, std::string> support_bundle_create(const DiagnosticsSources& sources,
                                                              AgentControl& control,
                                                              const std::function<DesktopSettings()>& settings) {
    const Environment& env = sources.platform.environment();
    SupportBundleWriter writer = default_support_bundle_writer(env);
    if (sources.bundle.bundle_json) writer.bundle_json = sources.bundle.bundle_json;
    if (sources.bundle.downloads_dir) writer.downloads_dir = sources.bundle.downloads_dir;
    if (sources.bundle.file_name) writer.file_name = sources.bundle.file_name;
    if (sources.bundle.write) writer.write = sources.bundle.write;
    if (!writer.bundle_json || !writer.downloads_dir || !writer.file_name || !writer.write)
        return std::unexpected(std::string(support_bundle_unavailable_text));

    BundleInputs in;
    const Profile profile = load_machine_profile(sources.platform);
    in.machine = bundle_machine(sources.platform, profile);
    if (settings) in.settings = settings();
    in.checks = self_tests_of(sources, in.machine.gateway_url);
    in.hardware = hardware_of(sources);
    if (auto path = bench_file_path(env)) in.bench = load_bench_file(*path);
    in.created_at_ms = sources.platform.now_ms();
    in.events = control.events_after(0);
    in.tasks = control.task_rows_after(0);

    const std::optional<std::string> home = home_folder(env);
    const std::string text = writer.bundle_json(in, home);
    const std::optional<std::filesystem::path> folder = writer.downloads_dir();
    if (!folder) return std::unexpected(std::string(no_downloads_folder_text));
    auto written = writer.write(*folder, writer.file_name(in.created_at_ms), text);
    if (!written) return std::unexpected(written.error());
    control.log_event(support_bundle_saved_line);

    json::Writer w;
    w.begin_object();
    w.key("path");
    w.string(redact_home(written->first.string(), home));
    w.key("size_bytes");
    w.unsigned_number(written->second);
    w.end_object();
    return w.take();
}

}  // namespace tolvek::app
