// Release signatures, the resumable verified download and installing a
// prepared update, against the loopback release server with keys and
// signatures made by Debian's minisign.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.hpp"
#include "release_download.hpp"
#include "release_signature.hpp"
#include "support/minisign_key.hpp"
#include "support/release_server.hpp"
#include "support/scratch.hpp"
#include "unique_fd.hpp"
#include "update_errors.hpp"
#include "updater.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// The name binding() signs for by default and the name under which Download serves and stores the
// installer, so the signed comment, the URL path and the file on disk agree unless a case changes
// one of them.
constexpr const char* deb_name = "tolvek-node_2.2.0_amd64.deb";
// 1048576 bytes; ResumesAfterAReset expects this number written out in a Range header.
constexpr std::uint64_t MiB = 1 << 20;

std::string text_of(const UpdateError& e) { return message(e); }

// Download and Swapper have a member run() of their own, which hides this one inside them. The
// tests and build_package() call this one for external tools and read the exit status, or the
// error output to explain a skip.
ChildResult run(const std::string& program, const std::vector<std::string>& args) {
    return test::run_captured(program, args);
}

using test::MinisignKey;
using test::pseudo_random_bytes;
using test::sha256sum;

// Builds the trusted comment that a genuine 2.2.0 package carries. A case that needs a wrong
// binding passes a different part, such as the platform "linux-x64", and signs that with the right
// key.
std::string binding(const std::string& file = deb_name, const std::string& version = "2.2.0",
                    const std::string& platform = "linux-x64-deb") {
    return test::release_binding(file, version, platform);
}

// Gives 0 for a file that is missing as well as for an empty one. A test that has to tell the two
// apart must also ask fs::exists, as the wrong_content_range case does.
std::uint64_t size_on_disk(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// ---- binding ---------------------------------------------------------------------------

TEST(ReleaseSignature, BindingTable) {
    struct Case {
        std::string comment;
        std::string error;  // empty: bound
    };
    // The split is on tabs, and a field must match exactly, so a capital letter or a space after
    // the colon makes it a different field. A field given twice is refused even if both copies are
    // right. Unknown fields and bare words such as `hashed` are skipped, and the order of fields
    // does not matter. The first field found wrong, in the order file, version, platform, gives
    // the reason in the text.
    const Case cases[] = {
        {"file:a.deb\tversion:2.2.0\tplatform:linux-x64", ""},
        {"timestamp:1\tfile:a.deb\thashed\tversion:2.2.0\tplatform:linux-x64\tnote:x:y", ""},
        {"file:a.deb\tfile:a.deb\tversion:2.2.0\tplatform:linux-x64", "file is not a.deb"},
        {"file: a.deb\tversion:2.2.0\tplatform:linux-x64", "file is not a.deb"},
        {"File:a.deb\tversion:2.2.0\tplatform:linux-x64", "file is not a.deb"},
        {"version:2.2.0\tplatform:linux-x64", "file is not a.deb"},
        {"file:a.deb\tversion:2.2.1\tplatform:linux-x64", "version is not 2.2.0"},
        {"file:a.deb\tversion:2.2.0\tversion:2.2.0\tplatform:linux-x64", "version is not 2.2.0"},
        {"file:a.deb\tversion:2.2.0", "platform is not linux-x64"},
        {"file:a.deb\tversion:2.2.0\tplatform:linux-x64-deb", "platform is not linux-x64"},
        {"file:a.deb version:2.2.0 platform:linux-x64", "file is not a.deb"},  // spaces do not split
        {"platform:linux-x64\tversion:2.2.0\tfile:a.deb", ""},
    };
    for (const auto& c : cases) {
        // The expected file, version and platform stay fixed for the whole table, so only the
        // comment decides the outcome.
        auto r = check_signature_platform(c.comment, "a.deb", "2.2.0", "linux-x64");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.comment;
        } else {
            // An ASSERT, because reading error() from a result that holds a value is undefined.
            ASSERT_FALSE(r) << c.comment;
            EXPECT_TRUE(std::holds_alternative<UpdateError::NotBound>(r.error().value));
            EXPECT_EQ(text_of(r.error()), "signature is not bound to this file and version (" + c.error + ") \u00b7 not installed");
        }
    }
    // The binding alone does not look at the platform.
    EXPECT_TRUE(check_signature_binding("file:a.deb\tversion:2.2.0", "a.deb", "2.2.0"));
}

// ---- signature files ------------------------------------------------------------------------

struct SignedFile {
    // Must stay the first member: the keys and both paths are initialised from it in declaration
    // order, and it is destroyed after them.
    ScratchDir dir;
    MinisignKey key{dir.path(), "release"};
    MinisignKey other{dir.path(), "other"};
    fs::path file = dir / deb_name;
    fs::path signature = dir / (std::string(deb_name) + ".minisig");
    // The generator takes a fixed seed, 7, so the content is the same on each run. The signature
    // goes beside the file under the same name plus ".minisig", which is where verify_installer()
    // finds it.
    SignedFile() {
        write_file(file, pseudo_random_bytes(200000, 7));
        key.sign(file, signature, binding());
    }
};

TEST(ReleaseSignature, VerifiesMinisignSignatures) {
    SignedFile f;
    // On success this returns the trusted comment and says nothing about whether it fits the file.
    // verify_installer() below goes further and also requires file name, version and platform to
    // match that comment.
    auto comment = verify_signature_file(f.key.base64, f.file, read_file(f.signature));
    ASSERT_TRUE(comment) << text_of(comment.error());
    EXPECT_EQ(*comment, binding());
    EXPECT_TRUE(verify_installer(f.file, "2.2.0", "linux-x64-deb", f.key.base64));

    struct Case {
        std::string name;
        std::string key;
        std::string signature;
        std::string code;
    };
    std::string good = read_file(f.signature);
    fs::path legacy = f.dir / "legacy.minisig";
    // The last argument asks for the older signature kind. File, key and comment are the same as
    // for the good signature, so the kind alone causes the refusal.
    f.key.sign(f.file, legacy, binding(), true);
    fs::path foreign = f.dir / "foreign.minisig";
    f.other.sign(f.file, foreign, binding());
    // The trusted comment changed after signing: the global signature fails.
    std::string edited = good;
    // "version:2.2.0" is 13 characters long and so is its replacement. The comment stays well
    // formed and the edit can only show up in the cryptographic check.
    edited.replace(edited.find("version:2.2.0"), 13, "version:2.2.9");
    // Decoding failures.
    std::string no_prefix = good;
    // The search starts at a line feed because the first line, "untrusted comment: ", contains the
    // same words. The + 1 steps over that line feed, and 17 is the length of "trusted comment: ".
    // The new text is as long as the old one and differs only in its hyphen.
    no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "trusted-comment: ");
    // The codes separate three causes: TN-4001 for an unusable pinned key, TN-4002 for a signature
    // file that cannot be parsed and TN-4003 for one that parses but does not match. For "three
    // lines", rfind starts before the final line feed and so finds the one that ends line three;
    // everything up to it is kept and the fourth line is lost.
    std::vector<Case> cases = {
        {"legacy kind", f.key.base64, read_file(legacy), "TN-4003"},
        {"another key", f.key.base64, read_file(foreign), "TN-4003"},
        {"comment edited", f.key.base64, edited, "TN-4003"},
        {"pinned key broken", f.key.base64.substr(0, 40), good, "TN-4001"},
        {"pinned key of another length", f.key.base64 + "AAAA", good, "TN-4001"},
        {"not a signature", f.key.base64, "hello\n", "TN-4002"},
        {"three lines", f.key.base64, good.substr(0, good.rfind('\n', good.size() - 2) + 1), "TN-4002"},
        {"no trusted comment prefix", f.key.base64, no_prefix, "TN-4002"},
    };
    for (const auto& c : cases) {
        // The signed file is not touched until after this loop, so each failure comes from the key
        // or the signature text of its case.
        auto r = verify_signature_file(c.key, f.file, c.signature);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(update_error_code(r.error()), c.code) << c.name << ": " << text_of(r.error());
    }
    // Carriage returns before the line feeds are dropped.
    std::string crlf;
    // Turns each "\n" into "\r\n" and leaves the other characters alone, as an editor or a
    // transfer in text mode might.
    for (char ch : good) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    EXPECT_TRUE(verify_signature_file(f.key.base64, f.file, crlf));

    // One changed byte of the file.
    std::string bytes = read_file(f.file);
    // Flips one bit in the middle of the 200000 bytes. The length, the name and the signature file
    // stay the same, so nothing but the content can give the change away.
    bytes[100000] ^= 1;
    write_file(f.file, bytes);
    auto flipped = verify_installer(f.file, "2.2.0", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(update_error_code(flipped.error()), "TN-4003");
}

TEST(ReleaseSignature, InstallerFiles) {
    SignedFile f;
    // Bound to file, version and the other channel.
    auto platform = verify_installer(f.file, "2.2.0", "linux-x64", f.key.base64);
    ASSERT_FALSE(platform);
    // The signature itself is good here. The refusal names the platform that was asked for, not
    // the one that was signed.
    EXPECT_EQ(text_of(platform.error()),
              "signature is not bound to this file and version (platform is not linux-x64) \u00b7 not installed");
    // Only the code is compared here; TN-4007 covers a wrong version, platform or file name alike.
    auto version = verify_installer(f.file, "2.2.1", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(version);
    EXPECT_EQ(update_error_code(version.error()), "TN-4007");
    // The same bytes under another name are not bound.
    fs::copy_file(f.file, f.dir / "renamed.deb");
    // The signature is copied along under the matching name. Without it the call would fail with
    // TN-4008 for a missing file before the binding is looked at.
    fs::copy_file(f.signature, f.dir / "renamed.deb.minisig");
    auto renamed = verify_installer(f.dir / "renamed.deb", "2.2.0", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(text_of(renamed.error()),
              "signature is not bound to this file and version (file is not renamed.deb) \u00b7 not installed");

    // From here on the signature file is damaged step by step. A missing one is reported as a file
    // error, TN-4008, and not as a bad signature.
    fs::remove(f.signature);
    auto missing = verify_installer(f.file, "2.2.0", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(missing);
    EXPECT_EQ(text_of(missing.error()), "cannot write file: No such file or directory");
    EXPECT_EQ(update_error_code(missing.error()), "TN-4008");

    // The byte 0xff cannot occur in UTF-8, so the file is refused as text before its lines are
    // parsed.
    write_file(f.signature, "untrusted comment: \xff\n");
    auto not_text = verify_installer(f.file, "2.2.0", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(text_of(not_text.error()), "cannot write file: stream did not contain valid UTF-8");

    // The path "/" has an empty filename(), so there is no name to compare with the signed one.
    auto nameless = verify_installer("/", "2.2.0", "linux-x64-deb", f.key.base64);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(text_of(nameless.error()), "unreadable response: installer has no file name");
}

// ---- names and partials ----------------------------------------------------------------------------

TEST(ReleaseDownload, FileNamesAndPartialNames) {
    struct Case {
        std::string url;
        std::optional<std::string> name;
    };
    // The query and the fragment go first, so the slash in "token=a/b" does not start a new name.
    // What follows the last slash is then refused if it is empty, starts with a dot or holds a
    // character such as '%'. A URL without a path yields its host, since that is what follows its
    // last slash.
    const Case cases[] = {
        {"https://dl.tolvek.io/dl/app_2.2.0_amd64.deb?token=a/b#frag", "app_2.2.0_amd64.deb"},
        {"https://dl.tolvek.io/dl/", std::nullopt},
        {"https://dl.tolvek.io/dl/.hidden.deb", std::nullopt},
        {"https://dl.tolvek.io/dl/..", std::nullopt},
        {"https://dl.tolvek.io", "dl.tolvek.io"},
        {"https://dl.tolvek.io/a%20b.deb", std::nullopt},
        {"https://dl.tolvek.io/T+x_1-2.AppImage", "T+x_1-2.AppImage"},
    };
    for (const auto& c : cases) EXPECT_EQ(release_file_name(c.url), c.name) << c.url;

    // A partial is hidden by its leading dot and carries the first 16 of the digest's characters;
    // the 20 given here are cut. A release with another digest therefore gets another partial and
    // cannot continue this one.
    EXPECT_EQ(partial_name("a.deb", "0123456789abcdef0123"), ".a.deb.0123456789abcdef.part");
    struct Partial {
        std::string name;
        bool is;
    };
    // Exactly 16 hex digits of either case must stand between the name and ".part": 15, 17 or a
    // 'g' among them do not count. The partial of "a.deb.minisig" is not one of "a.deb", although
    // the names start alike.
    const Partial partials[] = {
        {".a.deb.0123456789abcdef.part", true},  {".a.deb.0123456789ABCDEF.part", true},
        {".a.deb.0123456789abcde.part", false},  {".a.deb.0123456789abcdefa.part", false},
        {"a.deb.0123456789abcdef.part", false},  {".a.deb.0123456789abcdeg.part", false},
        {".a.deb.0123456789abcdef.part.x", false}, {".a.deb.minisig.0123456789abcdef.part", false},
        {".b.deb.0123456789abcdef.part", false},
    };
    for (const auto& p : partials) EXPECT_EQ(is_partial_of(p.name, "a.deb"), p.is) << p.name;
}

TEST(ReleaseDownload, StalePartialsGoByAge) {
    ScratchDir dir;
    auto now = std::chrono::system_clock::now();
    // Makes a one-byte file whose times lie `age` before `now`; a negative age puts them in the
    // future. The same `now` is handed to remove_stale_partials(), so the exact one-hour case does
    // not depend on how fast the test runs.
    auto set_age = [&](const std::string& name, std::chrono::seconds age) {
        write_file(dir / name, "x");
        auto t = now - age;
        // utimensat wants whole seconds and the remaining nanoseconds apart. For example,
        // 1500000000 ns becomes 1 s and 500000000 ns.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        // The two entries are the access time and the modification time; both get the same value.
        timespec times[2] = {{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                             {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    set_age(".a.deb.1111111111111111.part", std::chrono::seconds(3601));          // removed
    set_age(".a.deb.2222222222222222.part", std::chrono::seconds(3600));          // exactly an hour: stays
    set_age(".a.deb.3333333333333333.part", std::chrono::seconds(100000));        // kept by name
    set_age(".a.deb.minisig.4444444444444444.part", std::chrono::seconds(3601));  // the signature's: removed
    set_age(".a.deb.5555555555555555.part", std::chrono::seconds(-50000));        // in the future: stays
    set_age(".b.deb.6666666666666666.part", std::chrono::seconds(100000));        // another file: stays
    set_age("a.deb", std::chrono::seconds(100000));
    // The third argument names the partial that is about to be resumed. It stays however old it
    // is, here 100000 seconds.
    remove_stale_partials(dir.path(), "a.deb", std::string(".a.deb.3333333333333333.part"), now);
    // Only two files go: the partial of "a.deb" and that of its signature, both one second past
    // the hour. The finished "a.deb" is old too, but it is not a partial.
    EXPECT_EQ(test::list_dir(dir.path()),
              ".a.deb.2222222222222222.part .a.deb.3333333333333333.part .a.deb.5555555555555555.part "
              ".b.deb.6666666666666666.part a.deb");
    remove_stale_partials(dir / "missing", "a.deb", std::nullopt, now);  // never fails
}

TEST(ReleaseDownload, OpenPartialAndTempParts) {
    ScratchDir dir;
    write_file(dir / ".p", std::string(100, 'x'));
    // The last argument is the largest size worth resuming. The file holds 100 bytes, so a limit
    // of 100 keeps it as it is.
    auto kept = open_partial(dir.path(), ".p", 100);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size, 100u);
    ::close(kept->fd);
    // With a limit of 99 the same file is too long to be the start of the wanted download. It is
    // opened all the same, but cut to 0 bytes so that the transfer begins again.
    auto emptied = open_partial(dir.path(), ".p", 99);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(emptied->size, 0u);
    EXPECT_EQ(size_on_disk(dir / ".p"), 0u);
    ::close(emptied->fd);
    // The link points at nothing. An open that followed it with permission to create would make
    // the file "elsewhere", which is what the check for its absence would notice.
    fs::create_symlink(dir / "elsewhere", dir / ".link");
    auto link = open_partial(dir.path(), ".link", 100);
    ASSERT_FALSE(link);
    EXPECT_EQ(text_of(link.error()), "cannot write file: " + (dir / ".link").native() + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // Opening a FIFO can wait until another process opens the other end, and none does here. The
    // error has to come back without that.
    ASSERT_EQ(::mkfifo((dir / ".fifo").c_str(), 0600), 0);
    auto fifo = open_partial(dir.path(), ".fifo", 100);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(text_of(fifo.error()), "cannot write file: " + (dir / ".fifo").native() + " is not a regular file");

    // Returns the path together with an open descriptor, which the caller must close. The name has
    // the form of a partial, so one left behind by an interrupted run is later found by
    // remove_stale_partials().
    auto temp = create_temp_part(dir.path(), "a.deb.minisig");
    ASSERT_TRUE(temp);
    ::close(temp->second);
    EXPECT_TRUE(is_partial_of(temp->first.filename().native(), "a.deb.minisig"));
    struct stat st {};
    ASSERT_EQ(::stat(temp->first.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the download against the release server -----------------------------------------------------------

struct Download {
    // The order of members matters: `key` needs `dir`, and `served` needs `server`, when they are
    // initialised.
    test::ReleaseServer server;
    ScratchDir dir;
    MinisignKey key{dir.path(), "release"};
    fs::path served = server.folder() / deb_name;
    fs::path updates = dir / "updates";
    std::string bytes;
    std::string file_path = std::string("/dl/") + deb_name;
    ReleaseInfo release;
    DownloadLimits limits;
    // The key as it was generated. A case may overwrite key.base64, which run() passes on as the
    // pinned key, and reset() puts this value back.
    std::string pinned;
    // What the progress callback reported during the latest run(), as pairs of bytes done and
    // total; each run() starts it afresh.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;

    // The default size leaves room to break off at 1 MiB or change a byte at 3 MiB. Tests that
    // need no such offsets pass a smaller size to move less data.
    explicit Download(std::size_t size = 4 * MiB) {
        bytes = pseudo_random_bytes(size, 42);
        pinned = key.base64;
        reset();
    }
    // Back to a release that downloads well, with nothing in the updates folder.
    void reset() {
        // The file has to be written first, since the signature and the digest below are both
        // computed from it. A test that alters the served file therefore leaves them stale until
        // it renews them itself.
        write_file(served, bytes);
        key.base64 = pinned;
        key.sign(served, served.native() + ".minisig", binding());
        server.route(file_path, {{"file", served.native()}});
        server.route(file_path + ".minisig", {{"file", served.native() + ".minisig"}});
        release.latest = "2.2.0";
        release.minimum = "2.0.0";
        release.channel = "linux-x64-deb";
        // The query and the fragment are there on purpose. The query must reach the server with
        // the installer request, while the file name and the signature URL have to be formed
        // without either.
        release.download_url = server.base_url() + file_path + "?token=abc#part";
        release.sha256 = sha256sum(served);
        release.size_bytes = bytes.size();
        limits = DownloadLimits{};
        // Clears finished installers and partials alike, so the next run() asks for the whole
        // file.
        fs::remove_all(updates);
    }
    // "2.1.0" is the running version that the release has to be newer than. It also appears in the
    // User-Agent header.
    std::expected<fs::path, UpdateError> run(std::string_view channel = "linux-x64-deb") {
        progress.clear();
        return download_release(release, updates, key.base64, "2.1.0", channel, limits,
                                [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                    progress.emplace_back(done, total);
                                });
    }
    // Spells out the partial's name independently of partial_name(). It follows release.sha256, so
    // changing the digest also changes which file this refers to.
    std::string partial() const { return "." + std::string(deb_name) + "." + release.sha256.substr(0, 16) + ".part"; }
    std::uint64_t partial_size() const { return size_on_disk(updates / partial()); }
    // The requests in the order they arrived, since the server was started. The signature has its
    // own path and is not among them.
    std::vector<json> installer_requests() const { return server.requests_for(file_path); }
};

TEST(ReleaseDownload, HappyPath) {
    Download d;
    auto path = d.run();
    ASSERT_TRUE(path) << text_of(path.error());
    EXPECT_EQ(*path, d.updates / deb_name);
    EXPECT_EQ(read_file(*path), d.bytes);
    EXPECT_EQ(read_file(d.updates / (std::string(deb_name) + ".minisig")), read_file(d.served.native() + ".minisig"));
    // A complete listing, so it also proves that neither the installer's partial nor the
    // signature's temporary file was left behind.
    EXPECT_EQ(test::list_dir(d.updates), std::string(deb_name) + " " + deb_name + ".minisig");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((path->native() + ".minisig").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The independent check: Debian's minisign accepts what the node kept.
    EXPECT_TRUE(d.key.verifies(*path, path->native() + ".minisig"));

    // The signature came from the URL without query and fragment; the
    // installer with the whole URL (the fragment never leaves the client).
    auto seen = d.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The signature comes first, so a release whose signature file is already unacceptable costs
    // no installer download.
    EXPECT_EQ(seen[0]["path"], d.file_path + ".minisig");
    EXPECT_EQ(seen[0]["query"], "");
    EXPECT_EQ(seen[1]["path"], d.file_path);
    EXPECT_EQ(seen[1]["query"], "token=abc");
    EXPECT_TRUE(seen[1]["range"].is_null());
    EXPECT_EQ(seen[1]["user_agent"], "tolvek-node/2.1.0");

    ASSERT_FALSE(d.progress.empty());
    // The first report comes with 0 bytes done and the total already known, so a display can start
    // before data arrives.
    EXPECT_EQ(d.progress.front(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{0, 4 * MiB}));
    EXPECT_EQ(d.progress.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{4 * MiB, 4 * MiB}));
    for (std::size_t i = 1; i < d.progress.size(); ++i) EXPECT_GE(d.progress[i].first, d.progress[i - 1].first);

    // A capitalised digest is the same digest.
    for (char& c : d.release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The installer and its signature from the first run are still in the folder, so this also
    // covers a run for a release that is already there.
    ASSERT_TRUE(d.run());

    // Prune keeps the new installer, its signature, partials, folders and links.
    write_file(d.updates / "tolvek-node_2.1.5_amd64.deb", "old");
    // The old signature has to go together with its installer. The entries made after it are the
    // ones that must survive.
    write_file(d.updates / "tolvek-node_2.1.5_amd64.deb.minisig", "old");
    write_file(d.updates / ".x.deb.0123456789abcdef.part", "partial");
    fs::create_directories(d.updates / "folder");
    fs::create_symlink("/etc/hostname", d.updates / "link");
    Updater updater(d.updates, d.key.base64, "linux-x64-deb", "2.1.0", InstallEnv{});
    // The argument is the installer to keep, and its ".minisig" is kept with it. Of the regular
    // files, those of version 2.1.5 are removed; the link stays and is not followed.
    updater.prune_updates_dir(*path);
    EXPECT_EQ(test::list_dir(d.updates),
              ".x.deb.0123456789abcdef.part folder link " + std::string(deb_name) + " " + deb_name + ".minisig");
}

TEST(ReleaseDownload, ResumesAfterAReset) {
    Download d;
    // The array answers successive requests in turn: the first connection is reset after 1 MiB,
    // the second serves the file normally and honours the range.
    d.server.route(d.file_path, json::array({{{"file", d.served.native()}, {"reset_after", MiB}},
                                             {{"file", d.served.native()}}}));
    auto first = d.run();
    ASSERT_FALSE(first);
    EXPECT_EQ(update_error_code(first.error()), "TN-2001") << text_of(first.error());
    // Everything that arrived before the reset is on disk, no more and no less. The next request
    // starts from this size.
    EXPECT_EQ(d.partial_size(), MiB);

    auto second = d.run();
    ASSERT_TRUE(second) << text_of(second.error());
    auto seen = d.installer_requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["range"], "bytes=1048576-");
    // Progress starts at what is already on disk, not at 0, so a display does not jump back when a
    // download is resumed.
    EXPECT_EQ(d.progress.front(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{MiB, 4 * MiB}));
    // The checks cover the joined file, so a gap or an overlap at the 1 MiB seam would show here.
    EXPECT_EQ(read_file(*second), d.bytes);
    EXPECT_TRUE(d.key.verifies(*second, second->native() + ".minisig"));
    EXPECT_EQ(test::list_dir(d.updates), std::string(deb_name) + " " + deb_name + ".minisig");
}

TEST(ReleaseDownload, ServersThatDoNotResumeProperly) {
    struct Case {
        std::string mode;
        bool first_ok;              // the call after the 1 MiB partial succeeds at once
        std::vector<bool> ranged;   // which installer requests of that call carried a range
    };
    const Case cases[] = {
        {"ignore_range", true, {true}},           // 200: written again from byte 0
        {"range_416", true, {true, false}},       // 416: asked again without a range
        {"wrong_content_range", false, {true}},   // emptied, then continued from 0
    };
    Download d;
    for (const auto& c : cases) {
        d.reset();
        fs::create_directories(d.updates);
        // Plants the partial by hand in place of a broken transfer. Its bytes are the true first 1
        // MiB, so a client that wrongly appended a full answer to it would end up with 5 MiB.
        write_file(d.updates / d.partial(), d.bytes.substr(0, MiB));
        d.server.route(d.file_path, {{"file", d.served.native()}, {"mode", c.mode}});
        // The server is shared by the three cases and keeps counting requests. The number so far
        // is cut off below, so only those of this run() are compared.
        std::size_t before = d.installer_requests().size();
        auto result = d.run();
        auto seen = d.installer_requests();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(seen.size(), c.ranged.size()) << c.mode;
        // The first request in each case carries a range because a partial exists. Only an answer
        // of 416 leads to a second request in the same call, and that one has none.
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(!seen[i]["range"].is_null(), c.ranged[i]) << c.mode << i;
        if (c.first_ok) {
            ASSERT_TRUE(result) << c.mode << ": " << text_of(result.error());
            EXPECT_EQ(read_file(*result), d.bytes);
            continue;
        }
        ASSERT_FALSE(result);
        // The range in the answer does not fit what was asked for, so those bytes cannot be placed
        // in the file. The call fails and does not try again by itself.
        EXPECT_EQ(text_of(result.error()), "cannot reach the server: unexpected Content-Range");
        // partial_size() would also be 0 for a missing file, so this shows that the partial was
        // emptied and not deleted.
        EXPECT_TRUE(fs::exists(d.updates / d.partial()));
        EXPECT_EQ(d.partial_size(), 0u);
        auto again = d.run();
        ASSERT_TRUE(again) << text_of(again.error());
        // An empty partial has nothing to continue from, so the installer is requested whole and
        // the download can recover even from this server.
        EXPECT_TRUE(d.installer_requests().back()["range"].is_null());
        EXPECT_EQ(read_file(*again), d.bytes);
    }
}

TEST(ReleaseDownload, TransferFailures) {
    struct Case {
        std::string name;
        json route;
        std::string message_start;
        std::string code;
        bool partial_kept;
    };
    // A round size that is also the limit: 300001 bytes are one too many, and the number appears
    // in the error text.
    Download d(300000);
    std::string served = d.served.native();
    // What happens to the partial depends on the failure. After a lost connection, an error status
    // or an unexpected answer it stays for the next try. Once the content is known to be wrong, by
    // checksum or by exceeding the size, it is deleted, because continuing from it could not
    // produce the right file. In the first case 200000 of 300000 bytes arrive and the connection
    // then ends in order, so the checksum is what notices.
    const Case cases[] = {
        {"body ends cleanly before its length", {{"file", served}, {"stall_after", 200000}, {"stall_s", 0}},
         "downloaded file does not match the release checksum", "TN-4004", false},
        {"no length, body past the size", {{"body", std::string(300001, 'x')}, {"mode", "no_length"}},
         "download larger than 300000 bytes", "TN-4005", false},
        {"length past the size", {{"body", std::string(300001, 'x')}}, "download larger than 300000 bytes", "TN-4005", false},
        {"error status", {{"status", 404}, {"problem", {{"code", "gone"}}}},
         "cannot reach the server: " + d.server.base_url() + d.file_path + "?token=abc#part: status code 404", "TN-2001", true},
        {"206 without a range", {{"file", served}, {"mode", "always_206"}}, "cannot reach the server: unexpected HTTP 206",
         "TN-2001", true},
        {"redirect off loopback", {{"redirect", "http://dl.example.com/x.deb"}}, "cannot reach the server: ", "TN-2001", true},
        {"reset", {{"file", served}, {"reset_after", 1000}}, "cannot reach the server: ", "TN-2001", true},
    };
    for (const auto& c : cases) {
        // A partial kept by the case before would turn this request into a ranged one and change
        // what the case tests.
        fs::remove_all(d.updates);
        d.server.route(d.file_path, c.route);
        auto result = d.run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(text_of(result.error()).starts_with(c.message_start)) << c.name << ": " << text_of(result.error());
        EXPECT_EQ(update_error_code(result.error()), c.code) << c.name;
        EXPECT_EQ(fs::exists(d.updates / d.partial()), c.partial_kept) << c.name;
        // The final name is taken only by a complete file that has passed the checks, so it must
        // not exist after a failure.
        EXPECT_FALSE(fs::exists(d.updates / deb_name)) << c.name;
    }
    // Nothing went anywhere but the loopback server.
    for (const auto& r : d.server.requests()) EXPECT_NE(r["path"], "/x.deb");
}

TEST(ReleaseDownload, TimeLimits) {
    Download d(200000);
    // The server sends 50000 bytes and then stays silent for 30 s. The client's own limit of 1 s
    // has to end the wait long before that.
    d.limits.io_timeout = std::chrono::milliseconds(1000);
    d.server.route(d.file_path, {{"file", d.served.native()}, {"stall_after", 50000}, {"stall_s", 30}});
    auto stalled = d.run();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(text_of(stalled.error()), "cannot reach the server: no data received for 1.0 s");
    EXPECT_EQ(d.partial_size(), 50000u);

    // The silence limit goes far up, so that only the limit on the whole download can end the
    // second run.
    d.limits.io_timeout = std::chrono::milliseconds(30000);
    d.limits.max_duration = std::chrono::milliseconds(1000);
    // 4096 bytes every 100 ms is about 40 kB a second. The 150000 bytes still missing would take
    // more than 3 s, past the limit of 1 s, though data never stops for long.
    d.server.route(d.file_path, {{"file", d.served.native()}, {"drip", {{"bytes", 4096}, {"interval_ms", 100}}}});
    auto slow = d.run();
    ASSERT_FALSE(slow);
    EXPECT_EQ(text_of(slow.error()), "cannot reach the server: download took longer than 1 s");
    EXPECT_GT(d.partial_size(), 50000u);  // resumed, and kept for the next try
    // The folder was not cleared between the two runs, so the second continues where the stalled
    // one ended.
    EXPECT_EQ(d.installer_requests().back()["range"], "bytes=50000-");
}

TEST(ReleaseDownload, TamperingAndBinding) {
    {  // one flipped byte on the server
        Download d;
        std::string bytes = d.bytes;
        // One bit changes and the length does not. The release record still has the old digest, so
        // the checksum alone rejects the file.
        bytes[3 * MiB] ^= 0x10;
        write_file(d.served, bytes);
        auto r = d.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(update_error_code(r.error()), "TN-4004");
        // Neither the installer nor its partial nor the fetched signature stays behind.
        EXPECT_EQ(test::list_dir(d.updates), "");
    }
    {  // the record and the file agree, the signature does not
        Download d;
        std::string bytes = d.bytes;
        bytes[3 * MiB] ^= 0x10;
        write_file(d.served, bytes);
        // With the digest renewed the checksum passes, as it would if the release record and the
        // file had been changed together. Only the signature made over the original bytes can
        // reject the file now.
        d.release.sha256 = sha256sum(d.served);
        auto r = d.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(update_error_code(r.error()), "TN-4003");
        EXPECT_EQ(test::list_dir(d.updates), "");
    }
    struct Case {
        std::string name;
        // Receives a Download fresh from reset() and spoils one thing in it.
        std::function<void(Download&)> arrange;
        std::string code;
        std::string text;
    };
    // The first cases spoil the signature file: its key, kind, binding, presence, size and form.
    // The later ones spoil the release record or the pinned key. A body of 4097 bytes is one past
    // the limit for a signature, and dropping the digest's first character leaves 63 of the 64
    // required.
    const Case cases[] = {
        {"another key",
         [](Download& d) {
             MinisignKey other(d.dir.path(), "other");
             // The file and the comment are the genuine ones, so nothing but the key differs from
             // a good release.
             other.sign(d.served, d.served.native() + ".minisig", binding());
         },
         "TN-4003", "signature does not match the Tolvek release key \u00b7 not installed"},
        {"legacy signature",
         [](Download& d) { d.key.sign(d.served, d.served.native() + ".minisig", binding(), true); }, "TN-4003",
         "signature does not match the Tolvek release key \u00b7 not installed"},
        {"other platform",
         [](Download& d) {
             // Signed with the right key for the other channel. This shows that a valid signature
             // is not enough to go on to the download.
             d.key.sign(d.served, d.served.native() + ".minisig", binding(deb_name, "2.2.0", "linux-x64"));
         },
         "TN-4007", "signature is not bound to this file and version (platform is not linux-x64-deb) \u00b7 not installed"},
        {"signature missing",
         [](Download& d) { d.server.route(d.file_path + ".minisig", {{"status", 404}}); }, "TN-2001", ""},
        {"signature too long",
         [](Download& d) { d.server.route(d.file_path + ".minisig", {{"body", std::string(4097, 'a')}}); }, "TN-4005",
         "download larger than 4096 bytes \u00b7 not installed"},
        {"signature not text",
         [](Download& d) { d.server.route(d.file_path + ".minisig", {{"body", "untrusted comment: x\n"}, {"length_delta", 0}}); },
         "TN-4002", "unreadable signature file"},
        {"not newer", [](Download& d) { d.release.latest = "2.1.0"; }, "TN-4006",
         "version 2.1.0 is not newer than the running version 2.1.0 \u00b7 not downloaded"},
        {"plain http elsewhere", [](Download& d) { d.release.download_url = "http://dl.tolvek.io/" + std::string(deb_name); },
         "TN-2004", "release builds only connect over https:// (http:// is for localhost only): http://dl.tolvek.io/" + std::string(deb_name)},
        {"no file name", [](Download& d) { d.release.download_url = d.server.base_url() + "/dl/"; }, "TN-2002",
         "unreadable response: download_url has no file name"},
        {"digest malformed", [](Download& d) { d.release.sha256 = d.release.sha256.substr(1); }, "TN-2002",
         "unreadable response: sha256 is not 64 hex characters"},
        {"pinned key invalid", [](Download& d) { d.key.base64 = "RWQ"; }, "TN-4001", "the pinned release key is invalid"},
    };
    Download d(100000);
    for (const auto& c : cases) {
        d.reset();
        c.arrange(d);
        // The server is shared by the cases, so the count is taken just before the run and must be
        // unchanged after it.
        std::size_t asked = d.installer_requests().size();
        auto r = d.run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(update_error_code(r.error()), c.code) << c.name << ": " << text_of(r.error());
        // An empty text means that only the code is compared, as for the missing signature.
        if (!c.text.empty()) {
            EXPECT_EQ(text_of(r.error()), c.text) << c.name;
        }
        // Every one of these is decided before the installer is asked for.
        EXPECT_EQ(d.installer_requests().size(), asked) << c.name;
        EXPECT_FALSE(fs::exists(d.updates / d.partial())) << c.name;
    }
}

TEST(ReleaseDownload, DiskFull) {
    if (::getuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Download d;
    fs::create_directories(d.updates);
    // The installer of 4 MiB cannot fit into 1 MiB. Mounting over the updates folder confines the
    // shortage to this test and leaves the rest of the disk alone.
    auto mounted = run("mount", {"-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", d.updates.native()});
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.err;
    auto result = d.run();
    // The listing is taken while the tmpfs is still mounted, since unmounting uncovers the empty
    // folder beneath. The unmount in turn comes before the first ASSERT, which could leave the
    // function early with the mount in place.
    auto listing = test::list_dir(d.updates);
    run("umount", {d.updates.native()});
    ASSERT_FALSE(result);
    EXPECT_EQ(update_error_code(result.error()), "TN-4009");
    EXPECT_EQ(text_of(result.error()),
              "not enough disk space for the update \u00b7 free some space, the download resumes later");
    EXPECT_EQ(listing, "");
}

// ---- installing a prepared update -----------------------------------------------------------------------------

// A downloaded release prepared in an Updater with a plan.
struct Prepared {
    // Declared before the updater, so the folder and the server outlive it.
    Download d{200000};
    fs::path installer;
    std::unique_ptr<Updater> updater;

    explicit Prepared(InstallEnv env = {}) {
        auto path = d.run();
        EXPECT_TRUE(path) << text_of(path.error());
        installer = *path;
        // Works on the folder that run() filled and pins the key that signed the release, so an
        // install passes unless a test interferes.
        updater = std::make_unique<Updater>(d.updates, d.key.base64, "linux-x64-deb", "2.1.0", env);
    }
    // Begins and ends a check successfully first, so that check_due() is false straight afterwards
    // and a test can see a failed install turn it true. It then puts the update and the Ready
    // state in place directly, both under one lock so that they agree. It can be called again for
    // another round.
    void prepare(InstallPlan plan, bool required = true) {
        updater->begin_check(Updater::Clock::now(), 1);
        updater->end_check(true);
        updater->with_lock([&](Updater::Locked& l) {
            l.prepared = ReadyUpdate{installer, "2.2.0", std::move(plan), required};
            l.state = UpdateState{UpdateState::Ready{"2.2.0", required, std::nullopt, std::nullopt, false}};
        });
    }
    // Returns a copy. Callers store it in a local variable before using get_if, because the
    // pointer they get would not outlive a temporary.
    UpdateState state() { return updater->status().state; }
    bool has_prepared() {
        return updater->with_lock([](const Updater::Locked& l) { return l.prepared.has_value(); });
    }
};

TEST(UpdaterInstall, NothingPrepared) {
    // Neither the folder nor the key is usable. The answer is still that no update is ready, so
    // install() decides this before it needs either.
    Updater updater("/nonexistent", "RWQ", "linux-x64", "2.1.0", InstallEnv{});
    auto r = updater.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(install_error_text(r.error()), "cannot install the update: no update is ready");
    EXPECT_EQ(install_error_code(r.error()), "TN-4010");
    EXPECT_EQ(updater.status().state, UpdateState{UpdateState::Idle{}});
}

TEST(UpdaterInstall, TamperedOrMissingFilesAreRefused) {
    struct Case {
        std::string name;
        std::function<void(Prepared&)> tamper;
        std::string code;
    };
    const Case cases[] = {
        {"one byte flipped on disk",
         [](Prepared& p) {
             std::string bytes = read_file(p.installer);
             bytes[1234] ^= 1;
             write_file(p.installer, bytes);
         },
         "TN-4003"},
        {"signature missing", [](Prepared& p) { fs::remove(p.installer.native() + ".minisig"); }, "TN-4008"},
    };
    // A new Prepared for each case, because the install deletes the installer it refuses.
    for (const auto& c : cases) {
        Prepared p;
        fs::path target = p.d.dir / "Tolvek.AppImage";
        write_file(target, "old");
        p.prepare(InstallPlan{InstallPlan::AppImage{target}});
        // Both check_due() calls use this one instant, so the change from not due to due comes
        // from the failed install and not from time passing.
        auto now = Updater::Clock::now();
        EXPECT_FALSE(p.updater->check_due(now, false));
        c.tamper(p);
        auto r = p.updater->install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(install_error_code(r.error()), c.code) << c.name;
        // The installer is deleted even where only its signature was missing, so the next check
        // has to fetch the release again.
        EXPECT_FALSE(fs::exists(p.installer)) << c.name;
        EXPECT_FALSE(p.has_prepared());
        UpdateState state = p.state();
        auto* failed = std::get_if<UpdateState::Failed>(&state.value);
        // A refused file ends in Failed, without a prepared update. This differs from a failure
        // around a good file, which returns to Ready and can be retried.
        ASSERT_TRUE(failed) << c.name;
        EXPECT_EQ(failed->code, c.code);
        EXPECT_EQ(failed->message, install_error_text(r.error()));
        // The flag comes from the prepared update and must survive its removal.
        EXPECT_TRUE(failed->required);
        EXPECT_TRUE(p.updater->check_due(now, false)) << c.name;  // the next wake-up checks again
        EXPECT_EQ(read_file(target), "old");
    }
}

// The new copy cannot be made beside the target (its folder is gone or
// cannot be written): a tampered installer is still found and deleted.
TEST(UpdaterInstall, TamperedInstallerIsFoundWhateverTheTargetFolderAllows) {
    Prepared p;
    // On its own a missing target folder gives TN-4010 and keeps the installer, as the AppImage
    // test shows. The expected TN-4003 proves that this failure does not hide the tampering.
    p.prepare(InstallPlan{InstallPlan::AppImage{p.d.dir / "no-such-folder" / "Tolvek.AppImage"}});
    std::string bytes = read_file(p.installer);
    bytes[99] ^= 1;
    write_file(p.installer, bytes);
    auto r = p.updater->install();
    ASSERT_FALSE(r);
    EXPECT_EQ(install_error_text(r.error()), "signature does not match the Tolvek release key \u00b7 not installed");
    EXPECT_EQ(install_error_code(r.error()), "TN-4003");
    EXPECT_FALSE(fs::exists(p.installer));
    EXPECT_FALSE(p.has_prepared());
    UpdateState state = p.state();
    auto* failed = std::get_if<UpdateState::Failed>(&state.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "TN-4003");
}

// A FIFO, a link or an oversized file planted at the installer or its
// signature is refused at once: nothing blocks, nothing is followed.
TEST(UpdaterInstall, PlantedFilesAreNotFollowedOrWaitedOn) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& installer, const fs::path& signature)> plant;
        std::string text;
        std::string code;
    };
    // The path has to be freed first, since mkfifo fails where something already exists.
    auto fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    // The real file stays reachable through the link with its bytes unchanged. An install that
    // followed the link would therefore succeed, and only refusing the link makes the case fail.
    auto link = [](const fs::path& p) {
        fs::rename(p, p.native() + ".real");
        fs::create_symlink(p.native() + ".real", p);
    };
    // A planted installer is reported as a failure to replace the AppImage, TN-4010, and a planted
    // signature as a file error, TN-4008. The oversized signature still begins with the genuine
    // lines and is only padded with spaces, so its length alone makes it unreadable.
    const Case cases[] = {
        {"FIFO at the installer", [&](const fs::path& i, const fs::path&) { fifo(i); },
         "cannot install the update: cannot replace the AppImage: not a regular file", "TN-4010"},
        {"link at the installer", [&](const fs::path& i, const fs::path&) { link(i); },
         "cannot install the update: cannot replace the AppImage: Too many levels of symbolic links", "TN-4010"},
        {"FIFO at the signature", [&](const fs::path&, const fs::path& s) { fifo(s); },
         "cannot write file: not a regular file", "TN-4008"},
        {"link at the signature", [&](const fs::path&, const fs::path& s) { link(s); },
         "cannot write file: Too many levels of symbolic links", "TN-4008"},
        {"signature past 4096 bytes",
         [&](const fs::path&, const fs::path& s) { write_file(s, read_file(s) + std::string(4096, ' ')); },
         "unreadable signature file", "TN-4002"},
    };
    for (const auto& c : cases) {
        Prepared p;
        fs::path target = p.d.dir / "Tolvek.AppImage";
        write_file(target, "old");
        p.prepare(InstallPlan{InstallPlan::AppImage{target}});
        c.plant(p.installer, p.installer.native() + ".minisig");
        // Nobody opens the other end of the FIFOs, so a blocking open would hang the test here.
        auto r = p.updater->install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(install_error_text(r.error()), c.text) << c.name;
        EXPECT_EQ(install_error_code(r.error()), c.code) << c.name;
        EXPECT_EQ(read_file(target), "old") << c.name;
    }
}

TEST(UpdaterInstall, AppImage) {
    Prepared p;
    fs::path target = p.d.dir / "Tolvek.AppImage";
    write_file(target, "old");
    // The plan points into a folder that does not exist while the installer is intact. The update
    // is marked as not required, and that has to be preserved in the state afterwards.
    p.prepare(InstallPlan{InstallPlan::AppImage{p.d.dir / "no-such-folder" / "Tolvek.AppImage"}}, false);
    auto failed = p.updater->install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(install_error_code(failed.error()), "TN-4010");
    std::string text = "cannot install the update: cannot replace the AppImage: No such file or directory";
    EXPECT_EQ(install_error_text(failed.error()), text);
    // The update is Ready again and carries the error text. The installer is genuine and stays on
    // disk, so nothing has to be downloaded before another try.
    EXPECT_EQ(p.state(), (UpdateState{UpdateState::Ready{"2.2.0", false, std::nullopt, text, false}}));
    EXPECT_TRUE(fs::exists(p.installer));
    // The plan stays as it was; the next try can succeed.
    p.updater->with_lock([&](Updater::Locked& l) {
        EXPECT_TRUE(std::holds_alternative<InstallPlan::AppImage>(l.prepared->plan.value));
        // Only the target is corrected; the installer and its signature are those of the failed
        // attempt.
        l.prepared->plan = InstallPlan{InstallPlan::AppImage{target}};
    });
    auto done = p.updater->install();
    ASSERT_TRUE(done) << install_error_text(done.error());
    EXPECT_TRUE(*done);
    EXPECT_EQ(read_file(target), p.d.bytes);
    EXPECT_EQ(p.state(), UpdateState{UpdateState::Installing{"2.2.0"}});
}

TEST(UpdaterInstall, CancelledPasswordPromptLeavesAManualHint) {
    ScratchDir tools_dir;
    fs::path pkexec = tools_dir / "pkexec";
    // Adds one line to "pkexec.ran" for each call, so a test can count prompts. pkexec itself
    // exits with 126 when the user dismisses the password dialog.
    write_file(pkexec, "#!/bin/sh\necho ran >> \"$0.ran\"\nexit 126\n", 0755);
    DebTools tools{pkexec, "/usr/bin/apt-get", "/usr/bin/dpkg-deb"};
    InstallEnv env{std::nullopt, fs::path("/usr/bin/tolvek-node"), tools, true};

    // The release is a real package for this computer.
    Prepared p(env);
    fs::path root = p.d.dir / "pkg";
    fs::create_directories(root / "DEBIAN");
    // dpkg-deb refuses to build without a control file holding these fields. The version and the
    // architecture are those of the release.
    write_file(root / "DEBIAN" / "control",
               "Package: tolvek-node\nVersion: 2.2.0\nArchitecture: amd64\nMaintainer: T <t@tolvek.io>\nDescription: T\n", 0644);
    // Overwrites the pseudo-random installer that was downloaded. Its signature no longer fits
    // from here on, so the next line signs the new file.
    ASSERT_EQ(run("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", root.native(), p.installer.native()}).status, 0);
    p.d.key.sign(p.installer, p.installer.native() + ".minisig", binding());

    // Planned from the same env that the Updater was given, so the plan leads to the script above.
    auto plan = plan_install(InstallerKind::Deb, p.installer, env);
    ASSERT_TRUE(std::holds_alternative<InstallPlan::Deb>(plan.value));
    p.prepare(plan);
    auto r = p.updater->install();
    ASSERT_FALSE(r);
    EXPECT_EQ(install_error_code(r.error()), "TN-4011");
    // The hint contains the installer's path, so the user can install it by hand; this is also why
    // the file must still exist at the end.
    std::string text = "Update not installed: the password prompt was cancelled. " + apt_install_hint(p.installer);
    EXPECT_EQ(install_error_text(r.error()), text);
    // A cancelled prompt says nothing against the file, so the update stays Ready and keeps the
    // text.
    EXPECT_EQ(p.state(), (UpdateState{UpdateState::Ready{"2.2.0", true, std::nullopt, text, false}}));
    EXPECT_EQ(read_file(pkexec.native() + ".ran"), "ran\n");

    // The second request gives the same text without a second prompt.
    auto again = p.updater->install();
    // The remembered text comes back as an error. The script's log still has a single line
    // afterwards, so no second prompt was shown.
    ASSERT_FALSE(again);
    EXPECT_EQ(install_error_text(again.error()), text);
    EXPECT_EQ(read_file(pkexec.native() + ".ran"), "ran\n");
    EXPECT_TRUE(fs::exists(p.installer));
    // Folders with this prefix would be working copies of the install; none may remain after a
    // failure.
    for (const auto& name : test::folder_entries(p.d.updates)) EXPECT_FALSE(name.starts_with(".tolvek-install-")) << name;
}

// ---- a swapper racing the install ---------------------------------------------------------------

// Another process of the same user that renames a file of its own over the
// file the install reads, the moment that file is first closed (as inotify
// reports it): either the installer in the updates folder, or the first
// file of the installer's name read in a folder made inside the updates
// folder (a private copy made there). It notes that it swapped by making
// `swapped_marker`.
class Swapper {
public:
    enum class Target { Installer, CopyBelow };

    // The thread starts in the last line, after the watches are set, so an install that begins
    // once the constructor has returned cannot slip past it.
    Swapper(const fs::path& updates, const fs::path& installer, const std::string& foreign, Target target)
        : updates_(updates), name_(installer.filename().native()), marker_(updates.parent_path() / "swapped") {
        // A marker left by the round before would tell a waiting script that the swap has already
        // happened.
        fs::remove(marker_);
        // Outside the updates folder, so creating it raises no event there, yet under the same
        // parent, because rename works only within one file system.
        foreign_ = updates.parent_path() / "foreign";
        write_file(foreign_, foreign);
        // Non-blocking, so that the loop in run() gets back to its stop flag when no event comes.
        inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        EXPECT_TRUE(inotify_.valid());
        if (target == Target::Installer) {
            // The watch sits on the file itself and reports a close after reading or after
            // writing. The map leads from the watch to the folder in which the rename must take
            // place.
            watched_[::inotify_add_watch(inotify_.get(), installer.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)] = updates;
        } else {
            // The copy does not exist yet, so this waits for folders to be created. run() then
            // adds a watch for each of them.
            updates_wd_ = ::inotify_add_watch(inotify_.get(), updates.c_str(), IN_CREATE);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Swapper() {
        // The flag has to be set before the join; a swapper that saw no matching event would
        // otherwise run forever.
        stop_ = true;
        thread_.join();
    }
    const fs::path& swapped_marker() const { return marker_; }
    bool swapped() const { return fs::exists(marker_); }

private:
    void run() {
        // The events are read through a cast pointer, which requires the buffer to be aligned for
        // them.
        alignas(inotify_event) char buffer[4096];
        // Spins rather than sleeps, to act as soon as the kernel reports.
        while (!stop_.load()) {
            // Returns -1 when nothing is pending. The loop below then does not run and the stop
            // flag is tested again.
            ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
            for (ssize_t off = 0; off < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + off);
                // Events vary in length: a fixed header and then `len` bytes of name. The step is
                // taken before any `continue`, so a skipped event cannot be handled twice.
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // `len` is 0 for a watch on the file itself, which leaves the name empty.
                // Otherwise the name is padded with zero bytes, and the string ends at the first.
                std::string name = event->len ? event->name : "";
                if (event->wd == updates_wd_) {
                    // Only folders are followed. The new watch reports closes after reading and
                    // not after writing, so finishing the copy does not set off the swap but the
                    // first read of it does.
                    if (event->mask & IN_ISDIR)
                        watched_[::inotify_add_watch(inotify_.get(), (updates_ / name).c_str(), IN_CLOSE_NOWRITE)] =
                            updates_ / name;
                    continue;
                }
                auto folder = watched_.find(event->wd);
                // An empty name stands for the watched installer and passes. In a watched folder,
                // only a file of the installer's own name counts.
                if (folder == watched_.end() || (!name.empty() && name != name_)) continue;
                ::rename(foreign_.c_str(), (folder->second / name_).c_str());
                // Written after the rename, so whoever waits for the marker can rely on the swap
                // being done.
                write_file(marker_, "");
                // One swap for each Swapper; the foreign file has been moved and is no longer
                // there to use again.
                return;
            }
        }
    }

    fs::path updates_;
    std::string name_;
    fs::path marker_;
    fs::path foreign_;
    UniqueFd inotify_;
    // Stays -1 when the installer is the target. Valid watch numbers are not negative, so its
    // events do not enter the folder branch.
    int updates_wd_ = -1;
    std::map<int, fs::path> watched_;
    // Atomic because the destructor sets it in one thread while run() reads it in another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A real package for this computer (`note` makes packages differ).
void build_package(const fs::path& out, const std::string& note) {
    // The folder tree is built in a scratch folder of its own, apart from the test's folders, and
    // only the finished package goes to `out`.
    ScratchDir work;
    fs::path root = work / "pkg";
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr" / "share" / "doc");
    write_file(root / "usr" / "share" / "doc" / "note", note, 0644);
    write_file(root / "DEBIAN" / "control",
               "Package: tolvek-node\nVersion: 2.2.0\nArchitecture: amd64\nMaintainer: T <t@tolvek.io>\nDescription: T\n", 0644);
    // --root-owner-group records root as the owner of the packaged files without needing root. A
    // failed ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(run("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", root.native(), out.native()}).status, 0);
}

// Whatever a swapper does, what is installed is the signed installer, or
// nothing: the AppImage target and apt-get only ever get its bytes, 20
// times out of 20. A package swapped under the install is refused as
// changed on disk; for the AppImage the one read that is checked is also
// the copy, so a swap after it changes nothing.
TEST(UpdaterInstall, SwapperNeverGetsItsFileInstalled) {
    ScratchDir tools_dir;
    fs::path pkexec = tools_dir / "pkexec";
    fs::path apt_get = tools_dir / "apt-get";
    // The stand-in for pkexec runs the command directly, once the swapper
    // is known to have acted when the case says so.
    write_file(pkexec,
               "#!/bin/sh\n"
               "if [ -e \"$0.await\" ]; then\n"
               "  timeout 20 sh -c 'while [ ! -e \"$1\" ]; do sleep 0.01; done' sh \"$(cat \"$0.await\")\" || exit 99\n"
               "fi\n"
               "shift\nexec \"$@\"\n",
               0755);
    // Saves the bytes of its last argument, the package, to "apt-get.got". The eval finds that
    // argument: with three arguments, $# is 3 and the line becomes package=${3}. A test thus sees
    // what would have been installed, without installing anything.
    write_file(apt_get, "#!/bin/sh\neval \"package=\\${$#}\"\ncat \"$package\" > \"$0.got\"\n", 0755);
    DebTools tools{pkexec, apt_get, "/usr/bin/dpkg-deb"};

    struct Case {
        std::string name;
        bool deb;
        Swapper::Target target;
        bool refused;  // the changed-on-disk refusal, else installed
    };
    const Case cases[] = {
        {"AppImage, installer swapped", false, Swapper::Target::Installer, false},
        {"package, installer swapped", true, Swapper::Target::Installer, true},
        {"package, a copy in the updates folder swapped", true, Swapper::Target::CopyBelow, false},
    };
    for (const auto& c : cases) {
        Prepared p(InstallEnv{std::nullopt, fs::path("/usr/bin/tolvek-node"), tools, true});
        std::string genuine = p.d.bytes;
        // As long as the genuine file but made with another seed, so the size gives no hint.
        std::string foreign = pseudo_random_bytes(genuine.size(), 99);
        // The package cases need files that dpkg-deb can read. The foreign one is also a
        // well-formed package, with the same name and version, so a refusal cannot come from its
        // format.
        if (c.deb) {
            build_package(p.installer, "signed");
            p.d.key.sign(p.installer, p.installer.native() + ".minisig", binding());
            genuine = read_file(p.installer);
            build_package(p.d.dir / "foreign.deb", "foreign, unsigned");
            foreign = read_file(p.d.dir / "foreign.deb");
        }
        fs::path target = p.d.dir / "Tolvek.AppImage";
        int refused = 0, installed = 0, swapper_won = 0;
        for (int round = 0; round < 20; ++round) {
            // An earlier round may have swapped or deleted the installer, so each round writes it
            // again. The signature is not renewed and has to last through all the rounds.
            write_file(p.installer, genuine);
            write_file(target, "old");
            // Output from an earlier round would otherwise be taken for that of this one.
            fs::remove(apt_get.native() + ".got");
            // Must come before the Swapper starts: anything that opens and closes the installer
            // while planning would use up its single swap before install() is called.
            p.prepare(c.deb ? plan_install(InstallerKind::Deb, p.installer, p.updater->install_env())
                            : InstallPlan{InstallPlan::AppImage{target}});
            Swapper swapper(p.d.updates, p.installer, foreign, c.target);
            // The file holds the marker's path. The pkexec script waits for that marker for up to
            // 20 s and otherwise exits with 99, so the swap is certain to come before the command
            // reads the package. Without this, a slow swapper would let some rounds succeed.
            if (c.refused) write_file(pkexec.native() + ".await", swapper.swapped_marker().native());
            else fs::remove(pkexec.native() + ".await");
            auto r = p.updater->install();
            // Empty when apt-get was never reached, which matches neither the genuine nor the
            // foreign bytes.
            std::string got = c.deb ? (fs::exists(apt_get.native() + ".got") ? read_file(apt_get.native() + ".got") : "")
                                    : read_file(target);
            // Counted before the result is looked at, so foreign bytes count even if install()
            // then reports an error.
            if (got == foreign) ++swapper_won;
            if (r) {
                // A success counts only if the genuine bytes arrived. One with other bytes leaves
                // `installed` below 20 and fails the check after the loop.
                installed += got == genuine;
                continue;
            }
            EXPECT_EQ(install_error_text(r.error()), "signature does not match the Tolvek release key \u00b7 not installed")
                << c.name;
            EXPECT_EQ(install_error_code(r.error()), "TN-4003") << c.name;
            // Refusing the changed file also drops the prepared update and makes a check due at
            // once, as for a file altered before the install.
            EXPECT_FALSE(p.has_prepared()) << c.name;
            EXPECT_TRUE(p.updater->check_due(Updater::Clock::now(), false)) << c.name;
            ++refused;
        }
        EXPECT_EQ(swapper_won, 0) << c.name << ": the swapper's file was installed";
        // All 20 rounds must end alike, so a single round that goes the other way fails the case.
        EXPECT_EQ(refused, c.refused ? 20 : 0) << c.name;
        EXPECT_EQ(installed, c.refused ? 0 : 20) << c.name;
    }
}

}  // namespace
}  // namespace tolvek
