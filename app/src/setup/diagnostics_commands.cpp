/*
 * Collects facts about the machine and the node and returns them as JSON text. Each function hands
 * parts of one DiagnosticsSources to the helpers that do the looking, then writes their results
 * through a json::Writer. The environment and system facts are lent by pointer for the length of a
 * call, while the clock callbacks carry their own copy of the platform. No state is kept here
 * between calls.
 */
#include "diagnostics_commands.hpp"

#include <utility>

#include "json.hpp"
#include "node_control.hpp"
#include "selftest.hpp"
#include "support_bundle.hpp"

namespace tolvek::app {

std::string gpu_list_json(const DiagnosticsSources& sources) {
    json::Writer w;
    write_gpu_list(w, list_nvidia_gpus(sources.gpu));
    return w.take();
}

std::string preflight_json(const DiagnosticsSources& sources) {
    const AppPlatform& platform = sources.platform;
    // The profile serves only to work out which gateway the self-tests should probe.
    const Profile profile = load_machine_profile(platform);
    SelfTestSources tests;
    tests.env = &platform.environment();
    tests.facts = &platform.system_facts();
    tests.gpu = sources.gpu;
    tests.clock = [platform] { return platform.now_ms(); };
    const std::vector<SelfCheck> checks = run_self_tests(app_gateway_url(platform, profile), false, false, tests);

    HardwareSources where;
    where.env = &platform.environment();
    where.facts = &platform.system_facts();
    where.gpu = sources.gpu;
    const HardwareSummary hardware = hardware_summary(where);

    json::Writer w;
    w.begin_object();
    w.key("checks");
    write_self_checks(w, checks);
    w.key("hardware");
    write_hardware_summary(w, hardware);
    w.end_object();
    return w.take();
}

std::expected<std::string, std::string> support_bundle_create(const DiagnosticsSources& sources,
                                                              AgentControl& control,
                                                              const std::function<DesktopSettings()>& settings) {
    const AppPlatform& platform = sources.platform;
    SupportBundleInput input;
    // Without a settings function the input keeps its default settings.
    if (settings) input.settings = settings();
    // Events and tasks are passed as callbacks and not as copies, so they are read when the bundle
    // code asks for them. They capture control by reference, so it must live until
    // create_support_bundle returns.
    input.events = [&control] { return control.events_after(0); };
    input.tasks = [&control] { return control.task_rows_after(0); };
    input.log_event = [&control](std::string_view line) { control.log_event(line); };

    SupportBundleSources where;
    where.env = &platform.environment();
    where.facts = &platform.system_facts();
    where.self_tests.facts = &platform.system_facts();
    where.self_tests.gpu = sources.gpu;
    where.gpu = sources.gpu;
    where.clock = [platform] { return platform.now_ms(); };
    auto created = create_support_bundle(input, where);
    // The error text goes to the caller unchanged, and no JSON is written.
    if (!created) return std::unexpected(std::move(created.error()));

    json::Writer w;
    w.begin_object();
    w.key("path");
    w.string(created->path);
    w.key("size_bytes");
    w.unsigned_number(created->size_bytes);
    w.end_object();
    return w.take();
}

}  // namespace tolvek::app
