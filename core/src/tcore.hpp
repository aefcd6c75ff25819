// The T-CORE@1 package: ticket validation, task params, and a run over the
// verified market snapshot the ticket names.
//
// A run fetches the snapshot through the package's `SnapshotSource`,
// computes over its candles (tcore_rules.hpp) and returns the hashed
// result's canonical hash with the output document (tcore_result.hpp).
// Nothing depends on the machine, the clock, the locale or thread timing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "errors.hpp"
#include "runner.hpp"
#include "snapshot.hpp"
#include "tcore_manifest.hpp"
#include "tickets.hpp"

namespace tolvek {

// Gives the verified snapshot of a task input. May be called from several
// threads at once; keeps no state. The snapshot's candle_hash must be the
// candle hash of its candles (verification guarantees it): a run names it as
// the snapshot hash without hashing the candles again.
using SnapshotSource = std::function<std::expected<MarketSnapshot, SnapshotError>(const TaskInput&)>;

// The built-in source: fetch_snapshot with PINNED_SNAPSHOT_KEYS.
SnapshotSource builtin_snapshot_source();

// The params of a T-CORE@1 ticket.
struct TcoreParams {
    std::string market;
    TradeStyle style = TradeStyle::Scalp;
    std::int64_t candle_ts = 0;
};

// Reads the ticket's params; TaskError Invalid "T-CORE params: {}" with
// "must be an object", "market", "style" or "candle_ts".
std::expected<TcoreParams, TaskError> tcore_params(const TaskTicket& ticket);

// Task, package identity, check, snapshot_hash and params, in that order;
// every refusal is TaskError Invalid.
std::expected<void, TaskError> tcore_validate(const TaskTicket& ticket);

// Validates, fetches the snapshot through `source`, checks it against the
// params (NotRequested "snapshot market, style or as_of differs from the
// task"), computes, and returns the output hash and document.
std::expected<RunOutput, TaskError> tcore_run(const SnapshotSource& source, const TaskTicket& ticket);

class TcorePackage final : public TaskPackage {
public:
    // With the built-in snapshot source.
    TcorePackage();
    explicit TcorePackage(SnapshotSource source);

    std::string_view id() const override { return TCORE_TASK_ID; }
    std::optional<Package> package() const override { return tcore_package_identity(); }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket& ticket) const override;
    std::expected<RunOutput, TaskError> run(const TaskTicket& ticket) const override;

private:
    SnapshotSource source_;
};

}  // namespace tolvek
