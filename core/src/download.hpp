// Documents fetched outside the gateway protocol (market snapshots), under
// the URL policy, a size limit and the download cap of the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bandwidth.hpp"
#include "errors.hpp"

namespace tolvek {

// GETs `url` with "accept: application/json" on a fresh HTTP client (user
// agent "tolvek-node/{}", connect timeout 10 s, overall 30 s, redirects not
// followed: a 3xx reply is the download). Gives the body, at most `max`
// bytes (exactly `max` is accepted), or:
//   Other     the URL policy's refusal, before anything is sent;
//   Download  a transport failure, a reply of status 400 or above ("HTTP {}
//             {}" with the status and the problem body's code, trailing
//             blanks removed), or a read failure ("could not read the
//             response: {}");
//   TooLarge  a declared content length or a body above `max`.
// The body is read through the download bucket of the throttle bound to the
// calling thread (`install_thread_throttle`); an unbound thread reads at full
// speed. `sleep` pays off the bucket's debt (tests walk a fake clock).
std::expected<std::string, SnapshotError> throttled_get(std::string_view url, std::uint64_t max,
                                                        const SleepRoutine& sleep = sleep_for_real);

}  // namespace tolvek
