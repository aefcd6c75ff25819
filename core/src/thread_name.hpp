// Names of the node's threads. Linux keeps at most 15 bytes of a thread's
// name; the program keeps the full name, the kernel gets its first 15 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::size_t kernel_thread_name_max = 15;

// The first 15 bytes of the name: what the kernel shows for the thread.
constexpr std::string_view kernel_thread_name(std::string_view full_name) noexcept {
    return full_name.substr(0, kernel_thread_name_max);
}

// Gives the calling thread its name (the kernel's 15-byte form). Failing to
// name a thread changes nothing else, so a failure is not reported.
void set_current_thread_name(std::string_view full_name) noexcept;

// The kernel's name of the calling thread; empty when it cannot be read.
std::string current_thread_kernel_name();

}  // namespace tolvek
