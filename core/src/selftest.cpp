// The self-test engine: the order of the checks, the facts each one gets,
// and the two switches.
#include "selftest.hpp"

#include "key_store.hpp"
#include "node_codes.hpp"
#include "profile.hpp"

#include <type_traits>

namespace tolvek {

// Runs the self-tests and writes their results as JSON. `run_self_tests` reads the system facts,
// hands them to the machine checks, then sends the node's own checks through the `NodeSelfTests`
// interface, so a caller's substitute takes the place of the standard ones. The key store load and
// the profile read must come before the Link check and the gateway request, which use their
// results. A fact that could not be read travels on as an empty optional, and the check that
// receives it picks the verdict.
std::string_view check_status_name(CheckStatus status) noexcept {
    switch (status) {
        case CheckStatus::Pass: return "pass";
        case CheckStatus::Info: return "info";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Fail: return "fail";
    }
    // Reached only by a value outside the four enumerators, so the function still returns valid
    // static text.
    return "info";
}

void write_self_check(json::Writer& out, const SelfCheck& check) {
    out.begin_object();
    out.key("name");
    out.string(check.name);
    out.key("status");
    out.string(check_status_name(check.status));
    out.key("detail");
    out.string(check.detail);
    out.key("fix");
    if (check.fix) out.string(*check.fix);
    else out.null();
    out.key("code");
    if (check.code) out.string(*check.code);
    else out.null();
    out.end_object();
}

void write_self_checks(json::Writer& out, const std::vector<SelfCheck>& checks) {
    out.begin_array();
    for (const SelfCheck& check : checks) write_self_check(out, check);
    out.end_array();
}

// The code is picked from the type of the active alternative at compile time. The last branch
// takes each kind not named before it, so a new kind of error would get TN-1106 unless it has its
// own branch.
std::string_view key_store_error_code(const KeyStoreError& error) noexcept {
    std::string_view code = std::visit(
        [](const auto& kind) -> std::string_view {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, KeyStoreError::Os>) return "TN-1101";
            else if constexpr (std::is_same_v<K, KeyStoreError::Damaged>) return "TN-1102";
            else if constexpr (std::is_same_v<K, KeyStoreError::File>) return "TN-1105";
            else return "TN-1106";
        },
        error.value);
    // When `known_code` gives nothing for the code, the result falls back to TN-1101, so callers
    // need not handle an empty result.
    return known_code(code).value_or("TN-1101");
}

namespace {

// Loads the node key through the node's own store (which also moves a key
// found in the kernel keyutils into the chosen store, as any load does). Only
// whether a key exists is kept; the key's bytes are wiped by its holder.
NodeKeyOutcome load_node_key(const SelfTestSources& sources) {
    NodeKeyStore store = open_node_key_store(node_key_name, *sources.env, *sources.facts);
    auto loaded = store.load();
    // There are two levels here: the outer result says whether the store could be used, the inner
    // one whether it held a key. Mixing them up would report a broken store as a missing key.
    if (!loaded) {
        return {NodeKeyOutcome::Failed{key_store_error_code(loaded.error()), message(loaded.error())}};
    }
    if (*loaded) return {NodeKeyOutcome::Present{}};
    return {NodeKeyOutcome::Absent{}};
}

// A missing path and a failed load both give an empty result, so to the checks an unreadable
// profile looks like a node that is not linked.
std::optional<std::string> profile_node_id(const Environment& env) {
    auto path = profile_path(node_key_name, env);
    if (!path) return std::nullopt;
    auto profile = ProfileFile(*path).load();
    if (!profile) return std::nullopt;
    return profile->node_id;
}

}  // namespace

std::vector<SelfCheck> run_self_tests(const std::string& gateway_url, bool ephemeral, bool full,
                                      const SelfTestSources& sources) {
    const SystemFacts& facts = *sources.facts;
    StandardNodeSelfTests standard(*sources.env, sources.clock);
    // `node` may refer to the local `standard`, so it must not be kept beyond this call.
    NodeSelfTests& node = sources.node ? *sources.node : standard;

    std::optional<std::string> os_name;
    if (auto text = read_text_file(facts, std::string(os_release_path))) os_name = os_pretty_name(*text);
    std::optional<std::filesystem::path> folder = config_dir(*sources.env);

    std::vector<SelfCheck> checks;
    if (full) checks.push_back(check_version(self_test_version, self_test_channel, true));
    checks.push_back(check_system("linux", architecture_name, std::string("linux-x64"), os_name));
    if (full) {
        unsigned threads = facts.available_parallelism();
        std::optional<std::string> model;
        if (auto text = facts.read_file(std::string(cpuinfo_path))) model = cpu_model_name(*text);
        // A thread count of 0 means unknown. It is passed on as empty, so the check says "not
        // checked" instead of warning about fewer than 4 threads.
        checks.push_back(check_cpu(threads ? std::optional<std::uint64_t>(threads) : std::nullopt, model));
    }
    std::optional<std::uint64_t> memory;
    if (auto text = facts.read_file(std::string(meminfo_path))) memory = mem_total_bytes(*text);
    std::optional<std::uint64_t> disk;
    // Without a configuration folder there is no volume to measure, and the Disk check then
    // reports "not checked".
    if (folder) disk = free_disk_bytes(*folder);
    checks.push_back(check_memory(memory, full));
    checks.push_back(check_disk(disk));
    checks.push_back(check_gpu(facts, sources.gpu));
    checks.push_back(check_machine_id(machine_id_status(facts)));

    // Stays Unknown in ephemeral mode and after a failed load; `check_link` then reports that it
    // could not check.
    KeyState key_state = KeyState::Unknown;
    std::optional<std::string> node_id;
    if (ephemeral) {
        checks.push_back(SelfCheck{"Node key", CheckStatus::Info, "in memory only (--ephemeral)", std::nullopt,
                                   std::nullopt});
    } else {
        checks.push_back(node.config_folder(folder));
        NodeKeyOutcome key = load_node_key(sources);
        if (std::holds_alternative<NodeKeyOutcome::Present>(key.value)) key_state = KeyState::Present;
        else if (std::holds_alternative<NodeKeyOutcome::Absent>(key.value)) key_state = KeyState::Absent;
        node_id = profile_node_id(*sources.env);
        checks.push_back(node.node_key(key, node_id.has_value(), true));
    }
    if (full) checks.push_back(node.link(key_state, node_id));

    GatewayChecks gateway = node.gateway(gateway_url, full ? node_id : std::nullopt, full);
    checks.push_back(std::move(gateway.gateway));
    checks.push_back(std::move(gateway.clock));
    // The interface leaves `update` optional, so a substitute that fills none adds no entry.
    if (full && gateway.update) checks.push_back(std::move(*gateway.update));
    return checks;
}

}  // namespace tolvek
