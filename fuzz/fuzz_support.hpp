// The checks the record-reader fuzz targets share: read a document as a
// record; a failure must carry its message (and, where asked, its position);
// a record that is read must write back to a text that reads again alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tolvek::fuzz {

// The first byte of a fuzz input picks the reader; the rest is its input.
struct Picked {
    std::uint8_t pick;
    std::string_view input;
};

inline std::optional<Picked> pick_reader(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::nullopt;
    return Picked{data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// What a reader's failure must carry besides a message.
enum class ErrorCheck { message, position };

// Reads `doc` as T; on failure checks the error and gives nothing.
template <class T>
std::optional<T> read_checked(std::string_view doc, ErrorCheck check) {
    auto r = json::read_document<T>(doc);
    if (r) return std::move(*r);
    const auto& e = r.error();
    if (e.message.empty()) __builtin_trap();
    if (check == ErrorCheck::position) {
        if (e.line == 0) __builtin_trap();
        (void)e.text();
    }
    return std::nullopt;
}

enum class Form { compact, pretty };

inline std::string write(const auto& value, Form form) {
    return form == Form::compact ? json::to_compact(value) : json::to_pretty(value);
}

// Writes `value` in `form` and reads the text back; the text must read.
template <class T>
T reread(const T& value, Form form) {
    auto again = json::read_document<T>(write(value, form));
    if (!again) __builtin_trap();
    return std::move(*again);
}

// As reread, and the record read back must write the same text again.
template <class T>
T round_trip(const T& value, Form form) {
    const std::string once = write(value, form);
    auto again = json::read_document<T>(once);
    if (!again || write(*again, form) != once) __builtin_trap();
    return std::move(*again);
}

// The common harness: read as T, check a failure, round-trip a success
// through the compact form.
template <class T>
void read_as(std::string_view doc, ErrorCheck check) {
    if (auto r = read_checked<T>(doc, check)) (void)round_trip(*r, Form::compact);
}

}  // namespace tolvek::fuzz
