// The benchmark's way to the network and to disk: the signed submission of a
// report's scores, the verdict kept from the gateway's answer, the saved
// result "benchmark.json", and the core of the benchmark thread that ties
// them together.
//
// The network, not the node, decides the machine's tier; the node keeps what
// the gateway said.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "bench_records.hpp"
#include "environment.hpp"
#include "errors.hpp"
#include "gateway.hpp"
#include "gateway_capabilities.hpp"
#include "hardware.hpp"
#include "profile.hpp"

namespace tolvek {

inline constexpr std::string_view bench_signed_text_tag = "tolvek-benchmark-v1";
inline constexpr std::size_t bench_gpu_name_max_chars = 128;
inline constexpr std::uint32_t bench_vram_gb_cap = 1024;
inline constexpr std::string_view bench_file_name = "benchmark.json";

// Event lines of the benchmark thread.
inline constexpr std::string_view bench_not_saved_line = "Benchmark result not saved · ";
inline constexpr std::string_view bench_finished_line = "Benchmark finished · tier is confirmed by the network";

// ---- signing --------------------------------------------------------------------------------

// The GPU name as it is signed and sent: NUL, line feed and carriage return
// become spaces, the first 128 characters are kept (untrimmed); a name that
// is then empty or white space only is absent.
std::optional<std::string> bench_safe_gpu_name(const std::optional<std::string>& gpu_model);

// The signed text: nine lines joined by line feeds, no line feed at the end:
// the tag, the node id, the safe GPU name (or an empty line), the capped
// vram_gb (or an empty line), the scores A to E.
std::string bench_signed_text(std::string_view node_id, const std::optional<std::string>& safe_gpu_name,
                              std::optional<std::uint32_t> vram_gb, const BenchScores& scores);

// The submission for a report: the safe GPU name, vram_gb capped at 1024,
// the scores and the Ed25519 signature of the signed text in standard
// Base64. None only when the signer fails.
std::optional<BenchmarkSubmission> sign_bench_report(const NodeSigningKey& key, std::string_view node_id,
                                                     const BenchReport& report,
                                                     std::optional<std::uint64_t> disk_free_gb);

// ---- verdict --------------------------------------------------------------------------------

// The verdict kept for the gateway's answer: Verified or Mismatch with the
// answered tier, or Pending with "stored", "offline", "not_available",
// "rate_limited", "rejected_{status}" or "not_sent".
ServerVerdict bench_submit_status(const std::expected<BenchmarkResult, GatewayError>& result);

// Pending "not_linked": no profile, no node id or no usable node key.
ServerVerdict bench_not_linked_verdict();

// ---- benchmark.json -----------------------------------------------------------------------------

// Replaces the file atomically with the pretty JSON of the saved result; the
// folder is created (mode 0700) when missing. A failure is the settings-file
// error naming the path; the file then keeps its previous content.
std::expected<void, ProfileError> save_bench_file(const std::filesystem::path& path, const SavedBench& saved);

// The saved result, or none when the file cannot be read or is not a saved
// result (anything but white space after the value included).
std::optional<SavedBench> load_bench_file(const std::filesystem::path& path);

// "benchmark.json" in the configuration folder.
std::expected<std::filesystem::path, ProfileError> bench_file_path(const Environment& env = process_environment());

// ---- the benchmark thread ---------------------------------------------------------------------

// What the benchmark thread reaches of the desktop app. Every member may be
// left empty; an empty one does nothing (or gives nothing).
struct BenchThreadSeams {
    // The machine facts, taken once before the run.
    std::function<HardwareSummary()> hardware_summary;
    // The stop flag, read before each workload.
    BenchStopCheck stop_requested;
    // Receives each finished workload.
    BenchProgress progress;
    // Appends a line to the node's event log.
    std::function<void(std::string)> log_event;
    // Clears the benchmark's running flag; the thread's last act on every path.
    std::function<void()> clear_running;
    // The machine profile (the empty profile when it cannot be read).
    std::function<Profile()> load_profile;
    // The node key, or the key store's failure text.
    std::function<std::expected<std::shared_ptr<const NodeSigningKey>, std::string>()> load_key;
    // Builds the client that submits the result.
    std::function<GatewayClient(std::string base_url, std::shared_ptr<const NodeSigningKey> key, std::string node_id)>
        make_gateway;
    // Where TOLVEK_GATEWAY_URL and the configuration folder are read.
    const Environment* environment = &process_environment();
    // The workloads and clocks of the run.
    BenchRunParts run_parts;
};

// Runs one benchmark: measure, sign and submit when the machine is linked,
// save "benchmark.json", log "Benchmark finished · ...", and clear the
// running flag. A stopped run signs, sends, saves and logs nothing. Never
// throws.
void bench_thread_main(const BenchThreadSeams& seams) noexcept;

}  // namespace tolvek
