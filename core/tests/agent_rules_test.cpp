// The agent's shared rules: stopping and sliced waits on a walked clock,
// which failures end a run, retry waits, the gateway's times and the clock
// skew warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "agent_clock.hpp"
#include "rfc3339.hpp"
#include "support/fake_agent_clock.hpp"
#include "support/python_reference.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using test::FakeAgentClock;
using test::ScriptedRandom;

// ---- times --------------------------------------------------------------------------------

TEST(AgentRules, Rfc3339Table) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-01-01T00:00:00Z", 1704067200000},
        {"2024-01-01T01:00:00+01:00", 1704067200000},
        {"2024-01-01T00:00:00z", 1704067200000},
        {"2024-01-01T00:00:00.5Z", 1704067200500},
        {"2024-01-01T00:00:00.123456Z", 1704067200123},
        {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970
        {"2024-01-01 00:00:00Z", std::nullopt},       // blank for the T
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-02-31T00:00:00Z", 1709337600000},  // = 2024-03-02T00:00:00Z
        {"2024-03-02T00:00:00Z", 1709337600000},
        {"2024-01-01T00:00:00+0100", std::nullopt},  // no colon
        // The reading's leniencies.
        {"2024-01-01T00:00:00.Z", 1704067200000},        // empty fraction: 0 ms
        {"2024-01-01T00:00:00.12xZ", std::nullopt},      // a non-digit among the first three
        {"2024-01-01T00:00:00.123xyzZ", 1704067200123},  // later characters are not looked at
        {"2024-01-01T00:00:00.+12Z", std::nullopt},      // a sign is not a digit
        {"+2024-+01-+01T+00:+00:+00Z", 1704067200000},   // a leading "+" on every number
        {"2024-01-01-junkT00:00:00Z", 1704067200000},    // date pieces after the third
        {"2024-01-01T00:00:00:99Z", 1704067200000},      // clock pieces after the third
        {"2024-01-01T00:00Z", std::nullopt},             // two clock pieces
        {"2024-01T00:00:00Z", std::nullopt},             // two date pieces
        {"2024--01-01T00:00:00Z", std::nullopt},         // an empty piece
        {"2024-01-01T00:00:00+14:00", 1704016800000},
        {"2024-01-01T00:00:00-23:59", 1704153540000},
        {"2024-01-01T00:00:00+24:00", std::nullopt},
        {"2024-01-01T00:00:00+01:60", std::nullopt},
        {"2024-01-01T00:00:00+ 1:00", std::nullopt},
        {"2024-01-01t00:00:00Z", std::nullopt},  // only an upper-case T cuts
        {"2016-12-31T23:59:60Z", 1483228800000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"10000-01-01T00:00:00Z", std::nullopt},
        {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
        {"Z", std::nullopt},
        {"", std::nullopt},
        {"+01:00", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339_ms(c.text);
        if (!c.ms) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(static_cast<std::uint64_t>(*got), *c.ms) << c.text;
        }
    }
}

TEST(AgentRules, Rfc3339MatchesPythonReference) {
    // Random near-timestamps (out-of-range fields, signs, zones, fractions,
    // stray bytes) read by an independent reference of the same rule.
    test::ScratchDir dir;
    const auto cases = dir / "rfc3339.txt";
    ASSERT_EQ(test::run_python_reference("rfc3339_ref.py", {"gen", cases.string(), "--seed", "20261217",
                                                            "--count", "40000"}),
              0);
    std::ifstream in(cases);
    ASSERT_TRUE(in);
    std::string hex, expected;
    int count = 0, readable = 0;
    while (in >> hex >> expected) {
        std::string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        const auto got = parse_rfc3339_ms(text);
        const std::string got_text = got ? u128_to_string(*got) : "none";
        ASSERT_EQ(got_text, expected) << "text " << text;
        ++count;
        readable += expected != "none";
    }
    EXPECT_EQ(count, 40000);
    // The corpus exercises both outcomes in earnest.
    EXPECT_GT(readable, 4000);
    EXPECT_LT(readable, 36000);
}

TEST(AgentRules, ServerNowFallsBackToTheLocalClock) {
    EXPECT_EQ(server_now_ms(std::string("2024-01-01T00:00:00Z"), 5), u128{1704067200000});
    EXPECT_EQ(server_now_ms(std::string("yesterday"), 5), u128{5});
    EXPECT_EQ(server_now_ms(std::nullopt, 7), u128{7});
}

TEST(AgentRules, ClockSkewWarnsOncePerExcursion) {
    const u128 server = 1704067200000;  // 2024-01-01T00:00:00Z
    const std::optional<std::string> t = "2024-01-01T00:00:00Z";
    auto ahead = [](int s) {
        return "System clock is " + std::to_string(s) +
               " s ahead of the gateway \u00b7 sync the clock (requests are rejected beyond 30 s)";
    };
    auto behind = [](int s) {
        return "System clock is " + std::to_string(s) +
               " s behind the gateway \u00b7 sync the clock (requests are rejected beyond 30 s)";
    };
    // Steps in order: server time text, local clock, expected line, flag after.
    struct Step {
        std::optional<std::string> server_time;
        u128 local;
        std::optional<std::string> line;
        bool warned;
    } steps[] = {
        {t, server + 12'499, ahead(12), true},
        {t, server + 12'000, std::nullopt, true},  // still off: no second line
        {t, server + 3'000, std::nullopt, false},  // back in range: re-armed
        {t, server + 10'000, ahead(10), true},     // exactly 10 s warns
        {t, server + 9'999, std::nullopt, false},
        {t, server - 10'500, behind(11), true},    // local clock late, rounded to nearest
        {std::nullopt, server, std::nullopt, false},  // no server time re-arms
        {t, server + 29'500, ahead(30), true},
        {std::string("garbage"), server + 29'500, std::nullopt, false},  // unreadable re-arms
        {t, server - 9'999, std::nullopt, false},
        {t, server + 86'400'000, ahead(86400), true},
    };
    bool warned = false;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        EXPECT_EQ(clock_skew_warning(s.server_time, s.local, warned), s.line) << "step " << i;
        EXPECT_EQ(warned, s.warned) << "step " << i;
    }
}

// ---- failures and retries ---------------------------------------------------------------------

GatewayError http_error(std::uint16_t status, std::string code, std::optional<std::uint64_t> retry_after = {}) {
    return GatewayError{GatewayError::Http{retry_after, std::move(code), "refused", status}};
}

TEST(AgentRules, AuthFailureTable) {
    struct Case {
        GatewayError error;
        bool auth;
    } cases[] = {
        {http_error(401, "E-NODE-REPLAY"), false},
        {http_error(401, ""), true},
        {http_error(401, "e-node-replay"), true},  // exactly, no case folding
        {http_error(401, "E-NODE-REPLAY "), true},
        {http_error(403, "E-NODE-REPLAY"), true},
        {http_error(403, ""), true},
        {http_error(404, ""), false},
        {http_error(429, "", 5), false},
        {http_error(500, ""), false},
        {GatewayError{GatewayError::Unreachable{"connection refused"}}, false},
        {GatewayError{GatewayError::Unreadable{"bad json"}}, false},
        {GatewayError{GatewayError::UpdateRequired{"2.2.0"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_auth_failure(c.error), c.auth) << message(c.error);
}

TEST(AgentRules, BackoffTable) {
    // Jitter 0 and 499 give the bounds of each attempt's wait.
    const std::pair<std::uint32_t, std::int64_t> table[] = {
        {0, 1'000}, {1, 2'000}, {2, 4'000}, {3, 8'000}, {4, 16'000}, {5, 30'000}, {6, 30'000}, {7, 30'000},
        {31, 30'000}, {32, 30'000}, {UINT32_MAX, 30'000},
    };
    for (auto [attempt, base] : table) {
        EXPECT_EQ(retry_backoff_base(attempt).count(), base) << attempt;
        EXPECT_EQ(retry_backoff(attempt, std::uint64_t{0}).count(), base) << attempt;
        EXPECT_EQ(retry_backoff(attempt, std::uint64_t{499}).count(), base + 499) << attempt;
    }
    // The jitter comes from the random source, uniformly in 0..=499.
    ScriptedRandom zero({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(retry_backoff(7, zero).count(), 30'000);
    ScriptedRandom top({0, 0, 0, 0, 0, 0, 0x01, 0xF3});  // 499
    EXPECT_EQ(retry_backoff(2, top).count(), 4'499);
    ScriptedRandom failing({1});
    failing.fail_next(true);
    EXPECT_EQ(retry_backoff(1, failing).count(), 2'000);

    auto random = system_random_source();
    std::int64_t lo = 1'000'000, hi = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto wait = retry_backoff(7, *random).count();
        ASSERT_GE(wait, 30'000);
        ASSERT_LE(wait, 30'499);
        lo = std::min(lo, wait);
        hi = std::max(hi, wait);
    }
    // 2000 uniform draws from 500 values reach both ends' neighbourhoods.
    EXPECT_LT(lo, 30'020);
    EXPECT_GT(hi, 30'479);
}

TEST(AgentRules, RetryAfterTable) {
    struct Case {
        std::optional<std::uint64_t> retry_after;
        std::chrono::seconds cap;
        std::int64_t wait_s;
    } cases[] = {
        {std::nullopt, retry_after_cap_capabilities, 5},
        {0, retry_after_cap_capabilities, 1},
        {900, retry_after_cap_capabilities, 60},
        {60, retry_after_cap_capabilities, 60},
        {61, retry_after_cap_heartbeat, 60},
        {7, retry_after_cap_heartbeat, 7},
        {std::nullopt, retry_after_cap_lease, 5},
        {0, retry_after_cap_lease, 1},
        {30, retry_after_cap_lease, 30},
        {31, retry_after_cap_lease, 30},
        {UINT64_MAX, retry_after_cap_lease, 30},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_after_wait(c.retry_after, c.cap).count(), c.wait_s)
            << (c.retry_after ? std::to_string(*c.retry_after) : "none") << " cap " << c.cap.count();
    }
    // From the gateway's refusal, and with an explicit now.
    EXPECT_EQ(retry_after_wait(http_error(429, "", 900), retry_after_cap_heartbeat), 60s);
    EXPECT_EQ(retry_after_wait(http_error(429, ""), retry_after_cap_heartbeat), 5s);
    EXPECT_EQ(retry_after_wait(GatewayError{GatewayError::Unreachable{"x"}}, retry_after_cap_lease), 5s);
    const SteadyClock::time_point now{};
    EXPECT_EQ(retry_after_at(now, 0, retry_after_cap_capabilities), now + 1s);
    EXPECT_EQ(retry_after_at(now, 900, retry_after_cap_capabilities), now + 60s);
}

// ---- stopping and waiting -------------------------------------------------------------------------

TEST(AgentRules, ShouldStop) {
    const SteadyClock::time_point now = SteadyClock::time_point{} + 10s;
    bool flag = false;
    StopCondition stop{[&] { return flag; }, std::nullopt, nullptr};
    EXPECT_FALSE(should_stop(stop, now));
    stop.run_deadline = now + 1ms;
    EXPECT_FALSE(should_stop(stop, now));
    EXPECT_TRUE(should_stop(stop, now + 1ms));  // reached counts
    stop.run_deadline.reset();
    flag = true;
    EXPECT_TRUE(should_stop(stop, now));
    StopSignal signal;
    StopCondition by_signal{{}, std::nullopt, &signal};
    EXPECT_FALSE(should_stop(by_signal, now));
    signal.set();
    EXPECT_TRUE(should_stop(by_signal, now));
}

TEST(AgentRules, SleepWalksLongTimersInSlices) {
    // Three days, in slices of at most 200 ms, without a real sleep.
    FakeAgentClock clock;
    StopCondition never{[] { return false; }, std::nullopt, nullptr};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_until_or_stop(clock, 72h, never));
    EXPECT_EQ(clock.elapsed(), 72h);
    const auto slices = clock.slices();
    EXPECT_EQ(slices.size(), std::size_t{72 * 3600 * 5});
    EXPECT_TRUE(std::all_of(slices.begin(), slices.end(), [](auto s) { return s > 0ms && s <= 200ms; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // A duration that is not a whole number of slices ends with the rest.
    FakeAgentClock odd;
    EXPECT_FALSE(sleep_until_or_stop(odd, 450ms, never));
    EXPECT_EQ(odd.slices(), (std::vector<SteadyClock::duration>{200ms, 200ms, 50ms}));

    // Zero asks the condition once and does not sleep.
    FakeAgentClock zero;
    int asked = 0;
    EXPECT_FALSE(sleep_until_or_stop(zero, 0ms, StopCondition{[&] { return ++asked, false; }, {}, nullptr}));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(zero.slices().empty());
}

TEST(AgentRules, SleepEndsWithinOneSliceOfTheStop) {
    struct Case {
        SteadyClock::duration stop_at;
        SteadyClock::duration ends_at;
    } cases[] = {
        {0ms, 0ms},          // already stopped: no sleep at all
        {1000ms, 1000ms},    // seen at the next look
        {90min, 90min},
        {2h + 100ms, 2h + 200ms},  // requested mid-slice (the fake clock advances whole slices)
    };
    for (const auto& c : cases) {
        FakeAgentClock clock;
        std::atomic<bool> stop = c.stop_at == 0ms;
        clock.on_sleep([&](SteadyClock::duration elapsed) {
            if (elapsed >= c.stop_at) stop = true;
        });
        EXPECT_TRUE(sleep_until_or_stop(clock, 24h, StopCondition{[&] { return stop.load(); }, {}, nullptr}));
        EXPECT_EQ(clock.elapsed(), c.ends_at);
    }

    // The run deadline ends the wait like a stop.
    FakeAgentClock clock;
    const auto deadline = clock.steady_now() + 3h + 30ms;
    EXPECT_TRUE(sleep_until_or_stop(clock, 24h, StopCondition{[] { return false; }, deadline, nullptr}));
    EXPECT_EQ(clock.elapsed(), 3h + 200ms);
    // A wait shorter than the time to the deadline runs out first.
    FakeAgentClock early;
    const auto later = early.steady_now() + 5s;
    EXPECT_FALSE(sleep_until_or_stop(early, 4s, StopCondition{[] { return false; }, later, nullptr}));
}

TEST(AgentRules, RealWaitEndsWhenTheSignalIsSet) {
    // A slice on the system clock ends when the signal is set, however long
    // it was asked to be (a lost wake-up would hang here until the test's
    // time limit).
    auto clock = system_agent_clock();
    for (int round = 0; round < 20; ++round) {
        StopSignal signal;
        std::thread stopper([&] {
            if (round % 2) std::this_thread::sleep_for(1ms);
            signal.set();
        });
        clock->sleep_slice(10min, &signal);
        EXPECT_TRUE(signal.is_set());
        stopper.join();
    }
    StopSignal signal;
    std::thread stopper([&] { signal.set(); });
    EXPECT_TRUE(signal.wait_for(10min));
    stopper.join();
    EXPECT_TRUE(signal.set());  // the previous value
    signal.clear();
    EXPECT_FALSE(signal.wait_for(0ms));
}

TEST(AgentRules, WallClockIsUnixMilliseconds) {
    auto clock = system_agent_clock();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto wall = static_cast<std::int64_t>(clock->wall_ms());
    EXPECT_LE(std::abs(wall - since), 1000);
}

}  // namespace
}  // namespace tolvek
