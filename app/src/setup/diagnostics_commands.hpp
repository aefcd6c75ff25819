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
// `TOLVEK_GATEWAY_URL`; system facts; wall clock) and the programs the GPU
// probe tries, so tests give their own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app_state.hpp"
#include "control.hpp"
#include "desktop.hpp"
#include "hardware.hpp"

namespace tolvek::app {

struct DiagnosticsSources {
    AppPlatform platform;
    GpuProbe gpu;
};

// gpu_list: the GPU objects.
std::string gpu_list_json(const DiagnosticsSources& sources);
// preflight_run: {"checks","hardware"}; the self-tests in app mode against
// the machine's gateway.
std::string preflight_json(const DiagnosticsSources& sources);

// support_bundle_create: {"path","size_bytes"}, the path with the home
// folder written as "~"; logs "Support bundle saved in Downloads".
// `settings` copies the desktop settings under their lock; the event log
// and task history come from the control, which also gets the line.
std::expected<std::string, std::string> support_bundle_create(const DiagnosticsSources& sources,
                                                              AgentControl& control,
                                                              const std::function<DesktopSettings()>& settings);

}  // namespace tolvek::app
