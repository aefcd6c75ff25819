// The error kinds of the node core. Failures are values: each kind is a
// variant whose alternatives carry what their one-line message needs, and the
// message wording is part of the interface (the user sees it, the event log
// and the support bundle keep it). A kind's position is the index of its
// alternative; codes are mapped from positions by the owning module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tolvek {

// The description of an I/O failure as the operating system renders it.
std::string io_error_text(const std::error_code& error);

// An I/O failure on a named file: its path and the description.
struct FileFailure {
    std::filesystem::path path;
    std::string message;
};

// ---- GatewayError ------------------------------------------------------------
struct GatewayError {
    struct Unreachable { std::string detail; };
    struct Http {
        std::optional<std::uint64_t> retry_after;
        std::string code;    // empty when the gateway gave none
        std::string title;   // possibly empty
        std::uint16_t status = 0;
    };
    struct Unreadable { std::string detail; };
    struct UpdateRequired { std::string minimum; };  // empty when none

    std::variant<Unreachable, Http, Unreadable, UpdateRequired> value;

    std::size_t position() const noexcept { return value.index(); }
};
void gateway_error_message(const GatewayError& error, std::string& sink);

// ---- ResponseReadError ---------------------------------------------------------
struct ResponseReadError {
    struct Io { std::string detail; };
    struct TooLarge { std::uint64_t limit = 0; };
    struct Json { std::string detail; };  // the reader's message with its position

    std::variant<Io, TooLarge, Json> value;

    std::size_t position() const noexcept { return value.index(); }
};
void response_read_error_message(const ResponseReadError& error, std::string& sink);
std::string response_read_error_text(const ResponseReadError& error);

// ---- LinkError -------------------------------------------------------------------
struct LinkError {
    struct BadCode {};
    struct Unreachable { std::string detail; };
    struct Http {
        std::string code;
        std::string title;
        std::uint16_t status = 0;
    };
    struct Unreadable { std::string detail; };
    struct ContainerNoMachineId {};
    struct NoMachineId {};

    std::variant<BadCode, Unreachable, Http, Unreadable, ContainerNoMachineId, NoMachineId> value;

    std::size_t position() const noexcept { return value.index(); }
};
void link_error_message(const LinkError& error, std::string& sink);

// ---- SnapshotError -----------------------------------------------------------------
struct SnapshotError {
    struct Json { std::string detail; };
    struct Malformed { std::string detail; };
    struct KeyNotPinned {};
    struct BadSignature {};
    struct CandleHashMismatch {};
    struct CountOrRangeMismatch {};
    struct SnapshotIdMismatch {};
    struct NotRequested { std::string detail; };
    struct Other { std::string text; };
    struct TooLarge { std::uint64_t limit = 0; };
    struct Download { std::string detail; };

    std::variant<Json, Malformed, KeyNotPinned, BadSignature, CandleHashMismatch, CountOrRangeMismatch,
                 SnapshotIdMismatch, NotRequested, Other, TooLarge, Download>
        value;

    std::size_t position() const noexcept { return value.index(); }
};
void snapshot_error_message(const SnapshotError& error, std::string& sink);

// ---- TaskError ---------------------------------------------------------------------
struct TaskError {
    struct Invalid { std::string detail; };
    struct Failed { std::string detail; };

    std::variant<SnapshotError, Invalid, Failed> value;

    // The snapshot error keeps its own position (0 to 10); Invalid is 11,
    // Failed 12.
    std::size_t position() const noexcept;
};
void task_error_message(const TaskError& error, std::string& sink);
std::string task_error_text(const TaskError& error);

// ---- UpdateError ---------------------------------------------------------------------
struct UpdateError {
    struct PinnedKeyInvalid {};
    struct SignatureUnreadable {};
    struct SignatureMismatch {};
    struct ChecksumMismatch {};
    struct Unreachable { std::string detail; };
    struct Http {
        std::string code;
        std::uint16_t status = 0;
    };
    struct Unreadable { std::string detail; };
    struct WriteFailed { std::string detail; };
    struct TooLarge { std::uint64_t size = 0; };
    struct NotNewer {
        std::string version;
        std::string running;
    };
    struct NotBound { std::string detail; };
    struct Other { std::string text; };
    struct NoDiskSpace {};

    std::variant<PinnedKeyInvalid, SignatureUnreadable, SignatureMismatch, ChecksumMismatch, Unreachable, Http,
                 Unreadable, WriteFailed, TooLarge, NotNewer, NotBound, Other, NoDiskSpace>
        value;

    std::size_t position() const noexcept { return value.index(); }
};
void update_error_message(const UpdateError& error, std::string& sink);

// ---- InstallError ----------------------------------------------------------------------
struct InstallError {
    struct Message { std::string text; };
    struct Install { std::string detail; };

    std::variant<UpdateError, Message, Install> value;

    // The update error keeps its own position (0 to 12); Message is 13,
    // Install 14.
    std::size_t position() const noexcept;
};
void install_error_message(const InstallError& error, std::string& sink);
std::string install_error_text(const InstallError& error);

// ---- KeyStoreError -----------------------------------------------------------------------
struct KeyStoreError {
    struct Os { std::string detail; };
    struct Damaged {};
    struct File {
        std::filesystem::path path;
        std::string message;
    };
    struct Unavailable { std::string detail; };

    std::variant<Os, Damaged, File, Unavailable> value;

    std::size_t position() const noexcept { return value.index(); }
};
void key_store_error_message(const KeyStoreError& error, std::string& sink);

// ---- RunLockError ------------------------------------------------------------------------
struct RunLockError {
    struct AlreadyRunning { std::string node_id; };
    struct Open {
        std::filesystem::path path;
        std::string message;
    };

    std::variant<AlreadyRunning, Open> value;

    std::size_t position() const noexcept { return value.index(); }
};
void run_lock_error_message(const RunLockError& error, std::string& sink);

// ---- ProfileError (machine profile and desktop settings files) ---------------------------
struct ProfileError {
    struct NoConfigDir {};
    using Io = FileFailure;
    struct Damaged {
        std::filesystem::path path;
        std::string message;  // the JSON reader's message
    };

    std::variant<NoConfigDir, Io, Damaged> value;

    std::size_t position() const noexcept { return value.index(); }
};
void profile_error_message(const ProfileError& error, std::string& sink);

// ---- BandwidthError ----------------------------------------------------------------------
struct BandwidthError {
    struct CapOutOfRange { std::string value; };
    using Io = FileFailure;
    struct Damaged {
        std::filesystem::path path;
        std::string message;
    };

    std::variant<CapOutOfRange, Io, Damaged> value;

    std::size_t position() const noexcept { return value.index(); }
};
void bandwidth_error_message(const BandwidthError& error, std::string& sink);

// The bounds of a bandwidth cap in Mbps; the cap check and the message share them.
inline constexpr std::uint32_t min_cap_mbps = 1;
inline constexpr std::uint32_t max_cap_mbps = 10000;

// The `Io` failure of the settings files (desktop settings, bandwidth caps,
// benchmark result, machine profile): the path and the I/O description.
FileFailure settings_file_io_error(std::filesystem::path path, const std::error_code& error);
ProfileError profile_file_io_error(std::filesystem::path path, const std::error_code& error);

// The rendered message of any kind, as a new text.
template <class E>
std::string message(const E& error) {
    std::string out;
    if constexpr (std::is_same_v<E, GatewayError>) gateway_error_message(error, out);
    else if constexpr (std::is_same_v<E, ResponseReadError>) response_read_error_message(error, out);
    else if constexpr (std::is_same_v<E, LinkError>) link_error_message(error, out);
    else if constexpr (std::is_same_v<E, SnapshotError>) snapshot_error_message(error, out);
    else if constexpr (std::is_same_v<E, TaskError>) task_error_message(error, out);
    else if constexpr (std::is_same_v<E, UpdateError>) update_error_message(error, out);
    else if constexpr (std::is_same_v<E, InstallError>) install_error_message(error, out);
    else if constexpr (std::is_same_v<E, KeyStoreError>) key_store_error_message(error, out);
    else if constexpr (std::is_same_v<E, RunLockError>) run_lock_error_message(error, out);
    else if constexpr (std::is_same_v<E, ProfileError>) profile_error_message(error, out);
    else if constexpr (std::is_same_v<E, BandwidthError>) bandwidth_error_message(error, out);
    else static_assert(sizeof(E) == 0, "not an error kind of the core");
    return out;
}

}  // namespace tolvek
