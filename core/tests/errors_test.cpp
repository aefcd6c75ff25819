// The error kinds' messages and positions.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "json.hpp"

namespace tolvek {
namespace {

// Builds error values by hand and compares the text from message() and the number from position()
// with fixed expectations, so a change of wording or numbering shows up here. The tables call
// message() while they are initialised, and the loops after them compare finished strings.
// TaskError and InstallError can hold another error and pass on its text and position; a snapshot
// error inside a task error also gets the prefix "snapshot: ". Settings file errors work the other
// way round: one I/O value goes into ProfileError or BandwidthError, and the outer type supplies
// the opening words.
TEST(ErrorMessages, EveryKindRendersItsText) {
    using G = GatewayError;
    using S = SnapshotError;
    using U = UpdateError;
    // Both members own their text, so nothing in the table refers to the temporary error its row
    // was built from.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {message(G{G::Unreachable{"timed out"}}), "cannot reach the gateway: timed out"},
        {message(G{G::Http{120, "E-X", "Busy", 503}}), "gateway refused the request (HTTP 503): Busy"},
        {message(G{G::Http{std::nullopt, "", "", 401}}), "gateway refused the request (HTTP 401): "},
        {message(G{G::Unreadable{"x"}}), "unreadable gateway response: x"},
        {message(G{G::UpdateRequired{""}}), "update Tolvek Node to continue"},
        {message(G{G::UpdateRequired{"2.2.0"}}), "update Tolvek Node to continue (minimum 2.2.0)"},
        {message(ResponseReadError{ResponseReadError::TooLarge{1048576}}), "response larger than 1048576 bytes"},
        {message(ResponseReadError{ResponseReadError::Io{"reset"}}), "could not read the response: reset"},
        {message(ResponseReadError{ResponseReadError::Json{"expected value at line 1 column 1"}}),
         "unreadable JSON: expected value at line 1 column 1"},
        {message(LinkError{LinkError::BadCode{}}), "the code must be 6 digits"},
        {message(LinkError{LinkError::Http{"E", "Nope", 404}}), "gateway refused the request (HTTP 404): Nope"},
        {message(LinkError{LinkError::ContainerNoMachineId{}}),
         "this container has no machine ID from its host \u00b7 run it with: docker run -v "
         "/etc/machine-id:/etc/machine-id:ro \u2026 (Compose: volumes: [\"/etc/machine-id:/etc/machine-id:ro\"])"},
        {message(LinkError{LinkError::NoMachineId{}}),
         "this Linux machine has no machine ID \u00b7 create one once as root: `systemd-machine-id-setup`, or "
         "`dbus-uuidgen > /etc/machine-id` (Alpine: `apk add dbus && dbus-uuidgen > /etc/machine-id`), then link "
         "again"},
        {message(S{S::KeyNotPinned{}}), "snapshot signed by a key that is not pinned"},
        {message(S{S::CountOrRangeMismatch{}}), "candle count or time range does not match the signed payload"},
        {message(S{S::Other{"as is"}}), "as is"},
        {message(S{S::Download{"HTTP 404"}}), "cannot download the snapshot: HTTP 404"},
        {message(TaskError{S{S::TooLarge{1048576}}}), "snapshot: snapshot larger than 1048576 bytes"},
        {message(TaskError{TaskError::Invalid{"bad"}}), "invalid task: bad"},
        {message(TaskError{TaskError::Failed{"boom"}}), "task failed: boom"},
        {message(U{U::SignatureMismatch{}}), "signature does not match the Tolvek release key \u00b7 not installed"},
        {message(U{U::Http{"E-X", 403}}), "gateway refused the request (HTTP 403)"},
        {message(U{U::TooLarge{10}}), "download larger than 10 bytes \u00b7 not installed"},
        {message(U{U::NotNewer{"2.0.0", "2.1.0"}}),
         "version 2.0.0 is not newer than the running version 2.1.0 \u00b7 not downloaded"},
        {message(U{U::NotBound{"file"}}), "signature is not bound to this file and version (file) \u00b7 not installed"},
        {message(InstallError{U{U::NoDiskSpace{}}}),
         "not enough disk space for the update \u00b7 free some space, the download resumes later"},
        {message(InstallError{InstallError::Message{"plain"}}), "plain"},
        {message(InstallError{InstallError::Install{"dpkg failed"}}), "cannot install the update: dpkg failed"},
        {message(KeyStoreError{KeyStoreError::Os{"no bus"}}), "OS key store: no bus"},
        {message(KeyStoreError{KeyStoreError::Damaged{}}), "the stored node key is damaged"},
        {message(KeyStoreError{KeyStoreError::File{"/k/node-node.key", "denied"}}),
         "node key store /k/node-node.key: denied"},
        {message(KeyStoreError{KeyStoreError::Unavailable{"locked"}}), "node key store unavailable: locked"},
        {message(RunLockError{RunLockError::AlreadyRunning{"n-1"}}),
         "Tolvek Node is already running for n-1 on this computer (the desktop app or another `tolvek run`) "
         "\u00b7 stop it first"},
        {message(RunLockError{RunLockError::Open{"/c/run-n.lock", "denied"}}), "cannot open the run lock /c/run-n.lock: denied"},
        {message(ProfileError{ProfileError::NoConfigDir{}}), "no config directory (HOME or APPDATA is not set)"},
        {message(ProfileError{ProfileError::Damaged{"/c/profile-node.json", "EOF while parsing a value at line 1 column 0"}}),
         "machine profile /c/profile-node.json is damaged: EOF while parsing a value at line 1 column 0"},
        {message(BandwidthError{BandwidthError::CapOutOfRange{"0"}}),
         "bandwidth cap must be 1\u201310000 Mbps or none, got 0"},
        {message(BandwidthError{BandwidthError::Damaged{"/c/bandwidth.json", "x"}}),
         "bandwidth settings /c/bandwidth.json are damaged: x"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports all the texts that differ. The failure
    // prints both strings, which is enough to find the row.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // The bare sentence is 6+1+6+1+4+1+2+1+8 = 30 characters, so neither a trailing space nor an
    // empty bracket may follow it when there is no minimum version to name.
    EXPECT_EQ(message(G{G::UpdateRequired{""}}).size(), 30u);
}

TEST(ErrorMessages, SettingsFilesShareTheIoShape) {
    // The same io value is used for both settings types below. It carries the path and the cause
    // but not which file it is about, so those words have to come from the type that wraps it.
    auto io = settings_file_io_error("/c/desktop.json", std::make_error_code(std::errc::permission_denied));
    // "Permission denied" is the system's own wording for the error code, so this expectation
    // depends on the platform's error texts.
    EXPECT_EQ(message(ProfileError{io}), "machine profile /c/desktop.json: Permission denied");
    EXPECT_EQ(message(BandwidthError{io}), "bandwidth settings /c/desktop.json: Permission denied");
    // Position 1 is the I/O kind, checked here with a full disk instead of a denied permission.
    // The cause changes the text and leaves the kind alone.
    EXPECT_EQ(profile_file_io_error("/p", std::make_error_code(std::errc::no_space_on_device)).position(), 1u);
}

// A path is shown with its invalid bytes replaced, so every error text is
// UTF-8 and can be written as JSON.
TEST(ErrorMessages, PathsWithInvalidBytesAreShownReplaced) {
    // The bytes 0xFF and 0xFE cannot occur in UTF-8 at all. 0xC3 opens a two-byte character, but
    // the slash after it is no continuation byte, so the sequence is cut short. The letter h ends
    // the hex escape before it and is an ordinary character of the name.
    const std::filesystem::path bad = "/c/\xff\xfeh\xc3/run.lock";
    // Three bad bytes give three U+FFFD: two before the h and one after it. The slash that follows
    // 0xC3 must survive, as a decoder that swallowed it together with the broken character would
    // join two path components.
    const std::string shown = "/c/\ufffd\ufffdh\ufffd/run.lock";
    // The rows cover the kinds that carry a path, since each of them has to do the replacement
    // when its text is made.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {message(RunLockError{RunLockError::Open{bad, "denied"}}), "cannot open the run lock " + shown + ": denied"},
        {message(ProfileError{ProfileError::Io{bad, "denied"}}), "machine profile " + shown + ": denied"},
        {message(ProfileError{ProfileError::Damaged{bad, "x"}}), "machine profile " + shown + " is damaged: x"},
        {message(BandwidthError{BandwidthError::Io{bad, "denied"}}), "bandwidth settings " + shown + ": denied"},
        {message(BandwidthError{BandwidthError::Damaged{bad, "x"}}), "bandwidth settings " + shown + " are damaged: x"},
        {message(KeyStoreError{KeyStoreError::File{bad, "x"}}), "node key store " + shown + ": x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
        // Passes the finished text through the JSON writer, where invalid UTF-8 would matter. The
        // text is printed on failure because has_value() alone would not tell which row it was.
        EXPECT_TRUE(json::to_compact_checked(c.got).has_value()) << c.got;
    }
}

// An outer error numbers the kinds of the error it can hold first and its own kinds after them.
// Adding a kind to SnapshotError or UpdateError therefore moves the outer numbers too, and the
// values here must move with it.
TEST(ErrorPositions, NestedKindsKeepTheirInnerPosition) {
    EXPECT_EQ(TaskError{SnapshotError{SnapshotError::Json{""}}}.position(), 0u);
    // Download is position 10 within the snapshot kinds and stays 10 inside a TaskError, so the
    // task's own kinds continue with 11 and 12.
    EXPECT_EQ(TaskError{SnapshotError{SnapshotError::Download{""}}}.position(), 10u);
    EXPECT_EQ(TaskError{TaskError::Invalid{""}}.position(), 11u);
    EXPECT_EQ(TaskError{TaskError::Failed{""}}.position(), 12u);
    // NoDiskSpace keeps its 12 from UpdateError, which puts InstallError's own Message at 13 and
    // Install at 14.
    EXPECT_EQ(InstallError{UpdateError{UpdateError::NoDiskSpace{}}}.position(), 12u);
    // Position 0 is also what a snapshot JSON error has inside a TaskError above. A position
    // identifies a kind only together with the outer error type.
    EXPECT_EQ(InstallError{UpdateError{UpdateError::PinnedKeyInvalid{}}}.position(), 0u);
    EXPECT_EQ(InstallError{InstallError::Message{""}}.position(), 13u);
    EXPECT_EQ(InstallError{InstallError::Install{""}}.position(), 14u);
    // GatewayError and BandwidthError are checked without a wrapper, so these numbers are plain
    // positions in their own lists of kinds.
    EXPECT_EQ(GatewayError{GatewayError::UpdateRequired{}}.position(), 3u);
    EXPECT_EQ(BandwidthError{BandwidthError::Damaged{}}.position(), 2u);
}

}  // namespace
}  // namespace tolvek
