// Bandwidth caps, their file, and the throttle walked on a fake clock.
#include "bandwidth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include "support/scratch.hpp"

namespace tolvek {
namespace {

using std::chrono::nanoseconds;
using testing::HasSubstr;
using testing::StartsWith;

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------------

using ScratchFolder = test::ScratchDir;
using test::folder_entries;
using test::read_file;
using test::write_file;

// A monotonic clock that moves only when told to.
class FakeClock {
public:
    // Reads take the same lock as the setters, because the throttle's clock function can run on
    // the transfer thread while the test owns the clock.
    MonotonicInstant now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    void set(MonotonicInstant at) {
        std::lock_guard lock(mutex_);
        now_ = at;
    }
    // The returned function holds a bare pointer to this clock, so the clock must outlive the
    // throttle built from it. The tests get this by declaring the clock first, since locals are
    // destroyed in reverse order.
    MonotonicClock function() {
        return [this] { return now(); };
    }

private:
    mutable std::mutex mutex_;
    // Starting at 1000 s rather than zero leaves room for the test that steps the clock back by 5
    // s.
    MonotonicInstant now_{std::chrono::seconds(1000)};
};

// A sleep routine that records each sleep and moves the fake clock by it.
struct RecordingSleep {
    // Both pointers are borrowed. Copies of this object therefore append to the same list and move
    // the same clock, and both targets must outlive the reader that holds the routine.
    FakeClock* clock;
    std::vector<nanoseconds>* sleeps;
    std::function<void(std::size_t)> after;  // called with the sleep's number, from 1

    void operator()(nanoseconds duration) const {
        // The order matters: the sleep is recorded and the clock moved before the hook runs, so
        // the hook sees this sleep's own number and the time after it. Moving the clock is also
        // what pays a debt off; without it each later wait would grow by the waits before it.
        sleeps->push_back(duration);
        clock->advance(duration);
        if (after) after(sleeps->size());
    }
};

// A body of `size` bytes handed out in reads as large as asked for.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::size_t size) : left_(size) {}
    // Gives the smaller of the buffer size and what is left, so once the body is used up it
    // returns 0, which readers take as the end.
    std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer) override {
        std::size_t n = std::min(buffer.size(), left_);
        std::fill_n(buffer.begin(), n, std::byte{'x'});
        left_ -= n;
        // The largest single read shows from outside whether the throttled reader cut its requests
        // into small pieces.
        largest_read_ = std::max(largest_read_, n);
        return n;
    }
    std::size_t largest_read() const { return largest_read_; }

private:
    std::size_t left_;
    std::size_t largest_read_ = 0;
};

class FailingReader final : public ByteReader {
public:
    // Fails before touching the buffer, so no byte is delivered that could be charged to a bucket.
    std::expected<std::size_t, std::error_code> read(std::span<std::byte>) override {
        return std::unexpected(std::make_error_code(std::errc::connection_reset));
    }
};

nanoseconds ns(std::int64_t count) { return nanoseconds(count); }

// Runs `body` on a thread of its own (thread bindings die with it).
template <class F>
void on_new_thread(F&& body) {
    // The join before returning lets bodies capture the caller's locals by reference, and it means
    // the thread's own bindings are already gone when the caller goes on. A failed ASSERT inside a
    // body leaves just that body; the calling test continues.
    std::thread thread(std::forward<F>(body));
    thread.join();
}

// Takes the download cap first, then the upload cap, and checks neither, so tests can also build
// values outside 1 to 10000.
BandwidthLimits caps(std::optional<std::uint32_t> down, std::optional<std::uint32_t> up) {
    BandwidthLimits limits;
    limits.download_mbps = down;
    limits.upload_mbps = up;
    return limits;
}

// ---- the caps file -----------------------------------------------------------------

TEST(BandwidthFile, ValidContentReadsAsCaps) {
    struct Case {
        std::string content;
        BandwidthLimits expected;
    };
    // Besides the object form, an array is read by position, download first, and a short array
    // leaves the rest without a cap: "[50]" is 50 down and none up. Null means the same as leaving
    // the field out, field order does not matter, and blank lines after the value are accepted.
    const std::vector<Case> cases = {
        {"{}", caps(std::nullopt, std::nullopt)},
        {"{\"download_mbps\": null, \"upload_mbps\": null}", caps(std::nullopt, std::nullopt)},
        {"[50]", caps(50, std::nullopt)},
        {"[]", caps(std::nullopt, std::nullopt)},
        {"[null, 7]", caps(std::nullopt, 7)},
        {"{\"upload_mbps\": 7, \"download_mbps\": 3}", caps(3, 7)},
        {"{\n  \"download_mbps\": 1,\n  \"upload_mbps\": 10000\n}\n\n", caps(1, 10000)},
    };
    ScratchFolder folder;
    const fs::path path = folder.path() / "bandwidth.json";
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto read = read_bandwidth_limits(path);
        ASSERT_TRUE(read.has_value()) << c.content << ": " << message(read.error());
        EXPECT_EQ(*read, c.expected) << c.content;
    }
}

// A missing file is a success with no caps, which keeps a first start apart from a file that
// exists but cannot be read.
TEST(BandwidthFile, MissingFileIsNoCaps) {
    ScratchFolder folder;
    auto read = read_bandwidth_limits(folder.path() / "bandwidth.json");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, caps(std::nullopt, std::nullopt));
}

TEST(BandwidthFile, InvalidContentIsDamagedWithTheReadersText) {
    struct Case {
        std::string content;
        std::string detail;  // what follows "are damaged: "
        bool exact;
    };
    // Column 28 is the closing quote of the unknown key: the text up to the blank before it fills
    // 21 columns and "extra" with its quotes takes seven more. Values that do not fit a u32, such
    // as 4294967296, fail as a wrong value with a position; values that fit but lie outside 1 to
    // 10000 get the range text without one. With two bad caps, as in [0, 20000], the download cap
    // is the one reported.
    const std::vector<Case> cases = {
        {"{\"download_mbps\": 5, \"extra\": 1}",
         "unknown field `extra`, expected `download_mbps` or `upload_mbps` at line 1 column 28", true},
        {"{\"upload_mbps\":1,\"upload_mbps\":2}", "duplicate field `upload_mbps`", false},
        {"{\"download_mbps\": 0}", "bandwidth cap must be 1\u201310000 Mbps or none, got 0", true},
        {"{\"upload_mbps\": 10001}", "bandwidth cap must be 1\u201310000 Mbps or none, got 10001", true},
        {"[0, 20000]", "bandwidth cap must be 1\u201310000 Mbps or none, got 0", true},
        {"{\"download_mbps\": -1}", "invalid value: integer `-1`, expected u32", false},
        {"{\"download_mbps\": 4294967296}", "invalid value: integer `4294967296`, expected u32", false},
        {"{\"download_mbps\": 2.5}", "invalid type: floating point `2.5`, expected u32", false},
        {"{\"download_mbps\": \"50\"}", "invalid type: string \"50\", expected u32", false},
        {"{\"download_mbps\": 5} x", "trailing characters", false},
        {"", "EOF while parsing a value", false},
        {"null", "invalid type: null, expected struct BandwidthLimits", false},
    };
    ScratchFolder folder;
    const fs::path path = folder.path() / "bandwidth.json";
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto read = read_bandwidth_limits(path);
        ASSERT_FALSE(read.has_value()) << c.content;
        // The position tells the kinds of failure apart: 2 is damaged content, 1 a failure to read
        // or write the file, and 0 a cap out of range.
        ASSERT_EQ(read.error().position(), 2u) << c.content << ": " << message(read.error());
        const std::string prefix = "bandwidth settings " + path.string() + " are damaged: ";
        if (c.exact) {
            EXPECT_EQ(message(read.error()), prefix + c.detail) << c.content;
        } else {
            EXPECT_THAT(message(read.error()), StartsWith(prefix + c.detail)) << c.content;
            EXPECT_THAT(message(read.error()), HasSubstr(" at line 1 column ")) << c.content;
        }
    }
}

TEST(BandwidthFile, UnreadableFileIsAnIoFailureNamingThePath) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "bandwidth.json";

    // The byte 0xFF never occurs in UTF-8. The content also has an unknown field, yet the failure
    // is of the file kind and not "damaged", so the text check comes before the JSON fields are
    // judged.
    write_file(path, "{\"download_mbps\": 5, \"note\": \"\xff\"}");
    auto not_text = read_bandwidth_limits(path);
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error().position(), 1u);
    EXPECT_THAT(message(not_text.error()), StartsWith("bandwidth settings " + path.string() + ": "));

    // A folder under the file's name exists but cannot be read as a file. It must be reported and
    // not mistaken for a missing file, which would silently mean no caps.
    fs::remove(path);
    fs::create_directory(path);
    auto folder_in_place = read_bandwidth_limits(path);
    ASSERT_FALSE(folder_in_place.has_value());
    EXPECT_EQ(folder_in_place.error().position(), 1u);
    EXPECT_THAT(message(folder_in_place.error()), StartsWith("bandwidth settings " + path.string() + ": "));
}

TEST(BandwidthFile, SaveWritesPrettyJsonWithOnlyTheCapsSet) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "bandwidth.json";
    struct Case {
        BandwidthLimits limits;
        std::string text;
    };
    const std::vector<Case> cases = {
        {caps(std::nullopt, std::nullopt), "{}"},
        {caps(5, std::nullopt), "{\n  \"download_mbps\": 5\n}"},
        {caps(std::nullopt, 10000), "{\n  \"upload_mbps\": 10000\n}"},
        {caps(1, 250), "{\n  \"download_mbps\": 1,\n  \"upload_mbps\": 250\n}"},
    };
    // Each round saves over the previous round's file. The text is compared byte for byte, so
    // indentation, field order and the absence of a final newline are part of the format, and
    // reading it back must give the same caps.
    for (const auto& c : cases) {
        ASSERT_TRUE(save_bandwidth_limits(path, c.limits).has_value());
        EXPECT_EQ(read_file(path), c.text);
        auto back = read_bandwidth_limits(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.limits);
    }
    // The target is the sole entry left after four saves, so no helper file stays next to it.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"bandwidth.json"});
}

TEST(BandwidthFile, CapsOutOfRangeAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        BandwidthLimits limits;
        std::string reported;
    };
    const std::vector<Case> cases = {
        {caps(0, std::nullopt), "0"},
        {caps(10001, std::nullopt), "10001"},
        {caps(std::nullopt, 0), "0"},
        {caps(50, 4294967295u), "4294967295"},
        {caps(0, 20000), "0"},  // the download cap is checked first
    };
    ScratchFolder folder;
    const fs::path path = folder.path() / "cfg" / "bandwidth.json";
    // Checking alone and saving must refuse with the same text, so a caller can check early
    // without the user seeing a different message later.
    for (const auto& c : cases) {
        auto checked = check_bandwidth_caps(c.limits);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().position(), 0u);
        EXPECT_EQ(message(checked.error()), "bandwidth cap must be 1\u201310000 Mbps or none, got " + c.reported);

        auto saved = save_bandwidth_limits(path, c.limits);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(message(saved.error()), message(checked.error()));
    }
    // The parent folder did not exist beforehand. Its absence now shows that the range check runs
    // before any folder is created.
    EXPECT_FALSE(fs::exists(folder.path() / "cfg"));
    EXPECT_TRUE(check_bandwidth_caps(caps(1, 10000)).has_value());
    EXPECT_TRUE(check_bandwidth_caps(caps(std::nullopt, std::nullopt)).has_value());
}

TEST(BandwidthFile, SaveCreatesMissingFoldersPrivately) {
    ScratchFolder folder;
    const fs::path path = folder.path() / "a" / "b" / "bandwidth.json";
    ASSERT_TRUE(save_bandwidth_limits(path, caps(20, 5)).has_value());
    // Both levels are looked at, because a private last folder under a readable new parent would
    // not be enough.
    for (const fs::path& made : {folder.path() / "a", folder.path() / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits together with set-uid,
        // set-gid and sticky, so 0700 here means owner access and nothing else.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

TEST(BandwidthFile, SaveFailureNamesTheTargetAndKeepsTheOldFile) {
    ScratchFolder folder;
    // The folder cannot be made: a file stands in its place.
    write_file(folder.path() / "blocker", "");
    const fs::path blocked = folder.path() / "blocker" / "bandwidth.json";
    auto no_folder = save_bandwidth_limits(blocked, caps(5, 5));
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().position(), 1u);
    EXPECT_THAT(message(no_folder.error()), StartsWith("bandwidth settings " + blocked.string() + ": "));

    // The rename cannot replace a folder standing at the target.
    const fs::path target = folder.path() / "bandwidth.json";
    // The folder is given content, so the check below can tell that the failed save neither
    // removed nor emptied it.
    fs::create_directory(target);
    write_file(target / "keep", "kept");
    auto no_rename = save_bandwidth_limits(target, caps(5, 5));
    ASSERT_FALSE(no_rename.has_value());
    // The message has to name the path the caller asked for, even though the step that failed was
    // moving another file onto it.
    EXPECT_THAT(message(no_rename.error()), StartsWith("bandwidth settings " + target.string() + ": "));
    EXPECT_EQ(read_file(target / "keep"), "kept");
    // No temporary file is left behind.
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"bandwidth.json", "blocker"}));
}

// ---- loading and setting the caps in force ----------------------------------------

TEST(BandwidthCaps, LoadAppliesTheFileAndMissingFileMeansNoCaps) {
    ScratchFolder folder;
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());

    auto none = load_bandwidth_limits(folder.path(), throttle);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, caps(std::nullopt, std::nullopt));
    EXPECT_EQ(current_bandwidth_limits(throttle), caps(std::nullopt, std::nullopt));
    // Without a cap there is no bucket, so even a billion bytes cost nothing. The two directions
    // answer differently: a download always takes its bytes and returns the time owed, zero for
    // none, while an upload returns no value when it may go now and otherwise the time to wait
    // before asking again.
    EXPECT_EQ(take_download_tokens(throttle, 1'000'000'000), nanoseconds::zero());
    EXPECT_EQ(take_upload_tokens(throttle, 1'000'000'000), std::nullopt);

    write_file(folder.path() / "bandwidth.json", "[50]");
    auto loaded = load_bandwidth_limits(folder.path(), throttle);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, caps(50, std::nullopt));
    EXPECT_EQ(current_bandwidth_limits(throttle), caps(50, std::nullopt));
    ASSERT_TRUE(throttle.download_bucket().has_value());
    // One Mbps is 1,000,000 bits, or 125,000 bytes, a second, so a cap of 50 gives 6,250,000 bytes
    // a second.
    EXPECT_EQ(throttle.download_bucket()->rate, 50.0 * 125000);
    // The one-element array set no upload cap, and a direction without a cap has no bucket at all
    // rather than a very large one.
    EXPECT_FALSE(throttle.upload_bucket().has_value());
}

TEST(BandwidthCaps, WithoutConfigFolderLoadFailsWithTheProfileText) {
    BandwidthThrottle throttle;
    // An absent folder is an error here, unlike a folder without the file, which means no caps.
    auto loaded = load_bandwidth_limits(std::nullopt, throttle);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "no config directory (HOME or APPDATA is not set)");
}

// A refused file or request leaves the caps and the buckets exactly as they were.
TEST(BandwidthCaps, RefusedFilesAndRequestsLeaveTheCapsInForce) {
    ScratchFolder folder;
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    const fs::path path = folder.path() / "bandwidth.json";
    ASSERT_TRUE(set_bandwidth_limits(path, caps(20, 30), throttle).has_value());
    // Spending 1000 bytes takes the download bucket from its full 2,500,000 to 2,499,000. Applying
    // caps refills a bucket, so a refused request that applied them anyway would show as a changed
    // level at the end.
    EXPECT_EQ(take_download_tokens(throttle, 1000), nanoseconds::zero());
    // These are copies of the buckets, not views, so they keep the state from before the refusals.
    const auto download_before = throttle.download_bucket();
    const auto upload_before = throttle.upload_bucket();
    const std::string file_before = read_file(path);

    const std::string damaged = "bandwidth settings " + path.string() + " are damaged: ";
    struct FileCase {
        std::string content;
        std::string error;
    };
    const std::vector<FileCase> files = {
        {"{\"download_mbps\": 5, \"burst\": 9}",
         damaged + "unknown field `burst`, expected `download_mbps` or `upload_mbps` at line 1 column 28"},
        {"{\"download_mbps\": 0}", damaged + "bandwidth cap must be 1\u201310000 Mbps or none, got 0"},
        {"{\"upload_mbps\": 10001}", damaged + "bandwidth cap must be 1\u201310000 Mbps or none, got 10001"},
    };
    // Each damaged file must fail the load with the reader's full message and leave 20 and 30 in
    // force, whatever the file asked for.
    for (const auto& c : files) {
        write_file(path, c.content);
        auto loaded = load_bandwidth_limits(folder.path(), throttle);
        ASSERT_FALSE(loaded.has_value()) << c.content;
        EXPECT_EQ(loaded.error(), c.error);
        EXPECT_EQ(current_bandwidth_limits(throttle), caps(20, 30));
    }

    // The loop above overwrote the file with damaged content. Restoring the stored text gives the
    // next checks a known file to compare with.
    write_file(path, file_before);
    // Each request breaks one bound of one direction and keeps the other direction valid, so a
    // check that looked at a single cap would be caught.
    for (auto bad : {caps(0, 30), caps(10001, 30), caps(20, 0), caps(20, 10001)}) {
        auto set = set_bandwidth_limits(path, bad, throttle);
        ASSERT_FALSE(set.has_value());
        EXPECT_THAT(set.error(), StartsWith("bandwidth cap must be 1\u201310000 Mbps or none, got "));
        EXPECT_EQ(read_file(path), file_before);
    }

    // A cap that cannot be stored is not put in force either.
    write_file(folder.path() / "blocker", "");
    // Storing comes before applying. If the order were turned round, this failed save would leave
    // 1 and 1 in force with nothing on disk to match.
    auto unstored = set_bandwidth_limits(folder.path() / "blocker" / "bandwidth.json", caps(1, 1), throttle);
    ASSERT_FALSE(unstored.has_value());
    EXPECT_THAT(unstored.error(), StartsWith("bandwidth settings "));

    EXPECT_EQ(current_bandwidth_limits(throttle), caps(20, 30));
    // Both buckets must exist before they are dereferenced below.
    ASSERT_TRUE(throttle.download_bucket() && throttle.upload_bucket());
    // Exact comparison of the levels works because nothing was taken and the fake clock stood
    // still, so no refill changed them.
    EXPECT_EQ(throttle.download_bucket()->tokens, download_before->tokens);
    EXPECT_EQ(throttle.download_bucket()->last, download_before->last);
    EXPECT_EQ(throttle.upload_bucket()->tokens, upload_before->tokens);
}

TEST(BandwidthCaps, SetStoresThenAppliesAndAcceptsTheBounds) {
    ScratchFolder folder;
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    const fs::path path = folder.path() / "bandwidth.json";

    // The two ends of the allowed range are used at once, one per direction, so both bounds are
    // shown to be included.
    ASSERT_TRUE(set_bandwidth_limits(path, caps(10000, 1), throttle).has_value());
    EXPECT_EQ(current_bandwidth_limits(throttle), caps(10000, 1));
    EXPECT_EQ(read_file(path), "{\n  \"download_mbps\": 10000,\n  \"upload_mbps\": 1\n}");

    // Lifting the caps removes the buckets and still writes the file. An empty object is stored,
    // so the next load does not bring the old caps back.
    ASSERT_TRUE(set_bandwidth_limits(path, caps(std::nullopt, std::nullopt), throttle).has_value());
    EXPECT_EQ(current_bandwidth_limits(throttle), caps(std::nullopt, std::nullopt));
    EXPECT_FALSE(throttle.download_bucket().has_value());
    EXPECT_FALSE(throttle.upload_bucket().has_value());
    EXPECT_EQ(read_file(path), "{}");
}

TEST(BandwidthCaps, ProcessWideThrottleIsSharedAndStartsUncapped) {
    // The shared throttle must be the same object on another thread. This differs from the
    // per-thread binding, which starts out empty on a new thread.
    const ThrottleHandle& first = BandwidthThrottle::process();
    ThrottleHandle seen_elsewhere;
    on_new_thread([&] { seen_elsewhere = BandwidthThrottle::process(); });
    EXPECT_EQ(first.get(), seen_elsewhere.get());
    // This holds as long as nothing earlier in the process has set the shared caps. The other
    // tests here pass a throttle of their own for that reason, and new ones should too, since this
    // test leaves 8 Mbps in force.
    EXPECT_EQ(current_bandwidth_limits(), caps(std::nullopt, std::nullopt));

    ScratchFolder folder;
    ASSERT_TRUE(set_bandwidth_limits(folder.path() / "bandwidth.json", caps(8, std::nullopt)).has_value());
    EXPECT_EQ(current_bandwidth_limits(), caps(8, std::nullopt));
    auto loaded = load_bandwidth_limits(folder.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(current_bandwidth_limits(), caps(8, std::nullopt));
}

// ---- bucket arithmetic ---------------------------------------------------------------

TEST(BandwidthBuckets, DownloadBucketPassesOneSecondThenChargesDebt) {
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    // At 1 Mbps the bucket holds 125,000 bytes and refills at 125,000 bytes a second, so each byte
    // owed costs 8000 ns. The sums in the tests below rest on these numbers.
    apply_bandwidth_limits(throttle, caps(1, std::nullopt));

    // Taking exactly what the bucket holds brings it to zero, which is not yet a debt.
    EXPECT_EQ(take_download_tokens(throttle, 125000), nanoseconds::zero());
    EXPECT_EQ(take_download_tokens(throttle, 1), ns(8000));  // 1 byte at 125000 bytes/s
    // The debt is carried: another 999 bytes owe 1000 bytes in all.
    EXPECT_EQ(take_download_tokens(throttle, 999), ns(8'000'000));
    // Eight milliseconds bring back exactly the 1000 bytes owed. Taking zero bytes then reads the
    // level without changing it, and a level of zero owes nothing.
    clock.advance(ns(8'000'000));
    EXPECT_EQ(take_download_tokens(throttle, 0), nanoseconds::zero());
    // A long idle refills to one second's worth, not beyond.
    clock.advance(std::chrono::hours(1));
    // An hour would bring 450,000,000 bytes, but the level stops at 125,000. The next 125 bytes
    // therefore owe a full millisecond.
    EXPECT_EQ(take_download_tokens(throttle, 125000), nanoseconds::zero());
    EXPECT_EQ(take_download_tokens(throttle, 125), ns(1'000'000));
}

TEST(BandwidthBuckets, ApplyRefillsEvenWithTheSameCaps) {
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    apply_bandwidth_limits(throttle, caps(2, 2));
    EXPECT_EQ(take_download_tokens(throttle, 250000), nanoseconds::zero());
    EXPECT_EQ(take_upload_tokens(throttle, 250000), std::nullopt);
    // At 2 Mbps the rate is 250,000 bytes a second, so 250 bytes take 1 ms. The download goes into
    // debt by this call, while the refused upload leaves its bucket at zero.
    EXPECT_EQ(take_download_tokens(throttle, 250), ns(1'000'000));
    EXPECT_EQ(take_upload_tokens(throttle, 250), ns(1'000'000));

    // The clock has not moved, so the full buckets found below can come only from this call.
    // Applying caps starts both directions afresh and forgets the debt.
    apply_bandwidth_limits(throttle, caps(2, 2));
    EXPECT_EQ(take_download_tokens(throttle, 250000), nanoseconds::zero());
    EXPECT_EQ(take_upload_tokens(throttle, 250000), std::nullopt);
}

TEST(BandwidthBuckets, UploadWaitsForItsSizeAndLargeUploadsGoWhenFull) {
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    apply_bandwidth_limits(throttle, caps(std::nullopt, 1));
    // With an upload cap alone, downloads stay free.
    EXPECT_EQ(take_download_tokens(throttle, 10'000'000), nanoseconds::zero());

    // More than one second's worth goes through a full bucket and leaves a debt.
    EXPECT_EQ(take_upload_tokens(throttle, 200000), std::nullopt);
    // A full bucket of 125,000 less 200,000 bytes is -75,000.
    EXPECT_EQ(throttle.upload_bucket()->tokens, -75000.0);
    // The next upload waits until the bucket holds its own size again; asking
    // takes nothing.
    EXPECT_EQ(take_upload_tokens(throttle, 50000), ns(1'000'000'000));
    // The same answer twice shows that a refused upload is not charged: the way from -75,000 up to
    // 50,000 is 125,000 bytes, or one second, both times.
    EXPECT_EQ(take_upload_tokens(throttle, 50000), ns(1'000'000'000));
    clock.advance(ns(500'000'000));
    // After half a second the level is -12,500, so 62,500 bytes are still to come, which is
    // another half second.
    EXPECT_EQ(take_upload_tokens(throttle, 50000), ns(500'000'000));
    clock.advance(ns(500'000'000));
    EXPECT_EQ(take_upload_tokens(throttle, 50000), std::nullopt);
    // The upload went as soon as the level reached its 50,000 bytes, and taking them left exactly
    // zero.
    EXPECT_EQ(throttle.upload_bucket()->tokens, 0.0);
    // An upload larger than the bucket waits for a full bucket, not for its
    // own size.
    EXPECT_EQ(take_upload_tokens(throttle, 512 + 1'000'000), ns(1'000'000'000));
    clock.advance(ns(1'000'000'000));
    // The target is the smaller of the upload's size and the bucket's. An upload of 1,000,512
    // bytes could never find its own size in a bucket of 125,000 and would otherwise wait forever.
    EXPECT_EQ(take_upload_tokens(throttle, 512 + 1'000'000), std::nullopt);
}

TEST(BandwidthBuckets, EdgeValuesStayInRange) {
    FakeClock clock;
    BandwidthThrottle throttle(clock.function());
    apply_bandwidth_limits(throttle, caps(1, 1));
    // An absurd byte count gives the longest wait rather than overflowing.
    EXPECT_EQ(take_download_tokens(throttle, std::numeric_limits<std::uint64_t>::max()), nanoseconds::max());
    // The bucket is full, so even this upload may go. Its debt is what makes the next single byte
    // wait for the longest time.
    EXPECT_EQ(take_upload_tokens(throttle, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(take_upload_tokens(throttle, 1), nanoseconds::max());

    // A clock that steps back refills nothing and keeps the later instant.
    apply_bandwidth_limits(throttle, caps(1, std::nullopt));
    EXPECT_EQ(take_download_tokens(throttle, 125000), nanoseconds::zero());
    const auto last = throttle.download_bucket()->last;
    clock.advance(-std::chrono::seconds(5));
    // Going by the clock alone, five seconds back would take 625,000 bytes away. The level stays
    // at zero instead, so 125 bytes owe just their own millisecond.
    EXPECT_EQ(take_download_tokens(throttle, 125), ns(1'000'000));
    // Had the earlier instant been kept, the same five seconds would be credited a second time
    // when the clock caught up.
    EXPECT_EQ(throttle.download_bucket()->last, last);

    // A cap that was never checked still gives a rate of at least one byte a second.
    apply_bandwidth_limits(throttle, caps(0, std::nullopt));
    EXPECT_EQ(throttle.download_bucket()->rate, 1.0);
    // The bucket of such a cap holds one byte, so three bytes leave a debt of two, paid at one
    // byte a second. The floor on the rate also keeps the wait from being divided by zero.
    EXPECT_EQ(take_download_tokens(throttle, 3), ns(2'000'000'000));
}

// ---- throttled downloads on bound and unbound threads --------------------------------

constexpr std::size_t one_million = 1'000'000;

TEST(ThrottledDownload, BoundThreadSleepsExactlyWhatTheBucketCharges) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));

    std::vector<nanoseconds> sleeps;
    std::string body;
    std::size_t largest_read = 0;
    on_new_thread([&] {
        // The binding must be in place before the reader is made, because the reader gets its
        // throttle from the thread that creates it.
        install_thread_throttle(throttle);
        MemoryReader source(one_million);
        auto reader = ThrottledReader::for_this_thread(source, RecordingSleep{&clock, &sleeps, {}});
        // The limit is one byte more than the body, so the transfer ends with the body and not at
        // the limit.
        auto got = reader.read_to_end(body, one_million + 1);
        ASSERT_TRUE(got.has_value());
        largest_read = source.largest_read();
    });
    EXPECT_EQ(body.size(), one_million);
    // The source would fill a buffer of any size, so this limit comes from the throttled reader.
    // Small reads spread the waiting over the transfer instead of giving one long pause.
    EXPECT_EQ(largest_read, throttled_read_max);

    // 125000 bytes pass free; seven reads of 16384 leave 10312, the eighth
    // owes 6072 bytes; every further full read owes its 16384 bytes, and the
    // last 576 bytes owe themselves.
    std::vector<nanoseconds> expected;
    expected.push_back(ns(48'576'000));
    // After eight reads 868,928 bytes remain, which is 53 times 16,384 plus 576. Each sleep brings
    // the level back to exactly zero, so each of these reads owes its own size.
    for (int k = 0; k < 53; ++k) expected.push_back(ns(131'072'000));
    expected.push_back(ns(4'608'000));
    EXPECT_EQ(sleeps, expected);

    nanoseconds total{};
    // Summing the sleeps checks the rate as a whole: only the first 125,000 bytes are free,
    // however the reads are cut.
    for (auto s : sleeps) total += s;
    EXPECT_EQ(total, std::chrono::seconds(7));  // (1000000 - 125000) / 125000
}

TEST(ThrottledDownload, UnboundThreadIsNeverThrottled) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));

    std::vector<nanoseconds> sleeps;
    std::string body;
    std::size_t largest_read = 0;
    on_new_thread([&] {
        MemoryReader source(one_million);
        auto reader = ThrottledReader::for_this_thread(source, RecordingSleep{&clock, &sleeps, {}});
        // A capped throttle exists, but nothing bound it to this thread, so the reader has none
        // and goes straight to the source.
        EXPECT_EQ(reader.throttle(), nullptr);
        ASSERT_TRUE(reader.read_to_end(body, one_million + 1).has_value());
        largest_read = source.largest_read();
    });
    EXPECT_EQ(body.size(), one_million);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_GT(largest_read, throttled_read_max);  // reads are not cut either
    EXPECT_EQ(throttle->download_bucket()->tokens, 125000.0);  // nothing was counted
}

TEST(ThrottledDownload, CapChangesReachTransfersAlreadyRunning) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));

    std::vector<nanoseconds> sleeps;
    // While the download sleeps, the user raises the cap to 10 Mbps (after the
    // third sleep) and later lifts it (after the fifth).
    auto change = [&](std::size_t sleep_number) {
        // The third sleep follows the tenth read. The new bucket starts full with 1,250,000 bytes,
        // and the running reader meets it at its next read because it asks the throttle each time
        // instead of keeping a copy of the cap.
        if (sleep_number == 3) apply_bandwidth_limits(*throttle, caps(10, std::nullopt));
        // The fifth sleep follows read 88, so the last 12 of the 100 reads find no bucket.
        if (sleep_number == 5) apply_bandwidth_limits(*throttle, caps(std::nullopt, std::nullopt));
    };
    std::string body;
    on_new_thread([&] {
        install_thread_throttle(throttle);
        // The body is a whole number of full reads, which keeps the trace below free of a short
        // last piece.
        MemoryReader source(100 * throttled_read_max);
        auto reader = ThrottledReader::for_this_thread(source, RecordingSleep{&clock, &sleeps, change});
        ASSERT_TRUE(reader.read_to_end(body, 1u << 30).has_value());
    });
    EXPECT_EQ(body.size(), 100 * throttled_read_max);
    // At 1 Mbps: 6072 bytes owed after the eighth read, then 16384 twice.
    // At 10 Mbps the new full bucket (1250000) lasts 76 reads; the 77th owes
    // 11568 bytes, the next 16384. Without a cap the remaining reads are free.
    EXPECT_EQ(sleeps, (std::vector<nanoseconds>{ns(48'576'000), ns(131'072'000), ns(131'072'000),
                                                 ns(9'254'400), ns(13'107'200)}));
}

TEST(ThrottledDownload, TransfersShareOneBudget) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));

    std::vector<nanoseconds> sleeps;
    on_new_thread([&] {
        install_thread_throttle(throttle);
        MemoryReader first_source(one_million / 2);
        MemoryReader second_source(one_million / 2);
        auto first = ThrottledReader::for_this_thread(first_source, RecordingSleep{&clock, &sleeps, {}});
        auto second = ThrottledReader::for_this_thread(second_source, RecordingSleep{&clock, &sleeps, {}});
        // A buffer of exactly the largest throttled read means each call is one read, so the two
        // transfers take strict turns at the bucket.
        std::byte buffer[throttled_read_max];
        std::size_t total = 0;
        for (;;) {
            auto a = first.read(buffer);
            auto b = second.read(buffer);
            ASSERT_TRUE(a && b);
            total += *a + *b;
            // Both must report the end. The bodies are equally long, and the closing reads of zero
            // bytes add no cost.
            if (*a == 0 && *b == 0) break;
        }
        EXPECT_EQ(total, one_million);
    });
    nanoseconds total{};
    for (auto s : sleeps) total += s;
    // Two half-size downloads together cost what one whole one costs.
    EXPECT_EQ(total, std::chrono::seconds(7));
}

TEST(ThrottledDownload, ReadErrorsPassThroughAndCostNothing) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));
    std::vector<nanoseconds> sleeps;
    FailingReader source;
    // The throttle is handed over directly here, so no thread binding is needed.
    ThrottledReader reader(source, RecordingSleep{&clock, &sleeps, {}}, throttle);
    std::string out;
    auto got = reader.read_to_end(out, 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::make_error_code(std::errc::connection_reset));
    EXPECT_TRUE(sleeps.empty());
    // The bucket is still full: bytes are charged after a read has delivered them, not when they
    // are asked for.
    EXPECT_EQ(throttle->download_bucket()->tokens, 125000.0);
}

TEST(ThrottledDownload, ReadExactAndLimitedReadsCountEveryByte) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));
    std::vector<nanoseconds> sleeps;

    MemoryReader source(200000);
    ThrottledReader reader(source, RecordingSleep{&clock, &sleeps, {}}, throttle);
    std::vector<std::byte> exact(130000);
    // Seven full reads leave 10,312 bytes in the bucket and the eighth brings the last 15,312, so
    // there is a single sleep for the 5000 missing.
    ASSERT_TRUE(reader.read_exact(exact).has_value());
    EXPECT_EQ(sleeps, (std::vector<nanoseconds>{ns(40'000'000)}));  // 5000 bytes owed

    std::string rest;
    // The limit stops this read with 20,000 of the 200,000 bytes still in the source, fewer than
    // the next request wants.
    auto got = reader.read_to_end(rest, 50000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 50000u);
    std::vector<std::byte> too_much(30000);
    auto short_read = reader.read_exact(too_much);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error(), unexpected_eof_error());
    EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");

    nanoseconds total{};
    for (auto s : sleeps) total += s;
    // The failed read still consumed the last 20,000 bytes, and they are paid for like the rest.
    // That is why the sum covers the whole source.
    EXPECT_EQ(total, ns(600'000'000));  // (200000 - 125000) / 125000
}

TEST(ThrottledDownload, PacerCountsPushedPiecesInSteps) {
    FakeClock clock;
    auto throttle = std::make_shared<BandwidthThrottle>(clock.function());
    apply_bandwidth_limits(*throttle, caps(1, std::nullopt));
    std::vector<nanoseconds> sleeps;

    on_new_thread([&] {
        DownloadPacer unbound = DownloadPacer::for_this_thread(RecordingSleep{&clock, &sleeps, {}});
        // This pacer was made before the thread had a throttle, so its ten million bytes neither
        // sleep nor touch the bucket used below.
        unbound.received(10'000'000);
        install_thread_throttle(throttle);
        DownloadPacer pacer = DownloadPacer::for_this_thread(RecordingSleep{&clock, &sleeps, {}});
        // For data that arrives by itself, the pacer charges bytes already received and sleeps
        // afterwards. These 40,000 fit in the full bucket and pass without a wait.
        pacer.received(40000);
        pacer.received(100000);
    });
    // 85000 left after the first piece; the second is counted as six steps of
    // 16384 and one of 1696: the sixth owes 13304 bytes, the last its own.
    EXPECT_EQ(sleeps, (std::vector<nanoseconds>{ns(106'432'000), ns(13'568'000)}));
}

TEST(ThrottleBinding, BindingIsPerThreadAndReplaceable) {
    auto first = std::make_shared<BandwidthThrottle>();
    auto second = std::make_shared<BandwidthThrottle>();
    on_new_thread([&] {
        EXPECT_EQ(thread_throttle(), nullptr);
        install_thread_throttle(first);
        EXPECT_EQ(thread_throttle(), first);
        // A thread started from a bound one inherits nothing, so a worker that should be throttled
        // has to install the binding itself.
        on_new_thread([] { EXPECT_EQ(thread_throttle(), nullptr); });
        install_thread_throttle(second);
        EXPECT_EQ(thread_throttle(), second);
        // One owner, the local variable, is left. A count above one would mean the thread still
        // held on to a throttle it no longer uses.
        EXPECT_EQ(first.use_count(), 1);  // the earlier binding was released
    });
    // The count can be relied on here because the helper has joined the thread, and its
    // thread-local handle was destroyed before that.
    EXPECT_EQ(second.use_count(), 1);  // and the binding ends with its thread
}

}  // namespace
}  // namespace tolvek
