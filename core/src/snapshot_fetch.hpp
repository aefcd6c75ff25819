// Fetching the market snapshot a task names: download under the size limit
// and the download cap, parse, verify (snapshot.hpp), and check that the
// verified snapshot is the one the task asked for. Nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "bandwidth.hpp"
#include "errors.hpp"
#include "snapshot.hpp"
#include "tickets.hpp"

namespace tolvek {

// The largest snapshot document accepted, in bytes (1 MiB).
inline constexpr std::uint64_t SNAPSHOT_MAX_BYTES = 1048576;

// Downloads `input.url` (throttled_get, limit SNAPSHOT_MAX_BYTES), parses and
// verifies the document, then requires its candle_hash to equal
// `input.snapshot_hash` byte for byte (NotRequested "candle_hash differs
// from the task snapshot_hash"). Every other error is passed on unchanged.
std::expected<MarketSnapshot, SnapshotError> fetch_snapshot(const TaskInput& input,
                                                            std::span<const std::string_view> pinned_keys,
                                                            const SleepRoutine& sleep = sleep_for_real);

// Reads the bytes as one JSON document (Json "{reader message} at line {}
// column {}" when they are not) and verifies it with read_snapshot.
std::expected<MarketSnapshot, SnapshotError> parse_snapshot(std::string_view bytes,
                                                            std::span<const std::string_view> pinned_keys);

}  // namespace tolvek
