#include "snapshot_fetch.hpp"

#include <utility>

#include "download.hpp"

namespace tolvek {

std::expected<MarketSnapshot, SnapshotError> parse_snapshot(std::string_view bytes,
                                                            std::span<const std::string_view> pinned_keys) {
    return read_snapshot_text(bytes, pinned_keys);
}

std::expected<MarketSnapshot, SnapshotError> fetch_snapshot(const TaskInput& input,
                                                            std::span<const std::string_view> pinned_keys,
                                                            const SleepRoutine& sleep) {
    auto body = throttled_get(input.url, SNAPSHOT_MAX_BYTES, sleep);
    if (!body) return std::unexpected(std::move(body.error()));
    auto snapshot = parse_snapshot(*body, pinned_keys);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Checked only after full verification: a well-signed snapshot of another
    // task is refused as not requested, a damaged one by its own fault.
    if (snapshot->payload.candle_hash != input.snapshot_hash)
        return std::unexpected(
            SnapshotError{SnapshotError::NotRequested{"candle_hash differs from the task snapshot_hash"}});
    return snapshot;
}

}  // namespace tolvek
