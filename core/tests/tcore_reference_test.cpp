// T-CORE@1 against its independent Python reference: over the case table
// (size thresholds, every rule branch, positioning blocks, flat runs, input
// faults, 15,000 candles) the snapshot hash, features hash, output hash and
// output document bytes must be identical.
//
// TcoreDigest also writes the hashes to the file named by
// TOLVEK_TCORE_DIGEST_FILE, so that scripts/test.sh can compare an
// unoptimised build with an optimised one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canonical.hpp"
#include "crypto.hpp"
#include "json.hpp"
#include "support/python_reference.hpp"
#include "support/scratch.hpp"
#include "support/tcore_cases.hpp"
#include "tcore_result.hpp"
#include "tcore_rules.hpp"

namespace tolvek {
namespace {

struct Computed {
    std::string snapshot_hash;
    std::string features_hash;  // "" for invalid input
    std::string output_hash;
    std::string output;  // compact JSON bytes of the output document
    std::string rule;
    std::string direction;
    std::string blocked;
    std::string invalid;  // "reason:index"
};

Computed compute(const test::TcoreCase& c) {
    auto outcome = tcore_compute(c.market, c.style, c.positioning, c.candles);
    EXPECT_TRUE(outcome.has_value()) << c.id;
    if (!outcome) return {};
    Computed out;
    out.output_hash = tcore_output_hash(*outcome);
    out.output = json::to_compact(tcore_output_document(*outcome));
    if (const auto* done = std::get_if<TcoreComputed>(&*outcome)) {
        out.snapshot_hash = done->snapshot_hash;
        out.features_hash = done->features_hash;
        if (done->candidate) {
            out.rule = std::string(done->candidate->rule_id);
            out.direction = std::string(direction_name(done->candidate->direction));
        }
        if (done->blocked_reason) out.blocked = std::string(blocked_reason_name(*done->blocked_reason));
    } else {
        const auto& bad = std::get<TcoreInvalidInput>(*outcome);
        out.snapshot_hash = bad.snapshot_hash;
        out.invalid = std::string(domain_violation_name(bad.reason)) + ":" + std::to_string(bad.candle_index);
    }
    return out;
}

std::string text_or_empty(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : ""; }

TEST(TcoreReference, MatchesPythonOverCaseTable) {
    const std::vector<test::TcoreCase> cases = test::tcore_cases();
    test::ScratchDir dir;
    test::write_file(dir / "cases.json", test::tcore_cases_json(cases));
    ASSERT_EQ(test::run_python_reference(
                  "tcore_ref.py", {"run", (dir / "cases.json").string(), (dir / "reference.jsonl").string()}),
              0);

    std::map<std::string, nlohmann::json> reference;
    std::istringstream lines(test::read_file(dir / "reference.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto record = json::read_document<nlohmann::json>(line);
        ASSERT_TRUE(record.has_value()) << line;
        const std::string id = (*record)["id"].get<std::string>();
        reference[id] = std::move(*record);
    }
    ASSERT_EQ(reference.size(), cases.size());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Computed got = compute(c);
        const nlohmann::json& want = reference.at(c.id);
        EXPECT_EQ(got.snapshot_hash, want["snapshot_hash"].get<std::string>());
        EXPECT_EQ(got.features_hash, text_or_empty(want["features_hash"]));
        EXPECT_EQ(got.output_hash, want["output_hash"].get<std::string>());
        EXPECT_EQ(got.output, want["output"].get<std::string>());
        // The bytes sent are the canonical JSON of the document.
        auto outcome = tcore_compute(c.market, c.style, c.positioning, c.candles);
        EXPECT_EQ(canonical_json(tcore_output_document(*outcome)), got.output);

        // The case reaches what it was built to reach.
        EXPECT_EQ(got.rule, c.expect_rule);
        EXPECT_EQ(got.direction, c.expect_direction);
        EXPECT_EQ(got.blocked, c.expect_blocked);
        EXPECT_EQ(got.invalid, c.expect_invalid);
        EXPECT_EQ(got.rule, text_or_empty(want["rule_id"]));
        EXPECT_EQ(got.blocked, text_or_empty(want["blocked_reason"]));
    }
}

// One line per case: id, features hash, output hash, SHA-256 of the output
// document's bytes.
std::string digest(const std::vector<test::TcoreCase>& cases) {
    std::string out;
    for (const auto& c : cases) {
        const Computed got = compute(c);
        out += c.id + " " + got.features_hash + " " + got.output_hash + " " + sha256_hex(got.output) + "\n";
    }
    return out;
}

TEST(TcoreDigest, SameOnEveryThreadAndRun) {
    const std::vector<test::TcoreCase> cases = test::tcore_cases();
    const std::string first = digest(cases);
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &cases] { r = digest(cases); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, first);

    if (const char* file = std::getenv("TOLVEK_TCORE_DIGEST_FILE"); file && *file) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << first;
        ASSERT_TRUE(out.good()) << file;
    }
}

}  // namespace
}  // namespace tolvek
