// The benchmark's submission and saved result: the safe GPU name, the signed
// text, the verdict for every kind of answer, "benchmark.json", and the
// benchmark thread's core against the loopback test gateway, which checks
// both the request signature and the report signature with the node's
// public key.
#include "bench_submit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "support/scratch.hpp"
#include "support/test_gateway.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TestGateway;

// Gives each caller its own random key pair seed, so no test can lean on a fixed signature. The
// check is EXPECT rather than ASSERT because an ASSERT macro returns without a value and does not
// compile in a function that returns one.
Ed25519Seed fresh_seed() {
    Ed25519Seed seed{};
    EXPECT_TRUE(random_bytes(seed));
    return seed;
}

// A fully filled report whose numbers lead to known scores: 31 GB of memory becomes score C, and
// the three item times become score B. Most tests start from it and change just the fields they
// are about, so a new value here shifts the expected texts in the signing and file tests.
BenchReport sample_report() {
    BenchReport report;
    report.version = "bench-cpu-1";
    report.app_version = "2.1.0";
    report.at_ms = 1'700'000'000'000;
    report.cpu = "Test CPU";
    report.cores = 12;
    report.ram_gb = 31;
    report.gpu_model = "NVIDIA GeForce RTX 4090";
    report.vram_gb = 24;
    // The times give a round B: 1000/1000 + 1000/500 + 1000/250 = 1 + 2 + 4 = 7, written with six
    // decimals as "7.000000".
    report.items = {{"cpu.indicators", 1000, std::string(64, 'a')},
                    {"cpu.signal_hash", 500, std::string(64, 'b')},
                    {"cpu.canonical_json", 250, std::string(64, 'c')}};
    return report;
}

// ---- safe GPU name and signed text ---------------------------------------------------------------------

TEST(BenchSafeGpuName, Table) {
    // 200 characters of two bytes each, 400 bytes in all. A limit counted in characters keeps 128
    // of them, which is 256 bytes; a limit counted in bytes would keep only 64.
    std::string e_acute_200;
    for (int i = 0; i < 200; ++i) e_acute_200 += "\xc3\xa9";
    struct Case {
        const char* name;
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // The rows fix the order of the steps. Each CR, LF and NUL turns into one space, so "\r\n"
    // leaves two. The text is then cut to 128 characters, and only after that tested for being
    // blank: 128 spaces and an "X" lose the "X" and count as absent. A name that passes keeps its
    // outer spaces. The row with the NUL gives its length, 6, because a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"plain", "NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090"},
        {"line feed inside", "RTX\n4090", "RTX 4090"},
        {"carriage return and NUL", std::string("A\r\nB\0C", 6), "A  B C"},
        {"200 characters cut to 128", std::string(200, 'x'), std::string(128, 'x')},
        {"128 two-byte characters are kept whole", e_acute_200, e_acute_200.substr(0, 256)},
        {"untrimmed", "  RTX  ", "  RTX  "},
        {"three spaces", "   ", std::nullopt},
        {"empty", "", std::nullopt},
        {"only line breaks", "\n\r\n", std::nullopt},
        {"only Unicode spaces", "\xe3\x80\x80\xc2\xa0\t", std::nullopt},
        {"white space cut after 128 characters still counts", std::string(128, ' ') + "X", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(bench_safe_gpu_name(c.in), c.out) << c.name;
}

// The signed text is positional: a fixed tag, the node id, GPU name, GPU memory and the five
// scores, joined by line feeds. Signer and checker must build the same bytes, so a changed order
// or an added line feed makes signatures fail.
TEST(BenchSignedText, NineLinesWithoutATrailingLineFeed) {
    const BenchScores scores{"0", "7.000000", "31", "412", "0"};
    EXPECT_EQ(bench_signed_text("node-7", std::string("RTX 4090"), 24, scores),
              "tolvek-benchmark-v1\nnode-7\nRTX 4090\n24\n0\n7.000000\n31\n412\n0");
    // Missing GPU facts leave empty lines and are not dropped. The text stays at nine lines, and a
    // score can't slide into the place of the GPU memory.
    EXPECT_EQ(bench_signed_text("node-7", std::nullopt, std::nullopt, scores),
              "tolvek-benchmark-v1\nnode-7\n\n\n0\n7.000000\n31\n412\n0");
}

TEST(SignBenchReport, CapsAndCleansWhatIsSignedButNotTheReport) {
    const Ed25519Seed seed = fresh_seed();
    const NodeSigningKey key(seed);
    BenchReport report = sample_report();
    report.gpu_model = "RTX\n4090";
    report.vram_gb = 2048;
    // A copy to compare with after signing: cleaning the name and capping the memory must act on
    // the submission alone, since the report is what gets saved on this machine.
    const BenchReport before = report;

    // The last argument is the free disk space in GB. It is no part of the report and reaches the
    // submission as score D.
    auto submission = sign_bench_report(key, "node-1", report, 412);
    ASSERT_TRUE(submission.has_value());
    EXPECT_EQ(report, before);
    EXPECT_EQ(submission->gpu_model, "RTX 4090");
    // The report says 2048 GB, and the submission stops at the cap of 1024.
    EXPECT_EQ(submission->vram_gb, 1024u);
    EXPECT_EQ(submission->scores.a, "0");
    EXPECT_EQ(submission->scores.b, "7.000000");
    EXPECT_EQ(submission->scores.c, "31");
    EXPECT_EQ(submission->scores.d, "412");
    EXPECT_EQ(submission->scores.e, "0");
    // An Ed25519 signature has 64 bytes, and Base64 writes 4 characters for each started group of
    // 3 bytes: 22 groups, 88 characters.
    ASSERT_EQ(submission->signature.size(), 88u);

    // Written out by hand instead of calling bench_signed_text, so the check doesn't depend on the
    // function that the signer may share. It holds the cleaned name and the capped 1024, which
    // shows that the signature covers the values sent and not those in the report.
    const std::string text = "tolvek-benchmark-v1\nnode-1\nRTX 4090\n1024\n0\n7.000000\n31\n412\n0";
    auto signature = base64_decode(submission->signature);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(ed25519_verify(key.public_key(), as_bytes(text), as_bytes(*signature)));
    // One extra line feed must break the signature; this pins the missing line end as part of the
    // format.
    EXPECT_FALSE(ed25519_verify(key.public_key(), as_bytes(text + "\n"), as_bytes(*signature)));

    // Without GPU facts the body starts with the scores.
    report.gpu_model = "   ";
    // A blank name counts as absent just like an unset one, so this report has neither GPU fact.
    // The missing disk figure doesn't vanish in the same way: score D becomes "0".
    report.vram_gb.reset();
    submission = sign_bench_report(key, "node-1", report, std::nullopt);
    ASSERT_TRUE(submission.has_value());
    EXPECT_EQ(submission->gpu_model, std::nullopt);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // JSON leaves absent GPU fields out, while the signed text below keeps their empty lines; a
    // checker has to put those lines back.
    EXPECT_EQ(json::to_compact(*submission).rfind(R"({"scores":{"A":"0","B":"7.000000","C":"31","D":"0","E":"0"})", 0),
              0u);
    signature = base64_decode(submission->signature);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(ed25519_verify(key.public_key(),
                               as_bytes(std::string("tolvek-benchmark-v1\nnode-1\n\n\n0\n7.000000\n31\n0\n0")),
                               as_bytes(*signature)));
}

// ---- verdicts ---------------------------------------------------------------------------------------------

ServerVerdict pending(std::string reason) { return {ServerVerdict::Pending{std::move(reason)}}; }
// These helpers and the one above wrap a verdict's alternative in ServerVerdict, so the tables can
// compare whole verdicts, including the tier or the reason text.
ServerVerdict verified(std::optional<std::string> tier) { return {ServerVerdict::Verified{std::move(tier)}}; }
ServerVerdict mismatch(std::optional<std::string> tier) { return {ServerVerdict::Mismatch{std::move(tier)}}; }

// A refusal by the gateway in which only the status varies. The code and the message are filler:
// the verdict table expects the reason to follow from the status alone.
GatewayError http_error(std::uint16_t status) {
    return GatewayError{GatewayError::Http{std::nullopt, "E-X", "refused", status}};
}

TEST(BenchSubmitStatus, Table) {
    using Result = std::expected<BenchmarkResult, GatewayError>;
    struct Case {
        const char* name;
        Result result;
        ServerVerdict verdict;
    };
    // A missing tier means different things on the two sides. A verified result stays verified
    // without one, but an unverified result is a mismatch only if the gateway names a tier;
    // otherwise the report merely counts as stored. Statuses 404 and 429 have reasons of their
    // own, the other statuses here put their number into the reason, and answers that can't be
    // read or that demand an update end as "not_sent".
    const Case cases[] = {
        {"verified with tier", BenchmarkResult{true, "gold"}, verified("gold")},
        {"verified without tier", BenchmarkResult{true, std::nullopt}, verified(std::nullopt)},
        {"not verified with tier", BenchmarkResult{false, "bronze"}, mismatch("bronze")},
        {"not verified without tier", BenchmarkResult{false, std::nullopt}, pending("stored")},
        {"unreachable", std::unexpected(GatewayError{GatewayError::Unreachable{"connection refused"}}),
         pending("offline")},
        {"404", std::unexpected(http_error(404)), pending("not_available")},
        {"429", std::unexpected(http_error(429)), pending("rate_limited")},
        {"503", std::unexpected(http_error(503)), pending("rejected_503")},
        {"500", std::unexpected(http_error(500)), pending("rejected_500")},
        {"400", std::unexpected(http_error(400)), pending("rejected_400")},
        {"unreadable", std::unexpected(GatewayError{GatewayError::Unreadable{"EOF"}}), pending("not_sent")},
        {"update required", std::unexpected(GatewayError{GatewayError::UpdateRequired{"2.2.0"}}),
         pending("not_sent")},
    };
    for (const Case& c : cases) EXPECT_EQ(bench_submit_status(c.result), c.verdict) << c.name;
    EXPECT_EQ(bench_not_linked_verdict(), pending("not_linked"));
}

// ---- benchmark.json ---------------------------------------------------------------------------------------

TEST(BenchFile, SavesPrettyAndLoadsBack) {
    test::ScratchDir scratch;
    // The "config" folder does not exist yet, so saving has to create it.
    const fs::path path = scratch / "config" / "benchmark.json";
    const SavedBench saved{sample_report(), verified("gold")};
    ASSERT_TRUE(save_bench_file(path, saved).has_value());
    const std::string text = test::read_file(path);
    // Checks the start and the end of the text instead of the whole: two-space indentation, the
    // report before the server verdict, and no line feed after the last brace.
    EXPECT_EQ(text.rfind("{\n  \"report\": {\n    \"version\": \"bench-cpu-1\",\n    \"app_version\": \"2.1.0\",\n", 0),
              0u)
        << text;
    EXPECT_NE(text.find("\n  \"server\": {\n    \"state\": \"verified\",\n    \"tier\": \"gold\"\n  }\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(load_bench_file(path), saved);
    // The folder created by the save is open to its owner alone: the mask keeps the permission
    // bits, and they must equal read, write and search for the owner with nothing for group or
    // others.
    EXPECT_EQ(fs::status(scratch / "config").permissions() & fs::perms::all, fs::perms::owner_all);

    // Saving again replaces the content and leaves no temporary file behind.
    const SavedBench second{sample_report(), pending("offline")};
    ASSERT_TRUE(save_bench_file(path, second).has_value());
    EXPECT_EQ(load_bench_file(path), second);
    for (const auto& entry : fs::directory_iterator(scratch / "config"))
        EXPECT_EQ(entry.path().filename(), "benchmark.json");
}

// Names read from the machine may hold bytes that are not UTF-8: they are
// saved with those bytes replaced, so the result loads back.
TEST(BenchFile, NamesThatAreNotUtf8AreSavedReplacedAndLoadBack) {
    test::ScratchDir scratch;
    const fs::path path = scratch / "benchmark.json";
    struct Case {
        std::optional<std::string> cpu;
        std::optional<std::string> gpu;
        std::optional<std::string> cpu_loaded;
        std::optional<std::string> gpu_loaded;
    } cases[] = {
        {"Intel\xff Core", std::nullopt, "Intel\xef\xbf\xbd Core", std::nullopt},
        {"AMD", "GeForce \xc3", "AMD", "GeForce \xef\xbf\xbd"},
        {"\xe2\x82", "\xed\xa0\x80", "\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    // The loaded names differ from those put in, so the fields are compared one by one and not as
    // a whole SavedBench. The number of replacement characters matters too: the cut-off sequence
    // E2 82 becomes one, while ED A0 80, an encoded surrogate that UTF-8 forbids, becomes three,
    // one for each byte.
    for (const auto& c : cases) {
        BenchReport report = sample_report();
        report.cpu = c.cpu;
        report.gpu_model = c.gpu;
        ASSERT_TRUE(save_bench_file(path, SavedBench{report, pending("offline")}).has_value());
        auto loaded = load_bench_file(path);
        ASSERT_TRUE(loaded) << test::read_file(path);
        EXPECT_EQ(loaded->report.cpu, c.cpu_loaded);
        EXPECT_EQ(loaded->report.gpu_model, c.gpu_loaded);
        EXPECT_EQ(loaded->server, pending("offline"));
    }
}

TEST(BenchFile, WhatDoesNotLoad) {
    test::ScratchDir scratch;
    const fs::path path = scratch / "benchmark.json";
    EXPECT_EQ(load_bench_file(path), std::nullopt) << "missing";
    const SavedBench saved{sample_report(), pending("not_linked")};
    // The rows are built from the exact text a save would produce, so each failing row differs
    // from a loadable file in one known way.
    const std::string good = saved_bench_json(saved);
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // White space may follow the value, but any other text makes the whole file unusable, even
    // when the value before it is complete. Both parts are required, so a report without a verdict
    // doesn't load. The array form does load: the reader also takes the fields by position, report
    // first and server second.
    const Case cases[] = {
        {"as saved", good, true},
        {"white space after", good + "\n \t\n", true},
        {"text after", good + " x", false},
        {"a second value after", good + "{}", false},
        {"empty", "", false},
        {"cut short", good.substr(0, good.size() / 2), false},
        {"no server", R"({"report":)" + json::to_compact(sample_report()) + "}", false},
        {"array form", "[" + json::to_compact(sample_report()) + R"(,{"state":"pending","reason":"offline"}])", true},
        {"not JSON", "benchmark", false},
    };
    for (const Case& c : cases) {
        test::write_file(path, c.text);
        EXPECT_EQ(load_bench_file(path).has_value(), c.loads) << c.name;
    }
    // The same path now names a folder. Loading must answer with nothing, as for a missing file,
    // and not throw.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_bench_file(path), std::nullopt) << "a folder";
}

// The folders can't be created because "plain", one of the parents, is a regular file. The error
// must come back as a value, and its message must start with the full path of the target, not with
// that of the parent that stood in the way.
TEST(BenchFile, SaveUnderARegularFileFailsNamingThePath) {
    test::ScratchDir scratch;
    test::write_file(scratch / "plain", "not a folder");
    const fs::path path = scratch / "plain" / "config" / "benchmark.json";
    auto saved = save_bench_file(path, SavedBench{sample_report(), pending("offline")});
    ASSERT_FALSE(saved.has_value());
    const std::string text = message(saved.error());
    EXPECT_EQ(text.rfind("machine profile " + path.string() + ": ", 0), 0u) << text;
}

// ---- the benchmark thread against the test gateway --------------------------------------------------------

// The report signature as the gateway checks it: the text rebuilt from the
// request body and the node-id header, verified with the node's key.
bool report_signature_valid(const test::RecordedRequest& request, const Ed25519PublicKey& key, std::string& why) {
    // With exceptions turned off, a parse failure yields a discarded value, which the next line
    // tests. The returns use the comma operator: they store the reason in `why` and then give
    // false.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return why = "body is not a JSON object", false;
    // The node id is taken from the header because the body doesn't carry it. A report signed for
    // one node and sent under the id of another therefore fails the check.
    const std::string* node_id = request.header("Tolvek-Node-Id");
    if (!node_id) return why = "no node id", false;
    std::string text = "tolvek-benchmark-v1\n" + *node_id + "\n";
    // An absent field adds nothing, yet the line feed after it is added regardless. This restores
    // the empty lines that the signer had in its text.
    if (body.contains("gpu_model")) text += body["gpu_model"].get<std::string>();
    text += "\n";
    if (body.contains("vram_gb")) text += std::to_string(body["vram_gb"].get<std::uint64_t>());
    // Here the line feed comes before each score, so the text ends with score E and no line feed.
    for (const char* score : {"A", "B", "C", "D", "E"}) text += "\n" + body["scores"][score].get<std::string>();
    auto signature = base64_decode(body["signature"].get<std::string>());
    if (!signature || signature->size() != 64) return why = "signature is not Base64 of 64 bytes", false;
    if (!ed25519_verify(key, as_bytes(text), as_bytes(*signature))) return why = "does not verify over " + text, false;
    return true;
}

// What the seams saw during a run. The callbacks write under the mutex; the tests read `progress`
// and `cleared` directly, which relies on reading them after bench_thread_main has returned.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::size_t> progress;
    int cleared = 0;

    // Clears only this record. The fixture's `refusals_` and `stops_asked_` live outside it, so a
    // test that loops over stopped runs has to set the stop counter back itself.
    void reset() {
        std::lock_guard lock(mutex);
        lines.clear();
        progress.clear();
        cleared = 0;
    }
};

class BenchThread : public ::testing::Test {
protected:
    // Points the configuration folder into the scratch folder, which is where bench_path() looks.
    // A test that moves the folder has to build its own path.
    BenchThread() : key_(std::make_shared<const NodeSigningKey>(fresh_seed())) {
        env_.set("TOLVEK_NODE_CONFIG_DIR", (scratch_ / "config").string());
    }

    // Seams with quick fake workloads; the profile points at `gateway_url`.
    BenchThreadSeams seams(std::optional<std::string> node_id, std::optional<std::string> gateway_url) {
        // The callbacks hold `this` and read the fixture's fields when they are called, so a test
        // may change `hardware_`, `key_fails_` or `stop_after_` after building the seams. The node
        // id and the gateway URL are copied in instead.
        BenchThreadSeams s;
        s.hardware_summary = [this] { return hardware_; };
        // The counter moves only while stopping is switched on. With `stop_after_` at 1, the first
        // check compares 0 with 1 and says no, the second compares 1 with 1 and says yes.
        s.stop_requested = [this] { return stop_after_ >= 0 && stops_asked_++ >= stop_after_; };
        s.progress = [this](std::size_t index, const BenchItem&) {
            std::lock_guard lock(recorder_.mutex);
            recorder_.progress.push_back(index);
        };
        s.log_event = [this](std::string line) {
            std::lock_guard lock(recorder_.mutex);
            recorder_.lines.push_back(std::move(line));
        };
        s.clear_running = [this] {
            std::lock_guard lock(recorder_.mutex);
            ++recorder_.cleared;
        };
        s.load_profile = [node_id, gateway_url] {
            Profile p;
            p.node_id = node_id;
            p.gateway_url = gateway_url;
            return p;
        };
        // A locked key store is reported as an error value, not as an exception; the run is
        // expected to carry on as not linked.
        s.load_key = [this]() -> std::expected<std::shared_ptr<const NodeSigningKey>, std::string> {
            if (key_fails_) return std::unexpected(std::string("the key store is locked"));
            return key_;
        };
        s.environment = &env_;
        for (std::size_t i = 0; i < 3; ++i) {
            // Each workload returns its own 64 characters, "a", "b" or "c" repeated, at once, so a
            // run takes next to no time.
            s.run_parts.workloads[i].run = [i] { return std::string(64, static_cast<char>('a' + i)); };
        }
        s.run_parts.wall_ms = [] { return u128{1'700'000'000'000}; };
        return s;
    }

    // A gateway that checks both signatures and then gives `reply`.
    void serve(TestGateway& gw, Reply reply) {
        // Returning no reply leaves a request for any other method or path to the gateway's own
        // handling. The request signature is checked first; a bad one is answered with 401 before
        // the body is looked at.
        gw.set_handler([this, reply](const test::RecordedRequest& request) -> std::optional<Reply> {
            if (request.method != "POST" || request.path != "/v1/node-gateway/benchmarks") return std::nullopt;
            std::string why;
            if (request.signature != test::SignatureVerdict::Valid) {
                std::lock_guard lock(recorder_.mutex);
                // Refusals are noted here because the benchmark thread turns them into a mere
                // "rejected" verdict; the note keeps the actual cause for the test's failure
                // message.
                refusals_.push_back("request signature: " + request.signature_detail);
                return Reply::problem(401, "E-BAD-SIGNATURE", "bad request signature");
            }
            if (!report_signature_valid(request, key_->public_key(), why)) {
                std::lock_guard lock(recorder_.mutex);
                refusals_.push_back("report signature: " + why);
                return Reply::problem(400, "E-BAD-REPORT", "bad report signature");
            }
            return reply;
        });
    }

    // The gateway gets only the public half of the fixture's key, which is enough to judge the
    // request signature.
    TestGateway::Options gateway_options() const { return {.node_key = key_->public_key()}; }
    fs::path bench_path() const { return scratch_ / "config" / "benchmark.json"; }
    std::vector<std::string> lines() {
        std::lock_guard lock(recorder_.mutex);
        return recorder_.lines;
    }

    test::ScratchDir scratch_;
    FixedEnvironment env_;
    std::shared_ptr<const NodeSigningKey> key_;
    HardwareSummary hardware_{.cpu = "Test CPU", .cores = 4, .ram_bytes = std::uint64_t{16} << 30,
                              .disk_free_bytes = std::uint64_t{100} << 30,
                              .gpus = {{.name = "RTX 4090", .vram_mb = 24576}}};
    bool key_fails_ = false;
    int stop_after_ = -1;  // the number of checks answered no before a yes; -1: never
    int stops_asked_ = 0;
    Recorder recorder_;
    std::vector<std::string> refusals_;
};

// Logged at the end of a run that was not stopped, whatever the verdict, even when the gateway was
// offline or the file could not be saved.
const std::string finished = "Benchmark finished · tier is confirmed by the network";

TEST_F(BenchThread, EveryAnswerIsSavedWithItsVerdict) {
    struct Case {
        const char* name;
        Reply reply;
        ServerVerdict verdict;
    };
    // The answers as they arrive over HTTP. Unknown fields such as "extra" are ignored, a null
    // tier equals a missing one, and "[false]" is read by position as an unverified result without
    // a tier. An empty 200 body is unreadable, not a success.
    const Case cases[] = {
        {"verified", Reply::json(200, R"({"verified":true,"tier":"gold"})"), verified("gold")},
        {"verified without tier", Reply::json(200, R"({"verified":true})"), verified(std::nullopt)},
        {"mismatch", Reply::json(200, R"({"verified":false,"tier":"bronze","extra":1})"), mismatch("bronze")},
        {"stored", Reply::json(200, R"({"verified":false,"tier":null})"), pending("stored")},
        {"stored, array form", Reply::json(200, "[false]"), pending("stored")},
        {"404", Reply::problem(404, "E-NOT-FOUND", "no such endpoint"), pending("not_available")},
        {"429", Reply::problem(429, "E-RATE", "slow down"), pending("rate_limited")},
        {"503", Reply::problem(503, "", "maintenance"), pending("rejected_503")},
        {"500 without a problem body", Reply::empty(500), pending("rejected_500")},
        {"unreadable", Reply::json(200, "not json"), pending("not_sent")},
        {"empty body", Reply::json(200, ""), pending("not_sent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gw(gateway_options());
        serve(gw, c.reply);
        recorder_.reset();
        // Removes the file of the case before, so a run that saved nothing can't pass on an old
        // result.
        fs::remove_all(scratch_ / "config");

        bench_thread_main(seams("node-42", gw.base_url()));

        // Exactly one request, also for 429, 500 and 503: a refused submission is not retried
        // within the run.
        ASSERT_EQ(gw.request_count(), 1u);
        // The text after << is evaluated only when the check fails, so front() is never called on
        // an empty list. Refusals aren't cleared between cases, so one from an earlier case fails
        // the later ones too.
        EXPECT_TRUE(refusals_.empty()) << refusals_.front();
        const auto request = gw.requests().front();
        EXPECT_EQ(request.signature, test::SignatureVerdict::Valid) << request.signature_detail;
        ASSERT_NE(request.header("Tolvek-Node-Id"), nullptr);
        EXPECT_EQ(*request.header("Tolvek-Node-Id"), "node-42");

        const auto saved = load_bench_file(bench_path());
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->server, c.verdict);
        EXPECT_EQ(saved->report.items.size(), 3u);
        EXPECT_EQ(saved->report.gpu_model, "RTX 4090");
        EXPECT_EQ(test::read_file(bench_path()).rfind("{\n  \"report\": {\n    \"version\"", 0), 0u);
        EXPECT_EQ(lines(), std::vector<std::string>{finished});
        EXPECT_EQ(recorder_.cleared, 1);
        // One progress call for each workload, in order.
        EXPECT_EQ(recorder_.progress, (std::vector<std::size_t>{0, 1, 2}));
    }
}

TEST_F(BenchThread, UnreachableGatewayIsOffline) {
    std::string dead_url;
    {
        // The gateway lives only for this block. Its URL was real, but once the block ends nothing
        // serves it, so the connection fails instead of getting an HTTP answer.
        TestGateway gw;
        dead_url = gw.base_url();
    }
    bench_thread_main(seams("node-42", dead_url));
    const auto saved = load_bench_file(bench_path());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->server, pending("offline"));
    EXPECT_EQ(lines(), std::vector<std::string>{finished});
    EXPECT_EQ(recorder_.cleared, 1);
}

// What is signed and sent is capped and cleaned; the saved report keeps the
// summary's facts.
TEST_F(BenchThread, SubmissionBodyAndSavedReport) {
    // 2048 * 1024 MB are 2048 GB, above the cap, and the name holds a line feed. The body must
    // show 1024 and a space, the saved report the original values.
    hardware_.gpus = {{.name = "RTX\n4090", .vram_mb = 2048 * 1024}};
    TestGateway gw(gateway_options());
    serve(gw, Reply::json(200, R"({"verified":true,"tier":"gold"})"));
    bench_thread_main(seams("node-42", gw.base_url()));
    ASSERT_EQ(gw.request_count(), 1u);
    EXPECT_TRUE(refusals_.empty()) << refusals_.front();
    const auto body = nlohmann::json::parse(gw.requests().front().body);
    EXPECT_EQ(body["gpu_model"], "RTX 4090");
    EXPECT_EQ(body["vram_gb"], 1024);
    // Items of 0 ms each (the fake workloads finish at once): B is 3000.
    EXPECT_EQ(body["scores"], nlohmann::json::parse(R"({"A":"0","B":"3000.000000","C":"16","D":"100","E":"0"})"));
    const auto saved = load_bench_file(bench_path());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->report.gpu_model, "RTX\n4090");
    EXPECT_EQ(saved->report.vram_gb, 2048u);
    EXPECT_EQ(saved->report.ram_gb, 16u);
    EXPECT_EQ(saved->report.cpu, "Test CPU");
    EXPECT_EQ(saved->server, verified("gold"));
}

// TOLVEK_GATEWAY_URL wins over the profile's gateway.
TEST_F(BenchThread, GatewayFromTheEnvironment) {
    TestGateway gw(gateway_options());
    serve(gw, Reply::json(200, R"({"verified":true,"tier":"silver"})"));
    env_.set("TOLVEK_GATEWAY_URL", gw.base_url());
    // The profile names a port where no gateway of this test listens. Had the profile been used,
    // the request count would be 0 and the verdict not "silver".
    bench_thread_main(seams("node-42", "http://127.0.0.1:1"));
    EXPECT_EQ(gw.request_count(), 1u);
    const auto saved = load_bench_file(bench_path());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->server, verified("silver"));
}

// Either a missing node id or a key that can't be loaded is enough to count as not linked. The
// gateway would answer "verified", so the pending verdict together with a request count of 0 shows
// that it was never asked. The workloads still run and their three items are saved.
TEST_F(BenchThread, NotLinkedSendsNothingAndStillSaves) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "no node id" : "no usable key");
        TestGateway gw(gateway_options());
        serve(gw, Reply::json(200, R"({"verified":true})"));
        recorder_.reset();
        fs::remove_all(scratch_ / "config");
        key_fails_ = variant == 1;
        bench_thread_main(seams(variant == 0 ? std::nullopt : std::optional<std::string>("node-42"), gw.base_url()));
        EXPECT_EQ(gw.request_count(), 0u);
        const auto saved = load_bench_file(bench_path());
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->server, pending("not_linked"));
        EXPECT_EQ(saved->report.items.size(), 3u);
        EXPECT_EQ(lines(), std::vector<std::string>{finished});
        EXPECT_EQ(recorder_.cleared, 1);
    }
}

// The run asks whether to stop before each workload, so a yes after 0, 1 or 2 noes leaves just
// that many progress calls. A stopped run sends nothing, logs nothing and keeps the earlier file
// as it was, but it must still clear the running flag.
TEST_F(BenchThread, StoppedRunLeavesNoTrace) {
    for (int after : {0, 1, 2}) {
        SCOPED_TRACE(after);
        TestGateway gw(gateway_options());
        serve(gw, Reply::json(200, R"({"verified":true})"));
        recorder_.reset();
        // The count goes on across runs, and recorder_.reset() doesn't touch it; without this line
        // the second run would stop later or earlier than `after` says.
        stops_asked_ = 0;
        stop_after_ = after;
        const SavedBench previous{sample_report(), verified("old")};
        ASSERT_TRUE(save_bench_file(bench_path(), previous).has_value());
        bench_thread_main(seams("node-42", gw.base_url()));
        EXPECT_EQ(gw.request_count(), 0u);
        EXPECT_EQ(load_bench_file(bench_path()), previous);
        EXPECT_TRUE(lines().empty());
        EXPECT_EQ(recorder_.cleared, 1);
        EXPECT_EQ(recorder_.progress.size(), static_cast<std::size_t>(after));
    }
}

// The request still goes out, since the verdict has to be known before the file is written. A
// failed save costs only the file: the user gets the reason first and then the usual last line.
TEST_F(BenchThread, SaveFailureIsLoggedBeforeTheFinishedLine) {
    test::write_file(scratch_ / "plain", "a file, not a folder");
    const fs::path config = scratch_ / "plain" / "config";
    env_.set("TOLVEK_NODE_CONFIG_DIR", config.string());
    TestGateway gw(gateway_options());
    serve(gw, Reply::json(200, R"({"verified":true,"tier":"gold"})"));
    bench_thread_main(seams("node-42", gw.base_url()));
    EXPECT_EQ(gw.request_count(), 1u);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    const std::string expected_start =
        "Benchmark result not saved · machine profile " + (config / "benchmark.json").string() + ": ";
    EXPECT_EQ(logged[0].rfind(expected_start, 0), 0u) << logged[0];
    EXPECT_GT(logged[0].size(), expected_start.size()) << "the I/O error's text follows";
    EXPECT_EQ(logged[1], finished);
    EXPECT_EQ(recorder_.cleared, 1);
}

// With an empty environment there is no folder to save into, so the log gives that reason instead
// of a path. The profile has no node id, so nothing is sent either.
TEST_F(BenchThread, NoConfigurationFolder) {
    FixedEnvironment empty;
    auto s = seams(std::nullopt, std::nullopt);
    s.environment = &empty;
    bench_thread_main(s);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Benchmark result not saved · no config directory (HOME or APPDATA is not set)", finished}));
    EXPECT_EQ(recorder_.cleared, 1);
}

// A failure that is not a value (here a seam that throws) ends the run and
// still clears the running flag.
TEST_F(BenchThread, RunningIsClearedWhenSomethingThrows) {
    auto s = seams("node-42", std::nullopt);
    // Fails before any workload has run. The exception must not leave bench_thread_main, or it
    // would end this test here, and no file may appear.
    s.hardware_summary = []() -> HardwareSummary { throw std::runtime_error("probe failed"); };
    bench_thread_main(s);
    EXPECT_EQ(recorder_.cleared, 1);
    EXPECT_FALSE(fs::exists(bench_path()));

    recorder_.reset();
    s = seams("node-42", std::nullopt);
    // Fails in the second workload. Progress then holds only index 0, which shows that a workload
    // is reported after it has finished and not when it starts.
    s.run_parts.workloads[1].run = []() -> std::string { throw std::bad_alloc(); };
    bench_thread_main(s);
    EXPECT_EQ(recorder_.cleared, 1);
    EXPECT_EQ(recorder_.progress, std::vector<std::size_t>{0});
}

// Empty seams do nothing and do not crash.
TEST_F(BenchThread, EmptySeams) {
    // Only the environment and the workloads are set. Without a profile or a key the run counts as
    // not linked, yet it still reaches the save. The workloads return "h" instead of 64
    // characters, so neither saving nor loading insists on the length of an item's hash.
    BenchThreadSeams s;
    FixedEnvironment env{{"TOLVEK_NODE_CONFIG_DIR", (scratch_ / "config").string()}};
    s.environment = &env;
    for (std::size_t i = 0; i < 3; ++i) s.run_parts.workloads[i].run = [] { return std::string("h"); };
    bench_thread_main(s);
    const auto saved = load_bench_file(bench_path());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->server, pending("not_linked"));
}

}  // namespace
}  // namespace tolvek
