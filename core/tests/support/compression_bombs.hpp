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

}  // namespace tolvek::test
