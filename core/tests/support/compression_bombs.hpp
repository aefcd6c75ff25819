// Small compressed bodies that expand to a great deal, for tests that check
// that a reader never holds more than its cap; and the process's peak
// memory, to show that it did not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvek::test {

// A valid gzip stream of `zeros` zero bytes (a multiple of 1 MiB), about
// 1 KiB per MiB.
std::string gzip_bomb(std::uint64_t zeros);
// A valid zstd frame of `zeros` zero bytes (a multiple of 128 KiB), made of
// run-length blocks: 4 bytes per 128 KiB.
std::string zstd_bomb(std::uint64_t zeros);

// Resets the process's peak resident size (VmHWM) to its current size;
// false where the kernel does not allow it.
bool reset_peak_memory();
// VmHWM from /proc/self/status, in KiB.
std::optional<std::uint64_t> peak_memory_kib();
// How far the peak grew between two readings of `peak_memory_kib`, in KiB;
// none when either reading failed. The kernel settles each thread's count
// of resident pages late, so a later reading can be lower than an earlier
// one: that is no growth.
std::optional<std::uint64_t> peak_growth_kib(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after);

}  // namespace tolvek::test
