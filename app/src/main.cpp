// The desktop node's entry: hardening, the saved settings, the agent's
// control handle, the application around the main window, then the event
// loop on the main thread until one of the quit paths ends the process.
//
// Exit status: 0 after a clean quit (also for a launch handed over to the
// instance already running), 130 after a second stop signal, 101 when the
// application context or the application cannot be built.
//
// The process ends with _exit after the final stop-and-wait: threads that
// are still running (tray, update, a slow command, an agent that did not end
// in time) must never run into static destructors.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include "app_context.hpp"
#include "control.hpp"
#include "desktop.hpp"
#include "desktop_app.hpp"
#include "key_store.hpp"
#include "profile.hpp"
#include "setup_app.hpp"
#include "stop_signals.hpp"
#include "stub_dispatcher.hpp"
#include "window_state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tolvek;
using namespace tolvek::app;

// How long every quit path waits for the agent.
constexpr auto quit_wait = 60s;
constexpr int start_up_failed = 101;
constexpr std::size_t context_stack_bytes = 8u << 20;

[[noreturn]] void fail_start(const std::string& error) {
    std::fprintf(stderr, "tolvek-node: cannot run the app: %s\n", error.c_str());
    std::fflush(stderr);
    ::_exit(start_up_failed);
}

// Builds the application context on its own thread with an 8 MiB stack.
std::expected<AppContext, std::string> build_context_on_thread() {
    struct Job {
        std::optional<std::expected<AppContext, std::string>> result;
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("cannot create the context thread"));
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result = build_app_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("cannot create the context thread"));
    pthread_join(thread, nullptr);
    if (!job.result) return std::unexpected(std::string("building the application context failed"));
    return std::move(*job.result);
}

// The web engine's JavaScript library starts a memory scavenger thread from
// its load-time constructor, before `main`. The executable's pre-init hook
// runs before any shared library's constructor, so the stop signals are
// blocked there: every thread of the process inherits the mask, and only the
// stop-signal thread takes the three signals.
void block_before_library_constructors(int, char**, char**) { (void)block_stop_signals(); }
__attribute__((section(".preinit_array"), used)) void (*const block_stop_signals_early)(int, char**, char**) =
    &block_before_library_constructors;

[[noreturn]] void run(int argc, char** argv) {
    // Again at the top of main, for a build where the pre-init hook did not
    // run; a failure shows when the handler is installed.
    (void)block_stop_signals();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto core_dumps = disable_core_dumps();

    const auto config = config_dir();
    DesktopSettings settings;
    if (config) {
        if (auto path = desktop_settings_path(config)) settings = load_desktop_settings(*path);
    }

    std::shared_ptr<AgentControl> control = new_agent_control();
    if (settings.paused) {
        control->exchange_pause(true);
        control->log_event("Pausing · running tasks finish first");
    }
    if (!core_dumps) control->log_event("Could not turn off core dumps · " + core_dumps.error());

    auto context = build_context_on_thread();
    if (!context) fail_start(context.error());

    if (!gtk_init_check(&argc, &argv)) fail_start("cannot open the display");

    const auto app_folder = app_config_dir(context->identity.identifier);
    std::optional<std::filesystem::path> window_state_file;
    if (app_folder) window_state_file = *app_folder / std::string(window_state_file_name);

    static StubDispatcher dispatcher;  // replaced by the command handlers
    DesktopApp* app_ptr = nullptr;
    SetupInput setup_input{
        .start_on_open = settings.start_on_open,
        .arguments = std::span<char* const>(argv, static_cast<std::size_t>(argc)),
        .control = control,
        .window_state_file = window_state_file,
        .spawn_quit =
            [control, &app_ptr] {
                DesktopApp* app = app_ptr;
                try {
                    std::thread([control, app] {
                        control->request_stop();
                        (void)control->stop_and_wait(quit_wait);
                        app->request_exit(0);
                    }).detach();
                } catch (...) {
                    std::fprintf(stderr, "tolvek-node: failed to spawn thread\n");
                    ::_exit(start_up_failed);
                }
            },
        .start_linked_node = {},
    };

    auto app = DesktopApp::create(DesktopAppSetup{
        .context = &*context,
        .dispatcher = &dispatcher,
        .window_state_file = window_state_file,
        .on_ready = [&setup_input](DesktopApp& a) { return setup_app(setup_input, a); },
        .web = {},
    });
    if (!app) fail_start(app.error());
    app_ptr = app->get();

    const int code = (*app)->run(argc, argv);

    // The loop has ended: stop the agent and wait once more.
    control->request_stop();
    (void)control->stop_and_wait(quit_wait);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv); }
