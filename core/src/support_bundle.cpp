// The support bundle: building, redacting, naming and writing it.
#include "support_bundle.hpp"

#include "bench_submit.hpp"
#include "gateway.hpp"
#include "key_store.hpp"
#include "state_file.hpp"
#include "url.hpp"
#include "utf8_text.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives json::write_value the keys and fields of the "machine" object; the member names here are
// the keys that appear in the bundle.
template <>
struct tolvek::json::record<tolvek::BundleMachine> {
    static constexpr std::string_view name = "BundleMachine";
    static constexpr auto members = std::to_array<Member<BundleMachine>>({
        field<&BundleMachine::node_id>("node_id"),
        field<&BundleMachine::gateway>("gateway"),
        field<&BundleMachine::provider>("provider"),
        field<&BundleMachine::checker>("checker"),
    });
};

namespace tolvek {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits, "+", "-" and "." may continue a scheme but not start one; strip_url_secrets skips them
// at the front of a run.
bool scheme_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A backslash is not among these, so a JSON-escaped URL such as "https:\/\/host" is taken as one
// piece.
bool ends_url(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v':
        case '"': case '\'': case '`': case '<': case '>':
            return true;
        default:
            return false;
    }
}

// These characters usually belong to the sentence around a URL, so they are handed back to the
// text when they stand at its end.
bool trailing_punctuation(char c) {
    return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == ')';
}

// Whether a URL starts with `scheme` followed by `rest` (which begins after
// the scheme): a ":" and two slashes or backslashes in any mix ("://", the
// JSON-escaped ":\/\/", ":\\\\"); for the schemes whose URLs the parser reads
// without slashes (http, https, ws, wss, ftp), a ":" and anything.
bool starts_url(std::string_view scheme, std::string_view rest) {
    if (rest.empty() || rest[0] != ':') return false;
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() >= 3 && slash(rest[1]) && slash(rest[2])) return true;
    std::string lower;
    for (char c : scheme) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool without_slashes = lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp";
    // "http:x" counts, but "http:" before a space, a quote or the end of the text stays ordinary
    // text.
    return without_slashes && rest.size() > 1 && !ends_url(rest[1]);
}

// One URL (its scheme and ":" are the first `scheme_length` characters)
// without its user part, query and fragment.
std::string stripped_url(std::string_view url_text, std::size_t scheme_length) {
    std::string out = url::without_credentials(url_text);
    if (std::size_t tail = out.find_first_of("?#", scheme_length); tail != std::string::npos) out.resize(tail);
    return out;
}

void strip_in_place(std::string& text) { text = strip_url_secrets(text); }

void strip_in_place(std::optional<std::string>& text) {
    if (text) strip_in_place(*text);
}

// Days since 1970-01-01 to the proleptic Gregorian date.
struct CivilDate {
    u128 year;
    unsigned month;
    unsigned day;
};

// Counts in years that start on 1 March, which puts the leap day last, and in eras of 400 years or
// 146097 days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1,
// month 1 and year 369 + 1600 + 1 = 1970.
CivilDate civil_from_days(u128 days) {
    // Moves the zero point from 1970-01-01 back to 0000-03-01, the start of an era.
    const u128 z = days + 719'468;
    const u128 era = z / 146'097;
    const u128 doe = z - era * 146'097;                                     // [0, 146096]
    // Takes out the leap days passed so far in the era, so that dividing by 365 gives whole years.
    const u128 yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const u128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    // From March on, each five months span 153 days, which lets one linear formula find the month
    // and, reversed, its first day.
    const u128 mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year but belong to the next calendar year.
    const u128 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Fills up but never cuts: 5 at width 2 gives "05", and 12345 at width 4 keeps its five digits.
std::string padded(u128 value, std::size_t width) {
    std::string digits = u128_to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

void write_machine(json::Writer& out, const BundleMachine& machine) { json::write_value(out, machine); }


}  // namespace

// Makes one pass from left to right. Text outside URLs is copied unchanged, and each URL found is
// replaced by its stripped form. Every branch moves `at` forward, so the loop ends on any input.
std::string strip_url_secrets(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!scheme_char(text[at])) {
            out += text[at++];
            continue;
        }
        // A run of scheme characters; a scheme in it starts at its first letter.
        std::size_t run_end = at;
        while (run_end < text.size() && scheme_char(text[run_end])) ++run_end;
        std::size_t scheme = at;
        while (scheme < run_end && !ascii_letter(text[scheme])) ++scheme;
        if (scheme == run_end || !starts_url(text.substr(scheme, run_end - scheme), text.substr(run_end))) {
            out += text.substr(at, run_end - at);
            at = run_end;
            continue;
        }
        out += text.substr(at, scheme - at);
        const std::size_t body = run_end + 1;
        std::size_t end = body;
        while (end < text.size() && !ends_url(text[end])) ++end;
        while (end > body && trailing_punctuation(text[end - 1])) --end;
        out += stripped_url(text.substr(scheme, end - scheme), body - scheme);
        at = end;
    }
    return out;
}

// Settles the roles in order of precedence: without a node id the machine is no provider; saved
// roles are taken as they are; otherwise the id decides, with "chk-" meaning checker and anything
// else provider. The checker field stays none where the profile does not settle it.
BundleMachine bundle_machine(const Profile& profile, const std::optional<std::string>& gateway_variable) {
    BundleMachine machine;
    machine.node_id = profile.node_id;
    machine.gateway = gateway_base_url(gateway_variable, profile);
    if (!profile.node_id) {
        machine.provider = false;
        machine.checker = std::nullopt;
    } else if (profile.roles) {
        machine.provider = profile.roles->provider;
        machine.checker = profile.roles->checker;
    } else if (profile.node_id->starts_with("chk-")) {
        machine.provider = false;
        machine.checker = true;
    } else {
        machine.provider = true;
        machine.checker = std::nullopt;
    }
    return machine;
}

// Owns its arguments, so it shortens and redacts them in place and then moves them into the
// bundle. URL stripping covers the gateway, the check details and fixes, the log text and the task
// reasons; the home path is handled later, in support_bundle_json.
SupportBundle build_support_bundle(BundleMachine machine, DesktopSettings settings, std::vector<SelfCheck> self_tests,
                                   HardwareSummary hardware, std::optional<SavedBench> benchmark,
                                   std::vector<EventLine> log, std::vector<TaskRow> tasks, u128 created_at_ms) {
    if (tasks.size() > support_bundle_max_tasks) {
        // Erases from the front, so the last rows are kept: with three rows too many, the first
        // three go.
        tasks.erase(tasks.begin(), tasks.end() - static_cast<std::ptrdiff_t>(support_bundle_max_tasks));
    }
    strip_in_place(machine.gateway);
    for (SelfCheck& check : self_tests) {
        strip_in_place(check.detail);
        strip_in_place(check.fix);
    }
    for (EventLine& line : log) strip_in_place(line.text);
    for (TaskRow& row : tasks) strip_in_place(row.reason);
    SupportBundle bundle;
    bundle.created_at_ms = created_at_ms;
    bundle.machine = std::move(machine);
    bundle.settings = std::move(settings);
    bundle.self_tests = std::move(self_tests);
    bundle.hardware = std::move(hardware);
    bundle.benchmark = std::move(benchmark);
    bundle.log = std::move(log);
    bundle.tasks = std::move(tasks);
    return bundle;
}

std::string support_bundle_json(const SupportBundle& bundle, const std::optional<std::string>& home) {
    json::Writer out(true);
    out.begin_object();
    out.key("version");
    out.string(support_bundle_format);
    out.key("app_version");
    out.string(support_bundle_app_version);
    out.key("created_at_ms");
    out.unsigned_number(bundle.created_at_ms);
    out.key("machine");
    write_machine(out, bundle.machine);
    out.key("settings");
    write_desktop_settings(bundle.settings, out);
    out.key("self_tests");
    write_self_checks(out, bundle.self_tests);
    out.key("hardware");
    write_hardware_summary(out, bundle.hardware);
    out.key("benchmark");
    // The key is written even without a benchmark, so readers find it with null as its value.
    if (bundle.benchmark) write_saved_bench(*bundle.benchmark, out);
    else out.null();
    out.key("log");
    json::write_value(out, bundle.log);
    out.key("tasks");
    json::write_value(out, bundle.tasks);
    out.key("excludes");
    out.begin_array();
    for (std::string_view text : support_bundle_excludes) out.string(text);
    out.end_array();
    out.end_object();
    std::string text = out.take();
    if (!home) return text;
    // Inside JSON strings a backslash of the home path stands doubled.
    std::string escaped;
    // A home path `C:\Users\k` stands in the JSON text as `C:\\Users\\k`, so a search for the
    // plain form alone would miss it.
    for (char c : *home) {
        escaped += c;
        if (c == '\\') escaped += '\\';
    }
    // Redacting the finished text instead of single fields reaches every string in the document,
    // including those from settings and hardware.
    return redact_home(redact_home(text, escaped), home);
}

// USERPROFILE is read only when HOME is absent. Downloads is used only if it is already a folder;
// otherwise the configuration folder is returned. With neither variable set the result is none,
// without asking config_dir.
std::optional<std::filesystem::path> support_downloads_dir(const Environment& env) {
    std::optional<std::string> base = env.get("HOME");
    if (!base) base = env.get("USERPROFILE");
    if (!base) return std::nullopt;
    std::filesystem::path candidate = std::filesystem::path(*base) / "Downloads";
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
    return config_dir(env);
}

// Uses UTC. 90061000 ms is 90061 s, that is day 1 and 3661 s, which gives
// "tolvek-support-19700102-010101.json". Two bundles made within the same second get the same
// name, and the later one replaces the earlier in the same folder.
std::string support_bundle_file_name(u128 created_at_ms) {
    const u128 seconds = created_at_ms / 1000;
    const CivilDate date = civil_from_days(seconds / 86'400);
    const u128 of_day = seconds % 86'400;
    return "tolvek-support-" + padded(date.year, 4) + padded(date.month, 2) + padded(date.day, 2) + "-" +
           padded(of_day / 3600, 2) + padded(of_day / 60 % 60, 2) + padded(of_day % 60, 2) + ".json";
}

std::expected<SavedBundle, std::error_code> write_support_bundle(const std::filesystem::path& folder,
                                                                 std::string_view file_name, std::string_view text) {
    // The folder is made only when it is the configuration folder, which is
    // private to the user.
    if (auto made = create_private_dirs(folder); !made) return std::unexpected(made.error());
    std::filesystem::path path = folder / std::filesystem::path(std::string(file_name));
    // O_NOFOLLOW: a link planted at the path fails the open (ELOOP) instead
    // of sending the bundle elsewhere; O_NONBLOCK: a FIFO there cannot hang
    // us before the check below refuses it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // Callers pass last_error() as the argument, so it is read before close can change errno.
    auto fail = [fd](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    // Emptied only after the type check, which O_TRUNC in the open could not ensure.
    if (::ftruncate(fd, 0) != 0) return fail(last_error());
    // The mode given to open applies only to a new file; this narrows one that already existed.
    if (::fchmod(fd, 0600) != 0) return fail(last_error());
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take fewer bytes than asked, so the loop continues from the count reached.
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        written += static_cast<std::size_t>(n);
    }
    // Close can report a delayed write error, so success is returned only after it. The descriptor
    // is not closed a second time on failure.
    if (::close(fd) != 0) return std::unexpected(last_error());
    return SavedBundle{std::move(path), static_cast<std::uint64_t>(written)};
}

// Reads the value as an errno number whatever its category; on Linux, ENOENT gives "No such file
// or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
    return std::string(std::strerror(error.value())) + " (os error " + std::to_string(error.value()) + ")";
}

// Collects the parts, builds and redacts the bundle, then saves it. A profile that cannot be
// loaded leaves the defaults in place, so the bundle can still be made; having no folder, or
// failing to write, ends in an error text. `sources.env` must not be null.
std::expected<SupportBundleCreated, std::string> create_support_bundle(const SupportBundleInput& input,
                                                                       const SupportBundleSources& sources) {
    const Environment& env = *sources.env;
    Profile profile;
    if (auto path = profile_path(node_key_name, env)) {
        if (auto loaded = ProfileFile(*path).load()) profile = std::move(*loaded);
    }
    std::optional<std::string> gateway_variable = env.get("TOLVEK_GATEWAY_URL");
    // The gateway goes into JSON text, so a value that is not valid UTF-8 is treated as unset.
    if (gateway_variable && !is_valid_utf8(*gateway_variable)) gateway_variable.reset();
    BundleMachine machine = bundle_machine(profile, gateway_variable);

    // Works on a copy, so filling in the environment and the clock leaves the caller's sources
    // unchanged.
    SelfTestSources self_test_sources = sources.self_tests;
    self_test_sources.env = &env;
    if (!self_test_sources.clock) self_test_sources.clock = sources.clock;
    std::vector<SelfCheck> checks = run_self_tests(machine.gateway, false, false, self_test_sources);
    HardwareSummary hardware = hardware_summary({.facts = sources.facts, .env = &env, .gpu = sources.gpu});
    std::optional<SavedBench> benchmark;
    if (auto path = bench_file_path(env)) benchmark = load_bench_file(*path);
    WallClock clock = sources.clock ? sources.clock : system_wall_clock();
    // Read once, so the time inside the document and the one in the file name agree.
    const u128 created_at_ms = clock();
    std::vector<EventLine> log = input.events ? input.events() : std::vector<EventLine>{};
    std::vector<TaskRow> tasks = input.tasks ? input.tasks() : std::vector<TaskRow>{};

    SupportBundle bundle = build_support_bundle(std::move(machine), input.settings, std::move(checks),
                                                std::move(hardware), std::move(benchmark), std::move(log),
                                                std::move(tasks), created_at_ms);
    std::optional<std::string> home = env.get("HOME");
    // An empty home gives nothing to search for, and one that is not valid UTF-8 is not used; in
    // both cases no home redaction takes place.
    if (home && (home->empty() || !is_valid_utf8(*home))) home.reset();
    std::string text = support_bundle_json(bundle, home);

    std::optional<std::filesystem::path> folder = support_downloads_dir(env);
    if (!folder) return std::unexpected(std::string(no_downloads_folder_message));
    auto saved = write_support_bundle(*folder, support_bundle_file_name(created_at_ms), text);
    if (!saved) return std::unexpected(os_error_text(saved.error()));
    // Logged after the events were collected and the file written, so a bundle does not contain
    // its own saved line.
    if (input.log_event) input.log_event(support_bundle_saved_line);
    // The file was written under the real path; only the path given back is redacted.
    return SupportBundleCreated{redact_home(path_text(saved->path), home), static_cast<std::uint64_t>(text.size())};
}

}  // namespace tolvek
