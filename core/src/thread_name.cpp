/*
 * Sets and reads the calling thread's name through pthread calls.
 */
#include "thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace tolvek {

void set_current_thread_name(std::string_view full_name) noexcept {
    char name[kernel_thread_name_max + 1] = {};
    std::string_view kernel = kernel_thread_name(full_name);
    // The view has no terminator; the zero-filled buffer, one byte longer than the limit, supplies
    // it.
    std::memcpy(name, kernel.data(), kernel.size());
    (void)::pthread_setname_np(::pthread_self(), name);
}

std::string current_thread_kernel_name() {
    char name[kernel_thread_name_max + 1] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return std::string(name);
}

}  // namespace tolvek
