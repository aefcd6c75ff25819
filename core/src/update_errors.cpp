/*
 * Turns update and install failures into node error codes by the kind of error held, not by its
 * text. `install_error_code` defers to `update_error_code` when an install failed because of an
 * update error, so the code is the same at either step.
 */
#include "update_errors.hpp"

#include <type_traits>
#include <variant>

namespace tolvek {

std::string update_error_code(const UpdateError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The chain is resolved at compile time for each kind. The final assertion depends on
            // `E`, so it fires only when a kind has no branch, and adding one without a code stops
            // the build.
            if constexpr (std::is_same_v<E, UpdateError::PinnedKeyInvalid>) return "TN-4001";
            else if constexpr (std::is_same_v<E, UpdateError::SignatureUnreadable>) return "TN-4002";
            else if constexpr (std::is_same_v<E, UpdateError::SignatureMismatch>) return "TN-4003";
            else if constexpr (std::is_same_v<E, UpdateError::ChecksumMismatch>) return "TN-4004";
            else if constexpr (std::is_same_v<E, UpdateError::Unreachable>) return "TN-2001";
            else if constexpr (std::is_same_v<E, UpdateError::Http>) return e.code.empty() ? "TN-2003" : e.code;
            else if constexpr (std::is_same_v<E, UpdateError::Unreadable>) return "TN-2002";
            else if constexpr (std::is_same_v<E, UpdateError::WriteFailed>) return "TN-4008";
            else if constexpr (std::is_same_v<E, UpdateError::TooLarge>) return "TN-4005";
            else if constexpr (std::is_same_v<E, UpdateError::NotNewer>) return "TN-4006";
            else if constexpr (std::is_same_v<E, UpdateError::NotBound>) return "TN-4007";
            else if constexpr (std::is_same_v<E, UpdateError::Other>) return "TN-2004";
            else if constexpr (std::is_same_v<E, UpdateError::NoDiskSpace>) return "TN-4009";
            else static_assert(sizeof(E) == 0, "every update error kind has a code");
        },
        error.value);
}

std::string install_error_code(const InstallError& error) {
    // A wrapped checksum mismatch, for example, stays TN-4004 instead of becoming the general
    // TN-4010.
    if (const auto* update = std::get_if<UpdateError>(&error.value)) return update_error_code(*update);
    if (std::holds_alternative<InstallError::Message>(error.value)) return "TN-4011";
    return "TN-4010";
}

}  // namespace tolvek
