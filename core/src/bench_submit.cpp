/*
 * Carries one benchmark run from measurement to a signed, submitted and saved result. The thread
 * entry runs the workloads, builds a text from the report and its scores, signs and posts it, and
 * turns the gateway's answer or failure into a verdict saved next to the report. Submitting comes
 * before saving because the file holds both. A missing node id, a missing key or an unreachable
 * gateway does not discard the measurement: each becomes a pending verdict and the save is still
 * attempted. A stopped run ends before any of this.
 */
#include "bench_submit.hpp"

#include <charconv>
#include <utility>
#include <variant>

#include "crypto.hpp"
#include "numbers.hpp"
#include "state_file.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace {

ServerVerdict pending(std::string reason) { return ServerVerdict{ServerVerdict::Pending{std::move(reason)}}; }

}  // namespace

// ---- signing ----------------------------------------------------------------------------------

std::optional<std::string> bench_safe_gpu_name(const std::optional<std::string>& gpu_model) {
    if (!gpu_model) return std::nullopt;
    // Texts are UTF-8; bytes that are not (a name from a broken driver) are
    // replaced so that the signed text and the JSON body agree.
    std::string name = utf8_lossy(*gpu_model);
    // A line feed left in the name would add a line to the signed text and shift the vram_gb and
    // score lines after it. Swapping single bytes is sound in UTF-8, where these three values
    // never occur inside a longer sequence.
    for (char& c : name) {
        if (c == '\0' || c == '\n' || c == '\r') c = ' ';
    }
    name = std::string(utf8_prefix(name, bench_gpu_name_max_chars));
    // The trimmed text is only tested, not kept. A name of two line feeds has become two spaces by
    // now and counts as absent.
    if (trim_unicode_whitespace(name).empty()) return std::nullopt;
    return name;
}

// An absent GPU name or vram_gb still takes up its line, so the scores stay on lines five to nine
// whatever is missing.
std::string bench_signed_text(std::string_view node_id, const std::optional<std::string>& safe_gpu_name,
                              std::optional<std::uint32_t> vram_gb, const BenchScores& scores) {
    static_assert(std::tuple_size_v<BenchScores> == 5, "the signed text lists every score");
    const std::string vram = vram_gb ? decimal(*vram_gb) : std::string();
    return join_lines({bench_signed_text_tag, node_id, safe_gpu_name.value_or(""), vram, scores[0], scores[1],
                       scores[2], scores[3], scores[4]});
}

// The name and memory size go into the submission first and the text is built from those fields,
// so what is signed is what is sent. A vram_gb of 2048 is signed and sent as 1024; an absent one
// stays absent rather than becoming 0.
std::optional<BenchmarkSubmission> sign_bench_report(const NodeSigningKey& key, std::string_view node_id,
                                                     const BenchReport& report,
                                                     std::optional<std::uint64_t> disk_free_gb) {
    BenchmarkSubmission submission;
    submission.gpu_model = bench_safe_gpu_name(report.gpu_model);
    if (report.vram_gb) submission.vram_gb = std::min(*report.vram_gb, bench_vram_gb_cap);
    BenchScores scores = bench_scores(report, disk_free_gb);
    const std::string text = bench_signed_text(node_id, submission.gpu_model, submission.vram_gb, scores);
    const auto signature = key.sign(as_bytes(text));
    if (!signature) return std::nullopt;
    submission.signature = base64_encode(*signature);
    // The scores may be moved out only now, after the text that reads them has been built.
    submission.scores = BenchmarkScores{std::move(scores[0]), std::move(scores[1]), std::move(scores[2]),
                                        std::move(scores[3]), std::move(scores[4])};
    return submission;
}

// ---- verdict ----------------------------------------------------------------------------------

ServerVerdict bench_submit_status(const std::expected<BenchmarkResult, GatewayError>& result) {
    // The verified flag is tested first, so it holds even without a tier. An unverified answer
    // that names a tier is a mismatch; one with neither is pending.
    if (result) {
        if (result->verified) return ServerVerdict{ServerVerdict::Verified{result->tier}};
        if (result->tier) return ServerVerdict{ServerVerdict::Mismatch{result->tier}};
        return pending("stored");
    }
    return std::visit(
        [](const auto& e) -> ServerVerdict {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, GatewayError::Unreachable>) {
                return pending("offline");
            } else if constexpr (std::is_same_v<E, GatewayError::Http>) {
                if (e.status == 404) return pending("not_available");
                if (e.status == 429) return pending("rate_limited");
                // Other statuses keep their number in the reason: 503 becomes "rejected_503".
                return pending("rejected_" + decimal(e.status));
            } else {
                // Unreadable, UpdateRequired.
                return pending("not_sent");
            }
        },
        result.error().value);
}

ServerVerdict bench_not_linked_verdict() { return pending("not_linked"); }

// ---- benchmark.json -------------------------------------------------------------------------------

std::expected<void, ProfileError> save_bench_file(const std::filesystem::path& path, const SavedBench& saved) {
    auto written = write_state_file(path, saved_bench_json(saved));
    if (!written) return std::unexpected(profile_file_io_error(path, written.error()));
    return {};
}

std::optional<SavedBench> load_bench_file(const std::filesystem::path& path) {
    auto text = read_state_file(path);
    // The read can fail, or succeed without giving a text. Both end as none, as does a text that
    // does not parse, so a caller cannot tell an unreadable file from a malformed one.
    if (!text || !*text) return std::nullopt;
    auto saved = json::read_document<SavedBench>(**text);
    if (!saved) return std::nullopt;
    return std::move(*saved);
}

std::expected<std::filesystem::path, ProfileError> bench_file_path(const Environment& env) {
    auto dir = config_dir(env);
    if (!dir) return std::unexpected(ProfileError{ProfileError::NoConfigDir{}});
    return *dir / bench_file_name;
}

// ---- the benchmark thread ---------------------------------------------------------------------------

namespace {

void log_line(const BenchThreadSeams& seams, std::string line) {
    if (seams.log_event) seams.log_event(std::move(line));
}

// TOLVEK_GATEWAY_URL; none when unset or not valid UTF-8.
std::optional<std::string> gateway_url_variable(const Environment& env) {
    auto value = env.get("TOLVEK_GATEWAY_URL");
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

ServerVerdict submit(const BenchThreadSeams& seams, const HardwareSummary& hardware, const BenchReport& report) {
    const Profile profile = seams.load_profile ? seams.load_profile() : Profile{};
    auto key = seams.load_key ? seams.load_key()
                              : std::expected<std::shared_ptr<const NodeSigningKey>, std::string>(
                                    std::unexpected(std::string("no node key")));
    // The key can be an error or a null pointer; both are ruled out here because **key below goes
    // through both layers. No client is built on this path.
    if (!profile.node_id || !key || !*key) return bench_not_linked_verdict();

    const std::string& node_id = *profile.node_id;
    auto submission = sign_bench_report(**key, node_id, report, bench_disk_free_gb(hardware));
    // A key that loaded but cannot sign is no usable node key.
    if (!submission) return bench_not_linked_verdict();

    const Environment& env = seams.environment ? *seams.environment : process_environment();
    std::string base_url = gateway_base_url(gateway_url_variable(env), profile.gateway_url);
    GatewayClient client = seams.make_gateway ? seams.make_gateway(std::move(base_url), *key, node_id)
                                              : GatewayClient(std::move(base_url), *key, node_id);
    return bench_submit_status(client.post_benchmark(*submission));
}

void run_benchmark(const BenchThreadSeams& seams) {
    const HardwareSummary hardware = seams.hardware_summary ? seams.hardware_summary() : HardwareSummary{};
    auto report = run_cpu_bench(hardware, seams.stop_requested, seams.progress, seams.run_parts);
    // Stopped: nothing is signed, sent, saved or logged.
    if (!report) return;

    // The report is only read here and is moved into the saved record afterwards; in the other
    // order an emptied report would be signed.
    ServerVerdict verdict = submit(seams, hardware, *report);

    const Environment& env = seams.environment ? *seams.environment : process_environment();
    const SavedBench saved{std::move(*report), std::move(verdict)};
    const auto path = bench_file_path(env);
    // A missing configuration folder and a failed write end in the same error value, so one log
    // line covers both. The finished line follows either way.
    const std::expected<void, ProfileError> stored =
        path ? save_bench_file(*path, saved) : std::expected<void, ProfileError>(std::unexpected(path.error()));
    if (!stored) log_line(seams, std::string(bench_not_saved_line) + message(stored.error()));
    log_line(seams, std::string(bench_finished_line));
}

}  // namespace

// The guard is declared before the try block, so its destructor runs after any catch has finished.
// An exception leaving this noexcept function would call std::terminate.
void bench_thread_main(const BenchThreadSeams& seams) noexcept {
    // Clearing the running flag is the last act, on every path.
    struct ClearRunning {
        const std::function<void()>& clear;
        ~ClearRunning() {
            if (!clear) return;
            // Destructors are noexcept by default, so an exception escaping from clear() would end
            // the process.
            try {
                clear();
            } catch (...) {
            }
        }
    } clear_running{seams.clear_running};
    try {
        run_benchmark(seams);
    } catch (...) {
        // Only an allocation failure can get here; the run is lost, the
        // flag is still cleared.
    }
}

}  // namespace tolvek
