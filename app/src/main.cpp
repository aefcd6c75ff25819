// The desktop node's entry: hardening, the saved settings, the agent's
// control handle, the application around the main window, then the event
// loop on the main thread until one of the quit paths ends the process.
//
// The command line comes first (app/src/lib/program_options.hpp): "--help"
// and "--version" print and end with 0, an argument not understood ends with
// 2, before any of the rest.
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
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include "app_context.hpp"
#include "app_dispatcher.hpp"
#include "app_handle.hpp"
#include "agent.hpp"
#include "app_state.hpp"
#include "autostart.hpp"
#include "bench_ctl.hpp"
#include "control.hpp"
#include "desktop.hpp"
#include "desktop_app.hpp"
#include "gtk_app_shell.hpp"
#include "install_env.hpp"
#include "main_thread.hpp"
#include "profile.hpp"
#include "program_options.hpp"
#include "program_path.hpp"
#include "setup_app.hpp"
#include "setup_commands.hpp"
#include "state_file.hpp"
#include "shell_bindings.hpp"
#include "stop_signals.hpp"
#include "update_worker.hpp"
#include "window_state.hpp"
#if TOLVEK_COMMAND_SOCKET
#include "command_socket.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using namespace tolvek;
using namespace tolvek::app;

constexpr int start_up_failed = 101;
constexpr std::string_view program_name = "tolvek-node";
constexpr std::size_t context_stack_bytes = 8u << 20;

[[noreturn]] void fail_start(const std::string& error) {
    std::fprintf(stderr, "tolvek-node: cannot run the app: %s\n", error.c_str());
    std::fflush(stderr);
    ::_exit(start_up_failed);
}

// The handle's shell, filled in once the GTK shell exists (before the event
// loop runs, so no command or thread ever sees it empty).
struct LateShell final : AppShell {
    std::shared_ptr<GtkAppShell> target;
    void request_exit(int code) override { target->request_exit(code); }
    std::expected<bool, std::string> start_at_login_enabled() override { return target->start_at_login_enabled(); }
    std::expected<void, std::string> set_start_at_login(bool enabled) override {
        return target->set_start_at_login(enabled);
    }
    std::expected<void, std::string> emit_event(std::string_view event, std::string_view payload) override {
        return target->emit_event(event, payload);
    }
    void show_main_window() override { target->show_main_window(); }
};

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
// caught there, before any thread can see them with their default action.
void catch_before_library_constructors(int, char**, char**) { (void)catch_stop_signals(); }
__attribute__((section(".preinit_array"), used)) void (*const catch_stop_signals_early)(int, char**, char**) =
    &catch_before_library_constructors;

// WebKit opens its remote inspector on a local port by itself when one of
// these names an address, listing the page to every local user. Without
// developer tools nothing may inspect the page: the names go before any
// WebKit object exists (the web processes inherit the cleaned environment).
void close_remote_inspector() {
    if constexpr (!devtools_enabled)
        for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) ::unsetenv(name);
}

[[noreturn]] void run(int argc, char** argv) {
    mark_main_thread();
    close_remote_inspector();
    // Again at the top of main, for a build where the pre-init hook did not
    // run; a failure shows when the handler is installed.
    (void)catch_stop_signals();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto core_dumps = disable_core_dumps();

    // The settings, the agent's control with the saved pause, the shared
    // state.
    AppPlatform platform;
    platform.agent_loop = run_agent;
    std::shared_ptr<AppState> state = create_app_state(std::move(platform));
    if (!core_dumps) state->control().log_event("Could not turn off core dumps · " + core_dumps.error());
    const bool start_on_open = state->settings().start_on_open;

    auto context = build_context_on_thread();
    if (!context) fail_start(context.error());
    // The program's name for GLib, fixed rather than taken from argv[0]: the
    // web view keeps its data (the page's stored theme among it) in folders
    // named after it, which a renamed or copied executable must find again.
    g_set_prgname(std::string(program_name).c_str());
    if (!gtk_init_check(&argc, &argv)) fail_start("cannot open the display");

    const auto app_folder = app_config_dir(context->identity.identifier);
    std::optional<std::filesystem::path> window_state_file;
    if (app_folder) window_state_file = *app_folder / std::string(window_state_file_name);

    // The configuration folder is closed to other users (an earlier version
    // left it 0755); the home folder, when it is the configuration folder,
    // keeps the mode the user gave it. Temporary files that killed writers
    // left behind go at every start, also when the node does not run (the
    // run lock sweeps only then).
    const Environment& environment = state->platform().environment();
    if (auto folder = config_dir(environment)) {
        std::optional<std::filesystem::path> home;
        if (auto value = environment.get("HOME"); value && !value->empty()) home = std::filesystem::path(*value);
        (void)close_own_folder(*folder, home);
        (void)sweep_leftover_temp_files(*folder);
    }
    if (app_folder) (void)sweep_leftover_temp_files(*app_folder);

    // The shared state reaches the commands, the tray and the app's threads
    // through the handle; the update controller is registered beside it
    // ("Updates are off · {}" when this installation has no updates folder).
    AppHandle handle;
    handle.state = state;
    handle.update = create_update_ctl(detect_install_env(), create_updates_dir(state->platform().environment()),
                                      std::string(pinned_release_key()),
                                      [state](std::string_view line) { state->control().log_event(line); });

    // The shell and the dispatcher need each other: the dispatcher is built
    // first over a handle whose shell is filled in once the shell exists.
    auto late_shell = std::make_shared<LateShell>();
    handle.shell = late_shell;
    handle.bench = std::make_shared<BenchCtl>();
    handle.update_hooks = make_update_hooks(handle, [late_shell] { return late_shell->target; });
    AppDispatcher dispatcher(handle, blocking_pool_runner());

    std::unique_ptr<Tray> tray;  // lives until the process ends
    SetupInput setup_input{
        .start_on_open = start_on_open,
        .arguments = std::span<char* const>(argv, static_cast<std::size_t>(argc)),
        .handle = handle,
        .shell = nullptr,
        .window_state_file = window_state_file,
        .tray = &tray,
    };

    auto app = DesktopApp::create(DesktopAppSetup{
        .context = &*context,
        .dispatcher = &dispatcher,
        .window_state_file = window_state_file,
        .on_ready = [&setup_input](DesktopApp& a) { return setup_app(setup_input, a); },
        .web = {},
    });
    if (!app) fail_start(app.error());

    const auto program = current_program_path();
    auto shell = std::make_shared<GtkAppShell>(
        **app, Autostart{std::string(context->identity.identifier), std::string(context->identity.product_name),
                         program.value_or(std::filesystem::path(argv[0]))});
    late_shell->target = shell;
    setup_input.shell = shell;

#if TOLVEK_COMMAND_SOCKET
    start_command_socket(dispatcher);
#endif

    const int code = (*app)->run(argc, argv);

    // The loop has ended: stop the agent and wait once more.
    state->control().request_stop();
    (void)state->control().stop_and_wait(agent_stop_timeout);
    std::fflush(stdout);
    std::fflush(stderr);
    if (shell->restart_requested() && program) {
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        ::execv(program->c_str(), args.data());  // returns only on failure: then exit as asked
    }
    ::_exit(code);
}

// Prints the text and ends the process with the status (1 when the text
// cannot be written).
[[noreturn]] void print_and_exit(std::FILE* stream, const std::string& text, int status) {
    const bool written = std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
    ::_exit(written ? status : 1);
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is read before anything starts: "--help" and
    // "--version" need no display, and an argument not understood runs
    // nothing.
    const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
    const auto options = read_program_options(arguments.empty() ? arguments : arguments.subspan(1));
    switch (options.action) {
    case ProgramOptions::Action::help: print_and_exit(stdout, program_usage_text(), 0);
    case ProgramOptions::Action::version: print_and_exit(stdout, program_version_text(TOLVEK_VERSION), 0);
    case ProgramOptions::Action::refuse:
        print_and_exit(stderr, refused_argument_text(options.refused), refused_arguments_status);
    case ProgramOptions::Action::run: break;
    }
    run(argc, argv);
}
