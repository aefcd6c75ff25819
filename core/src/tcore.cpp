/*
 * Takes one T-CORE ticket from its JSON params to a hash and a document. `TcorePackage` only
 * forwards to the free functions and holds the `SnapshotSource`, so another source can be put in
 * without touching the rest. Control goes through validation, the params, the source, the match
 * against the params and the computation; the first step that fails ends the run and its error is
 * returned.
 */
#include "tcore.hpp"

#include <limits>
#include <utility>

#include "snapshot_fetch.hpp"
#include "tcore_result.hpp"
#include "tcore_rules.hpp"

namespace tolvek {

namespace {

TaskError invalid(std::string text) { return TaskError{TaskError::Invalid{std::move(text)}}; }

TaskError params_error(std::string_view what) { return invalid("T-CORE params: " + std::string(what)); }

}  // namespace

SnapshotSource builtin_snapshot_source() {
    return [](const TaskInput& input) { return fetch_snapshot(input, PINNED_SNAPSHOT_KEYS); };
}

std::expected<TcoreParams, TaskError> tcore_params(const TaskTicket& ticket) {
    const nlohmann::json& params = ticket.params;
    if (!params.is_object()) return std::unexpected(params_error("must be an object"));

    TcoreParams out;
    auto market = params.find("market");
    if (market == params.end() || !market->is_string()) return std::unexpected(params_error("market"));
    // The string test has to come first: `get_ref` throws on a value of another type instead of
    // giving an error to return.
    out.market = market->get_ref<const std::string&>();

    auto style = params.find("style");
    if (style == params.end() || !style->is_string()) return std::unexpected(params_error("style"));
    auto named = trade_style_from_name(style->get_ref<const std::string&>());
    if (!named) return std::unexpected(params_error("style"));
    out.style = *named;

    // An integer held as such by the reader: no fraction, no exponent, within
    // the signed 64-bit range.
    auto candle_ts = params.find("candle_ts");
    if (candle_ts == params.end()) return std::unexpected(params_error("candle_ts"));
    // nlohmann's `is_number_integer` is true for unsigned values too, hence the second test.
    // Parsed text brings -5 here and 5 to the next branch, while 5.0 is a float and is refused.
    if (candle_ts->is_number_integer() && !candle_ts->is_number_unsigned()) {
        out.candle_ts = candle_ts->get<std::int64_t>();
    } else if (candle_ts->is_number_unsigned()) {
        const auto value = candle_ts->get<std::uint64_t>();
        // Compared while still unsigned: 9223372036854775807 passes and 9223372036854775808 is
        // refused, where the cast below would make it negative.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(params_error("candle_ts"));
        out.candle_ts = static_cast<std::int64_t>(value);
    } else {
        return std::unexpected(params_error("candle_ts"));
    }
    return out;
}

std::expected<void, TaskError> tcore_validate(const TaskTicket& ticket) {
    if (ticket.task != TCORE_TASK_ID)
        return std::unexpected(invalid("task " + ticket.task + " is not " + std::string(TCORE_TASK_ID)));
    if (ticket.package != tcore_package_identity())
        return std::unexpected(invalid("package " + ticket.package.name + "@" + ticket.package.version +
                                       " is not the installed " + std::string(TCORE_PACKAGE_NAME) + "@" +
                                       std::string(TCORE_PACKAGE_VERSION)));
    if (ticket.check != "exact_hash") return std::unexpected(invalid("check " + ticket.check + " is not exact_hash"));
    if (ticket.input.snapshot_hash.empty()) return std::unexpected(invalid("missing snapshot_hash"));
    if (auto params = tcore_params(ticket); !params) return std::unexpected(std::move(params.error()));
    return {};
}

std::expected<RunOutput, TaskError> tcore_run(const SnapshotSource& source, const TaskTicket& ticket) {
    // A run validates for itself, so a ticket that skipped `validate` is still refused before the
    // source is asked for anything.
    if (auto ok = tcore_validate(ticket); !ok) return std::unexpected(std::move(ok.error()));
    // Parsed a second time because `tcore_validate` gives back only success or an error, not the
    // values.
    auto params = tcore_params(ticket);
    if (!params) return std::unexpected(std::move(params.error()));

    auto snapshot = source(ticket.input);
    if (!snapshot) return std::unexpected(TaskError{std::move(snapshot.error())});

    const SnapshotPayload& payload = snapshot->payload;
    // A verified snapshot can still be for another market, style or time. This check must stay
    // ahead of the computation, which takes market and style from the payload and not from the
    // params.
    if (payload.market != params->market || payload.style != params->style || payload.as_of != params->candle_ts)
        return std::unexpected(TaskError{
            SnapshotError{SnapshotError::NotRequested{"snapshot market, style or as_of differs from the task"}}});

    // The snapshot is verified: its candle_hash is the hash of its candles,
    // so the computation does not hash them a second time.
    auto outcome = tcore_compute_hashed(payload.market, payload.style, payload.positioning, snapshot->candles,
                                        payload.candle_hash);
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    RunOutput out;
    // Hash and document come from the same outcome, so they describe one result.
    out.output_hash = tcore_output_hash(*outcome);
    out.output = tcore_output_document(*outcome);
    return out;
}

TcorePackage::TcorePackage() : source_(builtin_snapshot_source()) {}

TcorePackage::TcorePackage(SnapshotSource source) : source_(std::move(source)) {}

std::expected<void, TaskError> TcorePackage::validate(const TaskTicket& ticket) const { return tcore_validate(ticket); }

std::expected<RunOutput, TaskError> TcorePackage::run(const TaskTicket& ticket) const {
    return tcore_run(source_, ticket);
}

}  // namespace tolvek
