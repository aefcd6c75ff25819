// The checks that judge the machine itself: Version, System, CPU, Memory,
// Disk, GPU and Machine ID.
#include "node_codes.hpp"
#include "numbers.hpp"
#include "product_host.hpp"
#include "selftest.hpp"
#include "utf8_text.hpp"

#include <cctype>
#include <charconv>

namespace tolvek {

namespace {

// Turns facts about the machine into verdicts, each built through `make`. Most checks receive
// values their caller has read, with an empty optional for an unknown one, which gives an Info
// result instead of a failure. Bounds are compared in exact bytes while the texts round to one
// decimal, so a shown figure can look equal to a bound that was just missed: 15,032,385,535 bytes
// prints as "14.0 GB" but still gets the 16 GB recommendation.
constexpr std::string_view middle_dot = " \u00b7 ";

std::string gb_of(double gib) {
    char buffer[64];
    // `to_chars` ignores the locale, so the decimal sign is a point everywhere. It writes no
    // terminating zero, which is why the string is built from the range up to `end`. The largest
    // 64-bit byte count gives 17179869184.0, 13 characters, well within the buffer.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, gib, std::chars_format::fixed, 1);
    (void)ec;
    return std::string(buffer, end) + " GB";
}

SelfCheck make(std::string_view name, CheckStatus status, std::string detail,
               std::optional<std::string> fix = std::nullopt, std::optional<std::string_view> code = std::nullopt) {
    // `name` and `code` are stored as views, so callers must pass text that outlives the result,
    // such as literals.
    return SelfCheck{name, status, std::move(detail), std::move(fix), code};
}

constexpr std::string_view not_checked = "not checked on this system";

// The memory and disk bounds, in bytes.
constexpr std::uint64_t gib = 1ULL << 30;
// The kernel's memory total leaves out what is reserved at boot, so a machine with 16 GB installed
// reports less than 16 GiB. A bound of 14 GiB leaves room for that.
constexpr std::uint64_t memory_good = 14 * gib;         // 15,032,385,536
constexpr std::uint64_t memory_minimum = 7 * gib;       // 7,516,192,768
// The multiplication must come before the division: this gives 3.5 GiB, while `7 / 2 * gib` would
// give 3 GiB.
constexpr std::uint64_t memory_floor = 7 * gib / 2;     // 3,758,096,384
constexpr std::uint64_t disk_minimum = 2 * gib;         // 2,147,483,648

}  // namespace

// For example, 8,000,000,000 bytes divided by 2^30 is 7.4506, shown as "7.5 GB".
std::string gb_figure(std::uint64_t bytes) { return gb_of(static_cast<double>(bytes) / 1073741824.0); }

SelfCheck check_version(std::string_view version, std::string_view channel, bool development_warning) {
    std::string pass = std::string(version) + std::string(middle_dot) + std::string(channel) + " build";
    // Both conditions are needed for the warning: with the switch off, a development build passes,
    // and its channel still shows in the detail.
    if (channel == "development" && development_warning) {
        return make("Version", CheckStatus::Warn, pass + std::string(middle_dot) + "not a Tolvek release",
                    "For testing only \u00b7 install Tolvek Node from " + std::string(downloads_page_url));
    }
    return make("Version", CheckStatus::Pass, std::move(pass));
}

SelfCheck check_system(std::string_view platform, std::string_view architecture,
                       const std::optional<std::string>& platform_tag, const std::optional<std::string>& os_name) {
    std::string suffix = os_name ? std::string(middle_dot) + *os_name : std::string();
    // The tag alone decides the verdict; `platform` and `architecture` are used only in the
    // failure text.
    if (platform_tag) return make("System", CheckStatus::Pass, *platform_tag + suffix);
    return make("System", CheckStatus::Fail,
                std::string(platform) + " " + std::string(architecture) + suffix + " is not supported",
                "Tolvek Node runs on Windows 10/11 x64, macOS 13+ on Apple Silicon and Ubuntu 22.04+ x64",
                known_code("TN-1004"));
}

SelfCheck check_cpu(std::optional<std::uint64_t> threads, const std::optional<std::string>& model) {
    if (!threads) return make("CPU", CheckStatus::Info, std::string(not_checked));
    std::string detail = decimal(*threads) + " threads";
    // The model is added before the thread count is judged, so the warning shows it too.
    if (model) detail += std::string(middle_dot) + *model;
    if (*threads < 4) {
        return make("CPU", CheckStatus::Warn, std::move(detail), "Tasks may run slowly with fewer than 4 CPU threads",
                    known_code("TN-1010"));
    }
    return make("CPU", CheckStatus::Pass, std::move(detail));
}

// The bounds are tested from the largest down, so each step needs only a lower limit and
// reordering them would change the verdicts. With 5 GiB the first two tests fail and the third
// gives a warning. With 3 GiB all three fail, and only there does `full` matter: it turns the
// warning into a failure.
SelfCheck check_memory(std::optional<std::uint64_t> total_bytes, bool full) {
    if (!total_bytes) return make("Memory", CheckStatus::Info, std::string(not_checked));
    std::string figure = gb_figure(*total_bytes);
    std::uint64_t bytes = *total_bytes;
    if (bytes >= memory_good) return make("Memory", CheckStatus::Pass, figure + " total");
    if (bytes >= memory_minimum) {
        return make("Memory", CheckStatus::Pass, figure + " total" + std::string(middle_dot) + "16 GB recommended");
    }
    // The text speaks of 8 GB while the bound is 7 GiB, so a machine reporting 7.3 GiB has already
    // passed above and one reporting 6.9 GiB gets here.
    std::string detail = figure + " total" + std::string(middle_dot) + "below the 8 GB minimum";
    if (bytes >= memory_floor) {
        return make("Memory", CheckStatus::Warn, std::move(detail), "Tasks may fail \u00b7 16 GB recommended",
                    known_code("TN-1007"));
    }
    return make("Memory", full ? CheckStatus::Fail : CheckStatus::Warn, std::move(detail),
                "Tasks will not run reliably with less than 4 GB of memory \u00b7 16 GB recommended",
                known_code("TN-1007"));
}

SelfCheck check_disk(std::optional<std::uint64_t> free_bytes) {
    if (!free_bytes) return make("Disk", CheckStatus::Info, std::string(not_checked));
    std::string detail = gb_figure(*free_bytes) + " free";
    // Exactly 2,147,483,648 bytes passes. One byte less warns, although the detail also rounds to
    // "2.0 GB free".
    if (*free_bytes < disk_minimum) {
        return make("Disk", CheckStatus::Warn, std::move(detail),
                    "Free up at least " + gb_figure(disk_minimum) + " for task packages and models",
                    known_code("TN-1008"));
    }
    return make("Disk", CheckStatus::Pass, std::move(detail));
}

SelfCheck check_machine_id(MachineIdStatus status) {
    switch (status) {
        case MachineIdStatus::Present:
            return make("Machine ID", CheckStatus::Pass, "found");
        case MachineIdStatus::Missing:
            return make("Machine ID", CheckStatus::Fail, "this Linux machine has no machine ID",
                        "Create one once as root: systemd-machine-id-setup (or dbus-uuidgen > /etc/machine-id)",
                        known_code("TN-1006"));
        // Leaves the switch for the return below it, which also takes a value with no case of its
        // own.
        case MachineIdStatus::ContainerWithoutHostId:
            break;
    }
    return make("Machine ID", CheckStatus::Fail, "this container has no machine ID from its host",
                "Run the container with -v /etc/machine-id:/etc/machine-id:ro", known_code("TN-1005"));
}

// Works in two passes: the text is cut into words, then the words after the first "Kernel" are
// searched. The words are views into `text`, and the match is copied into a new string, so the
// result does not depend on the caller's buffer.
std::optional<std::string> nvidia_driver_token(std::string_view text) {
    // The words of the file, split at white space.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // Trailing white space leaves an empty word at the end of the text, which is dropped here.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    // Both layouts of the file put the version after "Kernel Module":
    //   "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 ..."
    //   "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  550.54.14  Release Build ..."
    auto looks_like_version = [](std::string_view word) {
        // Tests the shape only. "x86_64" fails on its first character, "19" has no dot and "535."
        // ends in one, while "535.104.05" is accepted.
        if (word.empty() || word.front() < '0' || word.front() > '9') return false;
        bool dot = false;
        for (char c : word) {
            if (c == '.') dot = true;
            else if (c < '0' || c > '9') return false;
        }
        return dot && word.back() != '.';
    };
    std::size_t at = 0;
    while (at < words.size() && words[at] != "Kernel") ++at;
    // The step past "Kernel" also covers a text without that word: `at` then lies beyond the end,
    // the loop does not run and the result is empty.
    for (++at; at < words.size(); ++at) {
        if (looks_like_version(words[at])) return std::string(words[at]);
    }
    return std::nullopt;
}

// Tries the sources from the most to the least detailed, each one only while `label` is still
// empty. The result is Info whatever is found, so a missing GPU does not count against the
// machine.
SelfCheck check_gpu(const SystemFacts& facts, const GpuProbe& probe) {
    std::optional<std::string> label;
    auto gpus = list_nvidia_gpus(probe);
    if (!gpus.empty()) {
        // Only the first GPU is named, even when the tool lists several.
        const GpuInfo& first = gpus.front();
        // The size is divided by 1024 to get the printed unit: 24,564 becomes 23.99 and shows as
        // "24.0 GB VRAM".
        if (first.vram_mb) {
            label = first.name + std::string(middle_dot) +
                    gb_of(static_cast<double>(*first.vram_mb) / 1024.0) + " VRAM";
        } else {
            label = first.name;
        }
    }
    if (!label) {
        if (auto version = read_text_file(facts, std::string(nvidia_version_path))) {
            auto token = nvidia_driver_token(*version);
            // The version file's presence is enough to report a driver, even when no version can
            // be found in it.
            label = token ? "NVIDIA driver " + *token : std::string("NVIDIA driver");
        }
    }
    if (!label) {
        if (auto names = facts.list_dir(std::string(dri_folder_path))) {
            for (const std::string& raw : *names) {
                std::string name = utf8_lossy(raw);
                // A name such as "renderD128" counts, "card0" does not. One match settles it, so
                // the number of devices is not reported.
                if (name.size() >= 7 && name.starts_with("renderD")) {
                    label = "GPU render device (/dev/dri)";
                    break;
                }
            }
        }
    }
    if (label) return make("GPU", CheckStatus::Info, *label + std::string(middle_dot) + "GPU tiers are not tested yet");
    return make("GPU", CheckStatus::Info, "none found \u00b7 this machine takes CPU tasks");
}

}  // namespace tolvek
