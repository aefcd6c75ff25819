// The support bundle: its text byte for byte against golden files made by an
// independent reference, the secrets taken out of URLs, the machine's roles,
// the file name and folder, the file's mode and refusal of planted links,
// and the whole command against a loopback gateway.
#include "support_bundle.hpp"

#include "support/python_reference.hpp"
#include "support/release_server.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <sstream>

#include <sys/stat.h>

namespace tolvek {
namespace {

using test::read_file;
using test::ScratchDir;
using test::write_file;

// Builds support bundles from known input and compares the node's text, names, folders and files
// with what is expected. The first helpers turn one fixture case into the node's own structs, and
// node_text feeds these through build_support_bundle and support_bundle_json, so a golden mismatch
// can come from either step. One Python script acts as the second opinion in three modes: golden,
// strip and names. The file tests work on real folders and modes in a scratch folder. The command
// tests go through CommandFixture, which must outlive the input and sources it hands out, because
// both point back into it.
const std::filesystem::path data_dir = std::filesystem::path(TOLVEK_TEST_DATA_DIR) / "support_bundle";

// A missing key and an explicit null both become nullopt, so the fixture may use either. A value
// of the wrong type makes get throw, which fails the test.
template <class T>
std::optional<T> opt(const nlohmann::json& j, const char* key) {
    // The contains test has to come first: on a const json, operator[] with a key that is not
    // there is undefined behaviour.
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<T>();
}

// Gives a JSON number as 128 bits. Numbers up to 64 bits are taken exactly; whatever the parser
// did not store as unsigned becomes the maximum.
u128 big(const nlohmann::json& j) {
    // nlohmann reads integers past 64 bits as doubles; the fixture's largest
    // value is the greatest 128-bit number, written as such.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // All bits set, 2^128 - 1. A negative or fractional number in the fixture would land here too,
    // so created_at_ms must be a whole number from 0 up.
    return ~u128{0};
}

// A word that is not listed counts as Info, so a misspelt status in the fixture shows up as a
// difference in the bundle text and not as a parse error.
CheckStatus status_of(const std::string& word) {
    if (word == "pass") return CheckStatus::Pass;
    if (word == "warn") return CheckStatus::Warn;
    if (word == "fail") return CheckStatus::Fail;
    return CheckStatus::Info;
}

// Names of checks live as long as the test program.
std::string_view keep(const std::string& text) {
    // The strings sit behind unique_ptr because the vector moves its elements when it grows. A
    // short string keeps its characters inside the object, so moving the string itself would leave
    // the views returned earlier dangling.
    static std::vector<std::unique_ptr<std::string>> kept;
    kept.push_back(std::make_unique<std::string>(text));
    return *kept.back();
}

// Reads one task row of the fixture. The optional fields go through opt, while seq, at_ms, id and
// task must be present with the right type.
TaskRow task_of(const nlohmann::json& t) {
    TaskRow row;
    row.seq = t["seq"].get<std::uint64_t>();
    row.at_ms = t["at_ms"].get<std::uint64_t>();
    // Every word other than "checker" gives Provider.
    row.role = t["role"] == "checker" ? TaskRole::Checker : TaskRole::Provider;
    static const std::vector<std::pair<std::string, TaskOutcome>> outcomes = {
        {"leased", TaskOutcome::Leased},       {"committed", TaskOutcome::Committed},
        {"submitted", TaskOutcome::Submitted}, {"failed", TaskOutcome::Failed},
        {"released", TaskOutcome::Released},   {"skipped", TaskOutcome::Skipped},
        {"dropped", TaskOutcome::Dropped},     {"fraud_proof_submitted", TaskOutcome::FraudProofSubmitted}};
    // A word that is not in the table leaves row.outcome at its default, so a new outcome needs an
    // entry above before the fixture can use it.
    for (const auto& [word, outcome] : outcomes) {
        if (t["outcome"] == word) row.outcome = outcome;
    }
    row.id = t["id"];
    row.task = t["task"];
    row.package = opt<std::string>(t, "package");
    row.runtime_ms = opt<std::uint64_t>(t, "runtime_ms");
    row.check = opt<std::string>(t, "check");
    row.code = opt<std::string>(t, "code");
    row.reason = opt<std::string>(t, "reason");
    return row;
}

// A null benchmark means that none was saved, and the bundle gets nullopt. Otherwise both the
// report and the server's verdict on it are read.
std::optional<SavedBench> bench_of(const nlohmann::json& b) {
    if (b.is_null()) return std::nullopt;
    SavedBench saved;
    const auto& r = b["report"];
    saved.report.version = r["version"];
    saved.report.app_version = r["app_version"];
    saved.report.at_ms = r["at_ms"].get<std::uint64_t>();
    saved.report.cpu = opt<std::string>(r, "cpu");
    saved.report.cores = r["cores"];
    saved.report.ram_gb = opt<std::uint32_t>(r, "ram_gb");
    saved.report.gpu_model = opt<std::string>(r, "gpu_model");
    saved.report.vram_gb = opt<std::uint32_t>(r, "vram_gb");
    for (const auto& item : r["items"]) saved.report.items.push_back({item["id"], item["measured_ms"], item["output_hash"]});
    const auto& s = b["server"];
    // The state picks the alternative of the verdict: pending carries a reason, the other two an
    // optional tier. Any word besides "pending" and "verified" ends as Mismatch.
    if (s["state"] == "pending") saved.server.value = ServerVerdict::Pending{s["reason"]};
    else if (s["state"] == "verified") saved.server.value = ServerVerdict::Verified{opt<std::string>(s, "tier")};
    else saved.server.value = ServerVerdict::Mismatch{opt<std::string>(s, "tier")};
    return saved;
}

// The bundle text of one case of the fixture, made by the node's code.
std::string node_text(const nlohmann::json& c) {
    const auto& b = c["bundle"];
    // node_id and checker stay optional, because the bundle tells "not known" from an empty or
    // false value. The gateway and provider must be given.
    BundleMachine machine{opt<std::string>(b["machine"], "node_id"), b["machine"]["gateway"],
                          b["machine"]["provider"], opt<bool>(b["machine"], "checker")};
    DesktopSettings settings{b["settings"]["start_on_open"], b["settings"]["paused"], std::nullopt};
    if (auto until = opt<std::uint64_t>(b["settings"], "pause_until_ms")) settings.pause_until_ms = *until;
    std::vector<SelfCheck> checks;
    for (const auto& x : b["self_tests"]) {
        // SelfCheck holds the name and the code as views, not as strings. The text read here dies
        // at the end of the if, so keep stores a copy that outlives the checks.
        std::optional<std::string_view> code;
        if (auto text = opt<std::string>(x, "code")) code = keep(*text);
        checks.push_back({keep(x["name"]), status_of(x["status"]), x["detail"], opt<std::string>(x, "fix"), code});
    }
    HardwareSummary hw;
    hw.os = b["hardware"]["os"];
    hw.cpu = opt<std::string>(b["hardware"], "cpu");
    hw.cores = b["hardware"]["cores"];
    hw.ram_bytes = opt<std::uint64_t>(b["hardware"], "ram_bytes");
    hw.disk_free_bytes = opt<std::uint64_t>(b["hardware"], "disk_free_bytes");
    for (const auto& g : b["hardware"]["gpus"]) {
        GpuInfo gpu{g["index"], g["name"], opt<std::uint64_t>(g, "vram_mb"), opt<std::uint64_t>(g, "vram_used_mb"),
                    opt<std::string>(g, "driver"), opt<std::uint32_t>(g, "temp_c"), opt<std::uint32_t>(g, "util_pct"),
                    std::nullopt};
        // The fixture gives the power as text, and from_chars reads it straight into a float,
        // whatever the locale. Going through a double first could round twice and change the last
        // digit written. Text that is not a number leaves 0.
        if (auto power = opt<std::string>(g, "power_w")) {
            float watts = 0;
            std::from_chars(power->data(), power->data() + power->size(), watts);
            gpu.power_w = watts;
        }
        hw.gpus.push_back(gpu);
    }
    std::vector<EventLine> log;
    for (const auto& e : b["log"]) log.push_back({e["seq"], e["at_ms"].get<std::uint64_t>(), e["text"]});
    std::vector<TaskRow> tasks;
    for (const auto& t : b["tasks"]) tasks.push_back(task_of(t));
    SupportBundle bundle = build_support_bundle(machine, settings, checks, hw, bench_of(b["benchmark"]), log, tasks,
                                                big(b["created_at_ms"]));
    // The home folder is handed to the writing step, not to the building step, so the bundle
    // struct is made without knowing it. A null or missing home passes nullopt.
    return support_bundle_json(bundle, opt<std::string>(c, "home"));
}

TEST(SupportBundleText, MatchesTheGoldenFilesByteForByte) {
    auto fixture = nlohmann::json::parse(read_file(data_dir / "input.json"));
    // The golden files are what the reference makes of the fixture today.
    ScratchDir fresh;
    // The reference writes the golden files anew into a scratch folder. The loop can then tell two
    // failures apart: the stored golden file no longer fits the fixture, or the node's text
    // differs from the golden file.
    ASSERT_EQ(test::run_python_reference("support_bundle_ref.py",
                                         {"golden", (data_dir / "input.json").string(), fresh.path().string()}),
              0);
    // Pins the number of cases, so that a fixture that lost some, or all, cannot pass by giving
    // the loop less to do.
    ASSERT_EQ(fixture["cases"].size(), 3u);
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["name"];
        const std::string golden = read_file(data_dir / (name + ".json"));
        EXPECT_EQ(read_file(fresh / (name + ".json")), golden) << name << ": golden file out of date";
        const std::string text = node_text(c);
        EXPECT_EQ(text, golden) << name;
        EXPECT_NE(text.back(), '\n') << name;
        // An empty home would be found at position 0 of every text, and a single character such as
        // "/" can occur for other reasons, so only a longer home must be absent.
        if (c["home"].get<std::string>().size() > 1) {
            EXPECT_EQ(text.find(c["home"].get<std::string>()), std::string::npos) << name;
        }
    }
}

TEST(SupportBundleText, KeepsTheFiftyNewestTaskRows) {
    auto fixture = nlohmann::json::parse(read_file(data_dir / "input.json"));
    std::vector<TaskRow> rows;
    for (const auto& t : fixture["cases"][0]["bundle"]["tasks"]) rows.push_back(task_of(t));
    // 51 rows are one more than the bundle keeps, just enough for the last count below to push one
    // row out.
    ASSERT_EQ(rows.size(), 51u);
    for (std::size_t count : {0u, 1u, 50u, 51u}) {
        // Takes the last count rows, so each input ends with the same newest row. Count 0 gives an
        // empty vector.
        std::vector<TaskRow> given(rows.end() - static_cast<std::ptrdiff_t>(count), rows.end());
        auto bundle = build_support_bundle({}, {}, {}, {}, {}, {}, given, 0);
        ASSERT_EQ(bundle.tasks.size(), std::min<std::size_t>(count, 50)) << count;
        if (!bundle.tasks.empty()) {
            EXPECT_EQ(bundle.tasks.back().seq, rows.back().seq) << count;
            // The kept rows are the tail of the input in unchanged order. With 51 given, 50 remain
            // and the front must be rows[1]; with 1 given, the front is rows[50]. An empty result
            // is skipped above because it has no front or back.
            EXPECT_EQ(bundle.tasks.front().seq, rows[rows.size() - bundle.tasks.size()].seq) << count;
        }
    }
}

TEST(SupportBundleText, UrlSecretsTakenOut) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"https://user:pw@gw.example/v1?token=x", "https://gw.example/v1"},
        {"see http://a@b@h.example:81/p?q=1#frag, then", "see http://h.example:81/p, then"},
        {"https://h.example/?a=1", "https://h.example/"},
        {"https://h.example/?", "https://h.example/?"},  // an empty query ends like a sentence
        {"https://h.example#a?b", "https://h.example"},
        {"https://h.example/p#access_token=s3cret", "https://h.example/p"},
        {"cannot reach https://u:p@h.example/?k=v: refused", "cannot reach https://h.example/: refused"},
        {"(HTTP://U@H.example/x?y).", "(HTTP://H.example/x)."},
        {"\"https://u@h/?a\" 'http://v@i?b'", "\"https://h/\" 'http://i'"},
        {"https:// alone", "https:// alone"},
        {"https://h.example/a@b?c", "https://h.example/a@b"},
        // Any scheme: user part, query and fragment go.
        {"relay wss://u:pw@relay.example:443/ws?token=t#x closed", "relay wss://relay.example:443/ws closed"},
        {"ftp://u:p@h/?q", "ftp://h/"},
        {"git+ssh://me:pw@git.example/r.git", "git+ssh://git.example/r.git"},
        {"Redis://:pw@cache:6379", "Redis://cache:6379"},
        // The scheme is the run of scheme characters before "://" from its
        // first letter on, whatever comes before it.
        {"xhttps://u@h", "xhttps://h"},
        {"a-b.c+d://u@h#f", "a-b.c+d://h"},
        {"1https://u:p@h and +x://u@h and 9.-https://u@h/?q", "1https://h and +x://h and 9.-https://h/"},
        {"://u@h", "://u@h"},
        {"mailto:u@h.example?subject=x", "mailto:u@h.example?subject=x"},
        // Slashes the parser reads as such: escaped, backslashes, none.
        {"{\"url\":\"https:\\/\\/u:p@h.example\\/x?t=1\"}", "{\"url\":\"https:\\/\\/h.example\\/x\"}"},
        {"http:\\\\u:p@h/x and http:user:pw@host/y", "http:\\\\h/x and http:host/y"},
        {"tag:u@h and key:/u@h", "tag:u@h and key:/u@h"},
        {"file:///home/u@h/x and file://u@h/x", "file:///home/u@h/x and file://h/x"},
        // A password holding a "/": the URL does not parse, all up to the last "@" goes.
        {"https://u:pa/ss@h.example/x", "https://h.example/x"},
    };
    // The inputs are collected in table order, and the reference answers in the same order, so the
    // results are matched by index.
    nlohmann::json texts = nlohmann::json::array();
    for (const auto& c : cases) {
        EXPECT_EQ(strip_url_secrets(c.in), c.out) << c.in;
        texts.push_back(c.in);
    }
    // The reference reads the rule on its own and comes to the same texts.
    ScratchDir dir;
    write_file(dir / "in.json", texts.dump());
    ASSERT_EQ(test::run_python_reference("support_bundle_ref.py",
                                         {"strip", (dir / "in.json").string(), (dir / "out.json").string()}),
              0);
    const auto stripped = nlohmann::json::parse(read_file(dir / "out.json"));
    // Must hold before the loop, which indexes cases with the position in the reference's answer.
    ASSERT_EQ(stripped.size(), std::size(cases));
    for (std::size_t i = 0; i < stripped.size(); ++i) EXPECT_EQ(stripped[i], cases[i].out) << cases[i].in;
}

TEST(SupportBundleMachine, RolesFromTheProfile) {
    // Without a node id there is no provider and the checker is unknown, even when the profile has
    // both roles set. Roles that are given decide both answers. Without roles the id decides:
    // "chk-9" gives a checker and no provider, "node-1" a provider and an unknown checker.
    struct Case {
        Profile profile;
        bool provider;
        // nullopt stands for "not known" and must not turn into false.
        std::optional<bool> checker;
    } cases[] = {
        {Profile{}, false, std::nullopt},
        {Profile{"node-1", {}, {}, Roles{true, true}}, true, true},
        {Profile{"node-1", {}, {}, Roles{false, false}}, false, false},
        {Profile{"chk-9", {}, {}, std::nullopt}, false, true},
        {Profile{"node-1", {}, {}, std::nullopt}, true, std::nullopt},
        {Profile{std::nullopt, {}, {}, Roles{true, true}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto machine = bundle_machine(c.profile, std::nullopt);
        EXPECT_EQ(machine.node_id, c.profile.node_id);
        EXPECT_EQ(machine.provider, c.provider) << c.profile.node_id.value_or("none");
        EXPECT_EQ(machine.checker, c.checker) << c.profile.node_id.value_or("none");
    }
    // The address given as second argument wins over the one in the profile, but one made of
    // blanks counts as not given and the profile's is used.
    Profile with_url{"node-1", "https://profile.example", {}, {}};
    EXPECT_EQ(bundle_machine(with_url, std::nullopt).gateway, "https://profile.example");
    EXPECT_EQ(bundle_machine(with_url, "https://env.example").gateway, "https://env.example");
    EXPECT_EQ(bundle_machine(with_url, "  ").gateway, "https://profile.example");
}

TEST(SupportBundleFile, NamesInUtc) {
    // Milliseconds are cut off, not rounded: 999 still gives second 0, and 86'399'999 is the last
    // second of the first day. 951'782'400'000 falls on 29 February 2000, a leap day in a century
    // year. From the year 10000 on the year takes five digits and the name grows by one.
    struct Case {
        u128 ms;
        std::string name;
    } cases[] = {
        {0, "tolvek-support-19700101-000000.json"},
        {999, "tolvek-support-19700101-000000.json"},
        {86'399'999, "tolvek-support-19700101-235959.json"},
        {951'782'400'000, "tolvek-support-20000229-000000.json"},
        {1'781'690'123'456, "tolvek-support-20260617-095523.json"},
        {253'402'300'799'000, "tolvek-support-99991231-235959.json"},
        {253'402'300'800'000, "tolvek-support-100000101-000000.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(support_bundle_file_name(c.ms), c.name) << u128_to_string(c.ms);
    // The greatest time still gives a name.
    EXPECT_TRUE(support_bundle_file_name(~u128{0}).starts_with("tolvek-support-"));

    // Across the calendar, against the reference's calendar.
    ScratchDir dir;
    std::vector<std::string> args = {"names", (dir / "names.txt").string()};
    std::vector<u128> times;
    // A fixed seed gives the same 400 times on every run, so a failure can be repeated. It must
    // not be 0, because the shifts and xors below would then yield 0 forever.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 400; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder keeps each time below the first instant of the year 10000, so all names
        // here have a year of four digits.
        u128 ms = x % 253'402'300'800'000ULL;
        times.push_back(ms);
        args.push_back(u128_to_string(ms));
    }
    ASSERT_EQ(test::run_python_reference("support_bundle_ref.py", args), 0);
    std::istringstream expected(read_file(dir / "names.txt"));
    // The reference writes one name per line in the order of its arguments. Too few lines end the
    // test at the getline check.
    for (u128 ms : times) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        EXPECT_EQ(support_bundle_file_name(ms), line) << u128_to_string(ms);
    }
}

TEST(SupportBundleFile, DownloadsFolderChoice) {
    ScratchDir root;
    std::filesystem::create_directories(root / "with/Downloads");
    std::filesystem::create_directories(root / "without");
    std::filesystem::create_directories(root / "filed");
    write_file(root / "filed/Downloads", "not a folder");
    std::filesystem::create_directories(root / "linked");
    std::filesystem::create_symlink(root / "with/Downloads", root / "linked/Downloads");
    std::filesystem::create_directories(root / "profile/Downloads");
    const std::string r = root.path().string();
    // A HOME that is set but empty still counts as set, so USERPROFILE is not asked and the
    // configuration folder comes out relative. USERPROFILE alone can lead to its Downloads folder
    // but to no configuration folder. With neither variable the answer is nullopt, even when
    // TOLVEK_NODE_CONFIG_DIR is set.
    struct Case {
        const char* what;
        FixedEnvironment env;
        std::optional<std::string> folder;
    } cases[] = {
        {"home with Downloads", {{"HOME", r + "/with"}, {"USERPROFILE", r + "/profile"}}, r + "/with/Downloads"},
        {"home without Downloads", {{"HOME", r + "/without"}}, r + "/without/.config/tolvek-node"},
        {"Downloads is a file", {{"HOME", r + "/filed"}, {"TOLVEK_NODE_CONFIG_DIR", r + "/cfg"}}, r + "/cfg"},
        {"Downloads is a link to a folder", {{"HOME", r + "/linked"}}, r + "/linked/Downloads"},
        {"only USERPROFILE", {{"USERPROFILE", r + "/profile"}}, r + "/profile/Downloads"},
        {"HOME empty: relative, USERPROFILE not asked", {{"HOME", ""}, {"USERPROFILE", r + "/profile"}},
         ".config/tolvek-node"},
        {"no Downloads and no configuration folder", {{"USERPROFILE", r + "/without"}}, std::nullopt},
        {"neither variable", {{"TOLVEK_NODE_CONFIG_DIR", r + "/cfg"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = support_downloads_dir(c.env);
        // Compared as strings, because comparing paths goes element by element and would let a
        // doubled slash pass.
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder) << c.what;
    }
}

TEST(SupportBundleFile, WrittenPrivatelyAndNeverThroughALink) {
    ScratchDir dir;
    // With this mask a file created with 0666 would come out as 0644. The private modes checked
    // below must therefore come from the writer and not from a strict mask of the shell that runs
    // the tests.
    const mode_t old_mask = ::umask(022);
    auto saved = write_support_bundle(dir / "a/b", "bundle.json", "{\n  \"x\": 1\n}");
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->path, dir / "a/b/bundle.json");
    // Two bytes for the brace and line feed, eight for the indented member, two for the line feed
    // and closing brace.
    EXPECT_EQ(saved->size_bytes, 12u);
    EXPECT_EQ(read_file(saved->path), "{\n  \"x\": 1\n}");
    struct stat st{};
    ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
    // The mask 07777 also covers the set-user-id, set-group-id and sticky bits, so none of them
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Folders it makes are private whatever the umask: the one it ever makes
    // is the configuration folder, when there is no Downloads folder.
    for (const char* made : {"a", "a/b"}) {
        ASSERT_EQ(::stat((dir / made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }

    // An existing, longer, readable file is cut and made private.
    write_file(dir / "a/b/bundle.json", std::string(100, 'x'), 0644);
    // The old file has 100 bytes and the new text 5. Without cutting it first, 95 old bytes would
    // follow the new text, and without a change of mode it would stay at 0644.
    saved = write_support_bundle(dir / "a/b", "bundle.json", "short");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(read_file(dir / "a/b/bundle.json"), "short");
    ASSERT_EQ(::stat((dir / "a/b/bundle.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link planted at the path is refused; its target keeps its content.
    write_file(dir / "target", "precious", 0644);
    std::filesystem::create_symlink(dir / "target", dir / "a/b/planted.json");
    auto refused = write_support_bundle(dir / "a/b", "planted.json", "bundle");
    ASSERT_FALSE(refused.has_value());
    // ELOOP is what open reports on Linux when O_NOFOLLOW meets a symbolic link as the last part
    // of the path.
    EXPECT_EQ(refused.error(), std::error_code(ELOOP, std::generic_category()));
    // The expected text is the system's message with the number behind it, built here from
    // strerror so that the wording of the platform does not matter.
    EXPECT_EQ(os_error_text(refused.error()), std::string(std::strerror(ELOOP)) + " (os error " +
                                                  std::to_string(ELOOP) + ")");
    EXPECT_EQ(read_file(dir / "target"), "precious");
    // A dangling link would create its target: refused as well.
    std::filesystem::create_symlink(dir / "nowhere", dir / "a/b/dangling.json");
    EXPECT_FALSE(write_support_bundle(dir / "a/b", "dangling.json", "bundle").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    // A FIFO does not hang the writer.
    ASSERT_EQ(::mkfifo((dir / "a/b/fifo.json").c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until somebody opens it for reading, and here
    // nobody does.
    EXPECT_FALSE(write_support_bundle(dir / "a/b", "fifo.json", "bundle").has_value());
    // A folder that cannot be made: a file stands in the way.
    auto blocked = write_support_bundle(dir / "target/sub", "x.json", "bundle");
    ASSERT_FALSE(blocked.has_value());
    ::umask(old_mask);
}

// The whole command: a linked machine whose gateway address carries secrets,
// a home with a Downloads folder, the loopback gateway and a fixed clock.
struct CommandFixture {
    ScratchDir home;
    test::ReleaseServer gateway;
    FixedEnvironment env;
    // Filled by the log_event callback of input(), in the order of the calls.
    std::vector<std::string> logged;

    // Lays out the home folder before the environment points at it, then gives the gateway its one
    // route. Key storage is directed into the scratch home as well.
    CommandFixture() {
        std::filesystem::create_directories(home / "Downloads");
        std::filesystem::create_directories(home / ".config/tolvek-node");
        write_file(home / ".config/tolvek-node/profile-node.json",
                   R"({"node_id":"node-42","roles":{"provider":true,"checker":false}})");
        env.set("HOME", home.path().string());
        env.set("TOLVEK_NODE_KEY_BACKEND", "file");
        env.set("TOLVEK_NODE_KEY_DIR", (home / "keys").string());
        std::string url = gateway.base_url();
        url.insert(url.find("//") + 2, "ana:s3cret@");
        env.set("TOLVEK_GATEWAY_URL", url + "/");
        // A 404 still counts as an answer for the self-tests, and a skew of 0 keeps the gateway's
        // Date in step with the real clock, which the clock check needs.
        gateway.route("/v1/node-gateway/releases/latest", {{"status", 404}, {"body", "{}"}, {"date_skew_s", 0}});
    }
    // The log and the tasks are passed as callbacks that the command calls itself. The two log
    // lines carry what has to be redacted: the path of the home folder, and a URL with a user part
    // and a query.
    SupportBundleInput input() {
        SupportBundleInput in;
        in.settings = DesktopSettings{true, true, std::nullopt};
        in.events = [this] {
            return std::vector<EventLine>{{1, 5, "Node started in " + home.path().string() + "/.config/tolvek-node"},
                                          {2, 6, "fetched https://x:y@cdn.example/s?sig=1"}};
        };
        in.tasks = [] { return std::vector<TaskRow>{new_task_row_at(TaskRole::Provider, TaskOutcome::Leased, "l-1",
                                                                    "T-CORE@1", 7)}; };
        // The line arrives as a view, so it is copied into a string that lasts beyond the call.
        in.log_event = [this](std::string_view line) { logged.emplace_back(line); };
        return in;
    }
    SupportBundleSources sources() {
        SupportBundleSources s;
        s.env = &env;
        // Both probes get an empty list of programs, so the result does not hang on the graphics
        // card of the machine that runs the test.
        s.self_tests.gpu = GpuProbe{.programs = {}};
        s.gpu = GpuProbe{.programs = {}};
        // This clock gives the bundle its time and the file its name, so both can be checked
        // exactly.
        s.clock = [] { return u128{1'781'690'123'456}; };
        s.self_tests.clock = system_wall_clock();  // against the gateway's real Date
        return s;
    }
};

TEST(SupportBundleCommand, WritesTheRedactedBundleIntoDownloads) {
    CommandFixture f;
    auto created = create_support_bundle(f.input(), f.sources());
    ASSERT_TRUE(created.has_value()) << created.error();
    // The path handed back is shortened with "~", so the file itself has to be opened through the
    // real home folder below.
    EXPECT_EQ(created->path, "~/Downloads/tolvek-support-20260617-095523.json");
    const std::filesystem::path file = f.home / "Downloads/tolvek-support-20260617-095523.json";
    const std::string text = read_file(file);
    EXPECT_EQ(created->size_bytes, text.size());
    // Comparing the whole list shows that one line was logged and nothing else, and that this line
    // does not name the file.
    EXPECT_EQ(f.logged, std::vector<std::string>{"Support bundle saved in Downloads"});
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(text.find(f.home.path().string()), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("sig=1"), std::string::npos);
    auto bundle = nlohmann::json::parse(text);
    EXPECT_EQ(bundle["created_at_ms"], 1'781'690'123'456ULL);
    EXPECT_EQ(bundle["machine"]["node_id"], "node-42");
    // Only the user part is gone from the address; the slash that the fixture appended is still
    // there.
    EXPECT_EQ(bundle["machine"]["gateway"], f.gateway.base_url() + "/");
    EXPECT_EQ(bundle["machine"]["provider"], true);
    EXPECT_EQ(bundle["machine"]["checker"], false);
    // The whole object is compared, so a pause without an end must leave its key out and not write
    // it as null.
    EXPECT_EQ(bundle["settings"], nlohmann::json({{"start_on_open", true}, {"paused", true}}));
    ASSERT_EQ(bundle["self_tests"].size(), 9u);
    // The self-tests are picked by position, so adding or reordering a check means changing these
    // indexes and the count above.
    EXPECT_EQ(bundle["self_tests"][5]["detail"], "~/.config/tolvek-node");
    // Only the start is compared, because the time the answer took follows it and differs from run
    // to run.
    EXPECT_TRUE(bundle["self_tests"][7]["detail"].get<std::string>().starts_with(f.gateway.base_url() +
                                                                                   "/ answered HTTP 404 in "));
    EXPECT_EQ(bundle["self_tests"][8]["detail"], "in sync with the gateway");
    EXPECT_TRUE(bundle["benchmark"].is_null());
    EXPECT_EQ(bundle["log"][0]["text"], "Node started in ~/.config/tolvek-node");
    EXPECT_EQ(bundle["log"][1]["text"], "fetched https://cdn.example/s");
    EXPECT_EQ(bundle["tasks"].size(), 1u);
    // The probe went to the gateway (its user part never leaves the node in the bundle).
    EXPECT_EQ(f.gateway.requests_for("/v1/node-gateway/releases/latest").size(), 1u);
}

TEST(SupportBundleCommand, FailuresLogNothing) {
    CommandFixture f;
    // Without HOME and USERPROFILE no folder is found, although the configuration folder is set,
    // so the command ends before it writes or logs.
    f.env.unset("HOME");
    f.env.set("TOLVEK_NODE_CONFIG_DIR", (f.home / ".config/tolvek-node").string());
    auto created = create_support_bundle(f.input(), f.sources());
    EXPECT_EQ(created, std::unexpected(std::string("no Downloads folder")));
    EXPECT_TRUE(f.logged.empty());

    // A file where the folder should be made.
    CommandFixture g;
    std::filesystem::remove(g.home / "Downloads");
    write_file(g.home / "Downloads", "x");
    // Downloads is now a plain file, so the choice falls to the configuration folder, and that
    // lies beneath the same file. Creating it fails with ENOTDIR.
    g.env.set("TOLVEK_NODE_CONFIG_DIR", (g.home / "Downloads/cfg").string());
    created = create_support_bundle(g.input(), g.sources());
    ASSERT_FALSE(created.has_value());
    // Only the ending is fixed here, since the words before it may differ between systems.
    EXPECT_TRUE(created.error().ends_with(" (os error " + std::to_string(ENOTDIR) + ")")) << created.error();
    EXPECT_TRUE(g.logged.empty());
}

}  // namespace
}  // namespace tolvek
