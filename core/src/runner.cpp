/*
 * Builds the ordered package list and answers questions about it: which package serves a ticket,
 * and which identities the node can announce. A ticket's task id and package go to `find_package`,
 * and the entry it returns is then asked to validate or run the ticket. Failures from those two
 * steps are turned into fixed codes by `task_error_code`. The echo package is implemented here
 * too.
 */
#include "runner.hpp"

#include "crypto.hpp"
#include "tcore.hpp"

#include <array>
#include <utility>

namespace tolvek {

PackageRegistry::PackageRegistry(std::vector<std::unique_ptr<TaskPackage>> packages)
    : packages_(std::move(packages)) {}

PackageRegistry builtin_registry() {
    std::vector<std::unique_ptr<TaskPackage>> packages;
    packages.push_back(std::make_unique<EchoPackage>());
    packages.push_back(std::make_unique<TcorePackage>());
    return PackageRegistry(std::move(packages));
}

namespace {
bool same_identity(const Package& a, const Package& b) {
    return a.name == b.name && a.version == b.version && a.sha256 == b.sha256;
}
}  // namespace

std::expected<const TaskPackage*, PackageMiss> find_package(const PackageRegistry& registry, std::string_view task,
                                                           const Package& package) {
    PackageMiss miss;
    for (const auto& entry : registry.entries()) {
        if (entry->id() != task) continue;
        // Set before the enabled check, so a disabled package still counts as a match of the id.
        miss.id_matched = true;
        if (!entry->enabled()) continue;
        const std::optional<Package> identity = entry->package();
        // An entry without identity accepts whatever package the ticket names, so placed earlier
        // it wins over a later exact match.
        if (!identity || same_identity(*identity, package)) return entry.get();
    }
    return std::unexpected(miss);
}

std::vector<Package> installed_packages(const PackageRegistry& registry) {
    std::vector<Package> out;
    for (const auto& entry : registry.entries()) {
        std::optional<Package> identity = entry->package();
        if (!identity) continue;
        bool seen = false;
        // A linear scan that keeps the first of equal identities and so preserves registry order.
        for (const Package& p : out) seen = seen || same_identity(p, *identity);
        if (!seen) out.push_back(std::move(*identity));
    }
    return out;
}

std::string_view task_error_code(const TaskError& error) {
    if (const auto* snapshot = std::get_if<SnapshotError>(&error.value)) {
        // By snapshot error position: Json, Malformed, KeyNotPinned,
        // BadSignature, CandleHashMismatch, CountOrRangeMismatch,
        // SnapshotIdMismatch, NotRequested, Other, TooLarge, Download.
        static constexpr std::array<std::string_view, 11> codes = {
            "TN-5001", "TN-5002", "TN-5003", "TN-5004", "TN-5005", "TN-5006",
            "TN-5007", "TN-5008", "TN-2004", "TN-5009", "TN-5010"};
        // Catches an alternative added or removed, but not a reordering: the table must follow the
        // variant's order by hand.
        static_assert(std::variant_size_v<decltype(snapshot->value)> == codes.size());
        // The alternative's position is the table index, so position 8, Other, gives "TN-2004".
        return codes[snapshot->value.index()];
    }
    if (std::holds_alternative<TaskError::Invalid>(error.value)) return "TN-3001";
    return "TN-3002";
}

std::expected<void, TaskError> EchoPackage::validate(const TaskTicket& ticket) const {
    if (ticket.task != ECHO_TASK_ID) {
        return std::unexpected(
            TaskError{TaskError::Invalid{"task " + ticket.task + " is not " + std::string(ECHO_TASK_ID)}});
    }
    if (ticket.input.snapshot_hash.empty()) {
        return std::unexpected(TaskError{TaskError::Invalid{"missing snapshot_hash"}});
    }
    return {};
}

std::expected<RunOutput, TaskError> EchoPackage::run(const TaskTicket& ticket) const {
    // Validates again, so a caller that skipped `validate` gets the same error instead of a hash
    // of empty text.
    if (auto ok = validate(ticket); !ok) return std::unexpected(std::move(ok.error()));
    RunOutput out;
    out.output_hash = sha256_hex(ticket.input.snapshot_hash);
    out.output = nlohmann::json::object();
    out.output["echo"] = ticket.input.snapshot_hash;
    return out;
}

}  // namespace tolvek
