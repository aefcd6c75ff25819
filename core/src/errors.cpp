/*
 * Turns the core's error values into one-line English text. Each kind has a function that appends
 * its sentence to the caller's string through std::visit, so the wording depends on which
 * alternative the variant holds. Nothing is cleared first, which lets a wrapping kind write a
 * prefix and then have the inner kind continue in the same string. The message() template picks
 * the function from the static type and starts it on an empty string; the *_error_text functions
 * are plain wrappers over that. TaskError and InstallError also compute a position that flattens
 * their nested error into one number range.
 */
#include "errors.hpp"

#include "overloaded.hpp"
#include "utf8_text.hpp"

namespace tolvek {

namespace {

// Formats through std::to_string because appending an integer to a std::string directly would
// convert it to one char. A 16-bit HTTP status widens to 64 bits without loss: 404 adds the three
// characters "404".
void append_number(std::string& sink, std::uint64_t n) { sink += std::to_string(n); }

}  // namespace

std::string io_error_text(const std::error_code& error) { return error.message(); }

// The error code is rendered to text here, so the failure keeps only the description and not the
// numeric code. The path is taken by value and moved in, which lets a caller give up its own copy.
FileFailure settings_file_io_error(std::filesystem::path path, const std::error_code& error) {
    return FileFailure{std::move(path), io_error_text(error)};
}

ProfileError profile_file_io_error(std::filesystem::path path, const std::error_code& error) {
    // FileFailure is the same type as ProfileError::Io, so the variant picks that alternative by
    // type and position() gives 1.
    return ProfileError{settings_file_io_error(std::move(path), error)};
}

// The visitor needs a lambda that accepts every alternative, so a new alternative without one
// stops the build. The same holds for the other message functions here. An Http error's code and
// retry_after do not appear in the text; callers that need them must read the value itself.
void gateway_error_message(const GatewayError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const GatewayError::Unreachable& e) { sink += "cannot reach the gateway: " + e.detail; },
                   [&](const GatewayError::Http& e) {
                       // Status 503 with title "Busy" reads "gateway refused the request (HTTP
                       // 503): Busy". With an empty title the text stops after the colon and
                       // space.
                       sink += "gateway refused the request (HTTP ";
                       append_number(sink, e.status);
                       sink += "): " + e.title;
                   },
                   [&](const GatewayError::Unreadable& e) { sink += "unreadable gateway response: " + e.detail; },
                   [&](const GatewayError::UpdateRequired& e) {
                       sink += "update Tolvek Node to continue";
                       // The suffix depends on a known minimum: "1.4.0" adds " (minimum 1.4.0)",
                       // an empty one leaves the sentence without brackets.
                       if (!e.minimum.empty()) sink += " (minimum " + e.minimum + ")";
                   },
               },
               error.value);
}

void response_read_error_message(const ResponseReadError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const ResponseReadError::Io& e) { sink += "could not read the response: " + e.detail; },
                   [&](const ResponseReadError::TooLarge& e) {
                       // The number is the limit that was exceeded, not the size of the response:
                       // a limit of 1024 gives "response larger than 1024 bytes".
                       sink += "response larger than ";
                       append_number(sink, e.limit);
                       sink += " bytes";
                   },
                   [&](const ResponseReadError::Json& e) { sink += "unreadable JSON: " + e.detail; },
               },
               error.value);
}

std::string response_read_error_text(const ResponseReadError& error) { return message(error); }

void link_error_message(const LinkError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const LinkError::BadCode&) { sink += "the code must be 6 digits"; },
                   [&](const LinkError::Unreachable& e) { sink += "cannot reach the gateway: " + e.detail; },
                   [&](const LinkError::Http& e) {
                       sink += "gateway refused the request (HTTP ";
                       append_number(sink, e.status);
                       sink += "): " + e.title;
                   },
                   [&](const LinkError::Unreadable& e) { sink += "unreadable gateway response: " + e.detail; },
                   [&](const LinkError::ContainerNoMachineId&) {
                       // The adjacent literals join into a single line without separators, so the
                       // space after "-v" must stay at the end of its piece; otherwise the option
                       // and its argument would run together.
                       sink += "this container has no machine ID from its host \u00b7 run it with: docker run -v "
                               "/etc/machine-id:/etc/machine-id:ro \u2026 (Compose: volumes: "
                               "[\"/etc/machine-id:/etc/machine-id:ro\"])";
                   },
                   [&](const LinkError::NoMachineId&) {
                       // The literals join here too, and the backquotes mark where each command
                       // starts and ends within the sentence.
                       sink += "this Linux machine has no machine ID \u00b7 create one once as root: "
                               "`systemd-machine-id-setup`, or `dbus-uuidgen > /etc/machine-id` (Alpine: `apk add "
                               "dbus && dbus-uuidgen > /etc/machine-id`), then link again";
                   },
               },
               error.value);
}

// The alternatives without data have fixed sentences, those with a detail put it after a prefix,
// and Other is appended exactly as it was given.
void snapshot_error_message(const SnapshotError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const SnapshotError::Json& e) { sink += "unreadable JSON: " + e.detail; },
                   [&](const SnapshotError::Malformed& e) { sink += "malformed snapshot: " + e.detail; },
                   [&](const SnapshotError::KeyNotPinned&) { sink += "snapshot signed by a key that is not pinned"; },
                   [&](const SnapshotError::BadSignature&) { sink += "invalid snapshot signature"; },
                   [&](const SnapshotError::CandleHashMismatch&) { sink += "candle_hash does not match the candles"; },
                   [&](const SnapshotError::CountOrRangeMismatch&) {
                       sink += "candle count or time range does not match the signed payload";
                   },
                   [&](const SnapshotError::SnapshotIdMismatch&) { sink += "snapshot_id does not match the content"; },
                   [&](const SnapshotError::NotRequested& e) {
                       sink += "not the snapshot the task asked for: " + e.detail;
                   },
                   [&](const SnapshotError::Other& e) { sink += e.text; },
                   [&](const SnapshotError::TooLarge& e) {
                       sink += "snapshot larger than ";
                       append_number(sink, e.limit);
                       sink += " bytes";
                   },
                   [&](const SnapshotError::Download& e) { sink += "cannot download the snapshot: " + e.detail; },
               },
               error.value);
}

std::size_t TaskError::position() const noexcept {
    // std::get_if gives null when another alternative is held instead of throwing, which suits a
    // noexcept function.
    if (const auto* s = std::get_if<SnapshotError>(&value)) return s->position();
    // 11 is the number of SnapshotError alternatives, which use 0 to 10. A nested TooLarge stays
    // 9, Invalid (index 1 here) becomes 11 and Failed becomes 12. Adding a snapshot alternative
    // would make its position collide with Invalid unless both constants move up, along with the
    // codes mapped from them.
    return value.index() == 1 ? 11 : 12;
}

void task_error_message(const TaskError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const SnapshotError& e) {
                       // The prefix has to be written before the inner call, since both append to
                       // the same string. A bad signature reads "snapshot: invalid snapshot
                       // signature".
                       sink += "snapshot: ";
                       snapshot_error_message(e, sink);
                   },
                   [&](const TaskError::Invalid& e) { sink += "invalid task: " + e.detail; },
                   [&](const TaskError::Failed& e) { sink += "task failed: " + e.detail; },
               },
               error.value);
}

std::string task_error_text(const TaskError& error) { return message(error); }

// Several texts end by saying that nothing was installed or downloaded, so the user learns the
// outcome as well as the cause.
void update_error_message(const UpdateError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const UpdateError::PinnedKeyInvalid&) { sink += "the pinned release key is invalid"; },
                   [&](const UpdateError::SignatureUnreadable&) { sink += "unreadable signature file"; },
                   [&](const UpdateError::SignatureMismatch&) {
                       sink += "signature does not match the Tolvek release key \u00b7 not installed";
                   },
                   [&](const UpdateError::ChecksumMismatch&) {
                       sink += "downloaded file does not match the release checksum \u00b7 not installed";
                   },
                   [&](const UpdateError::Unreachable& e) { sink += "cannot reach the server: " + e.detail; },
                   [&](const UpdateError::Http& e) {
                       // This Http alternative carries no title, so the sentence closes right
                       // after the status, as in "(HTTP 404)".
                       sink += "gateway refused the request (HTTP ";
                       append_number(sink, e.status);
                       sink += ")";
                   },
                   [&](const UpdateError::Unreadable& e) { sink += "unreadable response: " + e.detail; },
                   [&](const UpdateError::WriteFailed& e) { sink += "cannot write file: " + e.detail; },
                   [&](const UpdateError::TooLarge& e) {
                       sink += "download larger than ";
                       append_number(sink, e.size);
                       sink += " bytes \u00b7 not installed";
                   },
                   [&](const UpdateError::NotNewer& e) {
                       // With version "1.2.0" offered while "1.3.0" runs, this reads "version
                       // 1.2.0 is not newer than the running version 1.3.0", followed by the
                       // outcome.
                       sink += "version " + e.version + " is not newer than the running version " + e.running +
                               " \u00b7 not downloaded";
                   },
                   [&](const UpdateError::NotBound& e) {
                       sink += "signature is not bound to this file and version (" + e.detail +
                               ") \u00b7 not installed";
                   },
                   [&](const UpdateError::Other& e) { sink += e.text; },
                   [&](const UpdateError::NoDiskSpace&) {
                       sink += "not enough disk space for the update \u00b7 free some space, the download resumes "
                               "later";
                   },
               },
               error.value);
}

std::size_t InstallError::position() const noexcept {
    if (const auto* u = std::get_if<UpdateError>(&value)) return u->position();
    // UpdateError has 13 alternatives at 0 to 12, so Message (index 1) becomes 13 and Install 14.
    // As in TaskError::position, a new update alternative means raising both constants.
    return value.index() == 1 ? 13 : 14;
}

// Unlike the snapshot case in a task error, a nested update error gets no prefix: it reads the
// same whether it arrives bare or wrapped.
void install_error_message(const InstallError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const UpdateError& e) { update_error_message(e, sink); },
                   [&](const InstallError::Message& e) { sink += e.text; },
                   [&](const InstallError::Install& e) { sink += "cannot install the update: " + e.detail; },
               },
               error.value);
}

std::string install_error_text(const InstallError& error) { return message(error); }

void key_store_error_message(const KeyStoreError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const KeyStoreError::Os& e) { sink += "OS key store: " + e.detail; },
                   [&](const KeyStoreError::Damaged&) { sink += "the stored node key is damaged"; },
                   [&](const KeyStoreError::File& e) {
                       // Paths go through path_text because a filesystem path is made of wide
                       // characters on Windows and could not be joined to a std::string there.
                       sink += "node key store " + path_text(e.path) + ": " + e.message;
                   },
                   [&](const KeyStoreError::Unavailable& e) { sink += "node key store unavailable: " + e.detail; },
               },
               error.value);
}

// AlreadyRunning names the node and says what to stop, while Open reports the lock's path and the
// reason it could not be opened.
void run_lock_error_message(const RunLockError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const RunLockError::AlreadyRunning& e) {
                       sink += "Tolvek Node is already running for " + e.node_id +
                               " on this computer (the desktop app or another `tolvek run`) \u00b7 stop it first";
                   },
                   [&](const RunLockError::Open& e) {
                       sink += "cannot open the run lock " + path_text(e.path) + ": " + e.message;
                   },
               },
               error.value);
}

// Io and Damaged both name the file. Only the words "is damaged" tell a file that could not be
// accessed from one whose content was rejected.
void profile_error_message(const ProfileError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const ProfileError::NoConfigDir&) {
                       sink += "no config directory (HOME or APPDATA is not set)";
                   },
                   [&](const ProfileError::Io& e) { sink += "machine profile " + path_text(e.path) + ": " + e.message; },
                   [&](const ProfileError::Damaged& e) {
                       sink += "machine profile " + path_text(e.path) + " is damaged: " + e.message;
                   },
               },
               error.value);
}

void bandwidth_error_message(const BandwidthError& error, std::string& sink) {
    std::visit(overloaded{
                   [&](const BandwidthError::CapOutOfRange& e) {
                       // The bounds come from the shared constants, so changing them changes this
                       // text too. The rejected value is already a string and is shown unchanged:
                       // "0" gives "bandwidth cap must be 1–10000 Mbps or none, got 0".
                       sink += "bandwidth cap must be " + std::to_string(min_cap_mbps) + "\u2013" +
                               std::to_string(max_cap_mbps) + " Mbps or none, got " + e.value;
                   },
                   [&](const BandwidthError::Io& e) {
                       sink += "bandwidth settings " + path_text(e.path) + ": " + e.message;
                   },
                   [&](const BandwidthError::Damaged& e) {
                       sink += "bandwidth settings " + path_text(e.path) + " are damaged: " + e.message;
                   },
               },
               error.value);
}

}  // namespace tolvek
