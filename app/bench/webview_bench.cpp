// The window's start-up cost and the embedded front end's size:
//   - from creating the web view to the first page's load-finished, under a
//     private X server (skipped when Xvfb is not installed);
//   - serving one asset (one Brotli decode per request), the largest one;
//   - the bytes of the embedded assets, stored and plain (counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "app_context.hpp"
#include "asset_server.hpp"
#include "display.hpp"
#include "stub_dispatcher.hpp"
#include "support/private_bus.hpp"
#include "web_shell.hpp"

using namespace tolvek::app;

namespace {

// Set once in main, before the benchmarks run. While it is false the web view benchmark skips
// itself; the asset benchmark needs no display and runs either way.
bool have_display = false;

// Called after the timing loop, so walking the assets adds nothing to the measured time.
void asset_counters(benchmark::State& state) {
    double stored = 0, plain = 0;
    for (const auto& asset : embedded_assets().assets) {
        stored += static_cast<double>(asset.stored.size());
        plain += static_cast<double>(asset.plain_size);
    }
    state.counters["assets"] = static_cast<double>(embedded_assets().assets.size());
    state.counters["stored_bytes"] = stored;
    state.counters["plain_bytes"] = plain;
}

void BM_WebViewToFirstLoad(benchmark::State& state) {
    if (!have_display) {
        state.SkipWithError("no X server (Xvfb not installed)");
        return;
    }
    auto context = build_app_context();
    StubDispatcher dispatcher;
    for (auto _ : state) {
        auto shell = WebShell::create(*context, dispatcher, {.ephemeral = true});
        if (!shell) {
            state.SkipWithError(shell.error().c_str());
            return;
        }
        // The callback keeps a reference to this local, so on the normal path the shell is reset
        // before the iteration ends and the flag goes away.
        bool loaded = false;
        (*shell)->on_load_finished([&] { loaded = true; });
        (*shell)->load_page();
        if (!testing::run_until([&] { return loaded; }, std::chrono::seconds(60))) {
            state.SkipWithError("the page did not load within 60 s");
            return;
        }
        // Tearing the view down is kept out of the figure, which covers only creation up to
        // load-finished.
        state.PauseTiming();
        shell->reset();
        state.ResumeTiming();
    }
    asset_counters(state);
}
// Wall time, because much of a page load happens in WebKit's own processes, which this thread's
// CPU clock does not count.
BENCHMARK(BM_WebViewToFirstLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ServeLargestAsset(benchmark::State& state) {
    const auto& assets = embedded_assets().assets;
    // Compares by decoded size and takes the first of equals. The result is dereferenced below, so
    // the asset list must not be empty.
    auto largest = std::ranges::max_element(assets, {}, [](const AssetEntry& a) { return a.plain_size; });
    const std::string url = "tolvek://app" + std::string(largest->path);
    const ContentPolicy policy = production_policy();
    for (auto _ : state) {
        AssetResponse r = serve_asset(embedded_assets(), policy, app_origin, url);
        benchmark::DoNotOptimize(r.body.data());
    }
    // Throughput is in decoded bytes: 1000 iterations of a 500,000 byte asset count as 500 MB,
    // however small its stored form is.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->plain_size));
    state.SetLabel(std::string(largest->path));
    asset_counters(state);
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto display = testing::PrivateDisplay::start(error);
    std::unique_ptr<tolvek::test::PrivateBus> bus;
    if (display) {
        bus = tolvek::test::PrivateBus::start(false, error);
        if (bus) bus->use();
        // Both variables have to be set before gtk_init_check, since GDK picks its backend there;
        // x11 keeps it off a Wayland session.
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        have_display = gtk_init_check(nullptr, nullptr);
    } else {
        std::cerr << "no X server: " << error << "\n";
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
