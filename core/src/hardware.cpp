#include "hardware.hpp"

#include "child_process.hpp"
#include "numbers.hpp"
#include "profile.hpp"
#include "unique_fd.hpp"
#include "utf8_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {

namespace {

// Calls `each` with every line of `text`: split at line feeds, a carriage
// return before a line feed dropped, a last line without a line feed kept.
// Stops when `each` returns true.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = end + 1;
        }
        if (each(line)) return;
    }
}

// Unicode white space at both ends (the text is valid UTF-8 where it matters;
// otherwise ASCII white space only).
std::string_view trim(std::string_view text) {
    if (is_valid_utf8(text)) return trim_unicode_whitespace(text);
    return trim_ascii_whitespace(text);
}

// The first `count` characters; invalid UTF-8 is first made readable.
std::string first_chars(std::string_view text, std::size_t count) {
    if (is_valid_utf8(text)) return std::string(utf8_prefix(text, count));
    std::string lossy = utf8_lossy(text);
    return std::string(utf8_prefix(lossy, count));
}

// One optional "+", then one or more ASCII digits and nothing else, within
// the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal floating-point number (optional sign, fraction, exponent), as
// a 32-bit value. Out-of-range magnitudes read as infinity or zero, as a
// float parser that rounds does; "inf" and "nan" words read too.
std::optional<float> parse_float32(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the 32-bit range: rounds to infinity or towards zero, as a
        // rounding parser does.
        double wide = 0;
        auto [wide_end, wide_ec] = parse_double(body, wide);
        if (wide_end != body.data() + body.size()) return std::nullopt;
        if (wide_ec == std::errc{}) {
            value = static_cast<float>(wide);
        } else {
            std::size_t e = body.find_first_of("eE");
            bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
            value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
        }
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A field that holds no value: empty, bracketed ("[Not Supported]") or "N/A".
bool no_value(std::string_view field) { return field.empty() || field.front() == '[' || field == "N/A"; }

// ---- running a program ----------------------------------------------------------------

// More output than any number of cards explains: the program has failed.
constexpr std::size_t max_tool_output = 1 << 20;

// Runs the program with the two query arguments; its standard output, or
// none when it failed.
std::optional<std::string> run_tool(const std::string& program, const GpuProbe& probe) {
    auto child = start_piped_child(
        program, {std::string(nvidia_query_argument), std::string(nvidia_format_argument)},
        ChildOptions{.out = ChildStream::Capture, .err = ChildStream::Null, .search_path = true});
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    UniqueFd& read_end = child->out;

    // The output is drained while the child runs, so a child that prints more
    // than a pipe holds is not stalled until the time limit.
    int flags = ::fcntl(read_end.get(), F_GETFL);
    if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
    std::string output;
    bool read_failed = false;
    auto drain = [&] {
        char buffer[16384];
        while (!read_failed) {
            ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n > 0) {
                if (output.size() + static_cast<std::size_t>(n) > max_tool_output) read_failed = true;
                else output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) read_failed = true;
            return;
        }
    };

    auto started = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) {
            // The child cannot be asked about; make sure it does not outlive the probe.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            return std::nullopt;
        }
        if (ended == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
            // Whatever is still in the pipe; a grandchild that kept the pipe
            // open is not waited for.
            drain();
            if (read_failed || !is_valid_utf8(output)) return std::nullopt;
            return output;
        }
        drain();
        // Output past the cap, or past the time limit: the program has failed.
        if (read_failed || std::chrono::steady_clock::now() - started > probe.time_limit) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            return std::nullopt;
        }
        std::this_thread::sleep_for(probe.poll_interval);
    }
}

}  // namespace

// ---- text readers --------------------------------------------------------------------

std::optional<std::string> os_pretty_name(std::string_view os_release) {
    std::optional<std::string> result;
    for_each_line(os_release, [&](std::string_view line) {
        if (!line.starts_with("PRETTY_NAME=")) return false;
        std::string_view value = trim(line.substr(12));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        value = trim(value);
        if (!value.empty()) result = first_chars(value, 80);
        return true;
    });
    return result;
}

std::optional<std::string> cpu_model_name(std::string_view cpuinfo) {
    std::optional<std::string> result;
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (!line.starts_with("model name")) return false;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view value = trim(line.substr(colon + 1));
        if (!value.empty()) result = first_chars(value, 80);
        return true;
    });
    return result;
}

std::optional<std::uint64_t> mem_total_bytes(std::string_view meminfo) {
    std::optional<std::uint64_t> result;
    for_each_line(meminfo, [&](std::string_view line) {
        if (!line.starts_with("MemTotal:")) return false;
        // The words of the line, split at white space; the second is the number.
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) return true;
        auto kib = parse_unsigned<std::uint64_t>(words[1]);
        if (kib && *kib <= std::numeric_limits<std::uint64_t>::max() / 1024) result = *kib * 1024;
        return true;
    });
    return result;
}

std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& start) {
    std::filesystem::path path = start;
    for (;;) {
        struct stat st{};
        const std::string& native = path.native();
        bool has_zero = native.find('\0') != std::string::npos;
        if (!has_zero && !native.empty() && ::stat(native.c_str(), &st) == 0) {
            struct statvfs vfs{};
            if (::statvfs(native.c_str(), &vfs) != 0) return std::nullopt;
            unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
            if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(bytes);
        }
        if (has_zero) return std::nullopt;
        if (!path.has_relative_path()) return std::nullopt;  // the root, or empty
        std::filesystem::path parent = path.parent_path();
        if (parent.empty() || parent == path) return std::nullopt;
        path = std::move(parent);
    }
}

std::uint64_t usable_cores(const SystemFacts& facts) {
    unsigned count = facts.available_parallelism();
    return count == 0 ? 1 : count;
}

// ---- GPU probe --------------------------------------------------------------------------

std::optional<GpuInfo> parse_nvidia_csv(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        std::string_view field = comma == std::string_view::npos ? line.substr(start) : line.substr(start, comma - start);
        fields.push_back(trim(field));
        if (comma == std::string_view::npos || fields.size() == 8) break;
        start = comma + 1;
    }
    auto index = parse_unsigned<std::uint32_t>(fields[0]);
    if (!index || fields.size() < 2 || no_value(fields[1])) return std::nullopt;

    GpuInfo gpu;
    gpu.index = *index;
    gpu.name = first_chars(fields[1], 80);
    auto field = [&](std::size_t n) -> std::optional<std::string_view> {
        if (fields.size() < n || no_value(fields[n - 1])) return std::nullopt;
        return fields[n - 1];
    };
    if (auto f = field(3)) gpu.vram_mb = parse_unsigned<std::uint64_t>(*f);
    if (auto f = field(4)) gpu.vram_used_mb = parse_unsigned<std::uint64_t>(*f);
    if (auto f = field(5)) gpu.driver = first_chars(*f, 32);
    if (auto f = field(6)) gpu.temp_c = parse_unsigned<std::uint32_t>(*f);
    if (auto f = field(7)) gpu.util_pct = parse_unsigned<std::uint32_t>(*f);
    if (auto f = field(8)) gpu.power_w = parse_float32(*f);
    return gpu;
}

std::vector<GpuInfo> parse_nvidia_output(std::string_view output) {
    std::vector<GpuInfo> gpus;
    for_each_line(output, [&](std::string_view line) {
        if (auto gpu = parse_nvidia_csv(line)) gpus.push_back(std::move(*gpu));
        return false;
    });
    return gpus;
}

std::vector<GpuInfo> list_nvidia_gpus(const GpuProbe& probe) {
    for (const std::string& program : probe.programs) {
        if (program.empty()) continue;
        if (auto output = run_tool(program, probe)) return parse_nvidia_output(*output);
    }
    return {};
}

// ---- the summary ------------------------------------------------------------------------

HardwareSummary hardware_summary(const HardwareSources& sources) {
    const SystemFacts& facts = *sources.facts;
    HardwareSummary summary;
    if (auto text = read_text_file(facts, std::string(os_release_path))) {
        if (auto name = os_pretty_name(*text)) summary.os = std::move(*name);
    }
    if (auto text = facts.read_file(std::string(cpuinfo_path))) summary.cpu = cpu_model_name(*text);
    summary.cores = usable_cores(facts);
    if (auto text = facts.read_file(std::string(meminfo_path))) summary.ram_bytes = mem_total_bytes(*text);
    if (auto folder = config_dir(*sources.env)) summary.disk_free_bytes = free_disk_bytes(*folder);
    summary.gpus = list_nvidia_gpus(sources.gpu);
    return summary;
}

// ---- JSON -----------------------------------------------------------------------------------

std::string power_json(float watts) {
    if (!std::isfinite(watts)) return "null";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, watts);
    (void)ec;
    std::string text(buffer, end);
    // Shortest round-trip digits may come in exponent form; JSON reads both,
    // but a whole number keeps a fractional part of zero.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

namespace {

template <class T>
void optional_unsigned(json::Writer& out, std::string_view name, const std::optional<T>& value) {
    out.key(name);
    if (value) out.unsigned_number(static_cast<std::uint64_t>(*value));
    else out.null();
}

void optional_text(json::Writer& out, std::string_view name, const std::optional<std::string>& value) {
    out.key(name);
    if (value) out.string(*value);
    else out.null();
}

}  // namespace

void write_gpu_info(json::Writer& out, const GpuInfo& gpu) {
    out.begin_object();
    out.key("index");
    out.unsigned_number(static_cast<std::uint64_t>(gpu.index));
    out.key("name");
    out.string(gpu.name);
    optional_unsigned(out, "vram_mb", gpu.vram_mb);
    optional_unsigned(out, "vram_used_mb", gpu.vram_used_mb);
    optional_text(out, "driver", gpu.driver);
    optional_unsigned(out, "temp_c", gpu.temp_c);
    optional_unsigned(out, "util_pct", gpu.util_pct);
    out.key("power_w");
    out.raw_value(gpu.power_w ? power_json(*gpu.power_w) : std::string("null"));
    out.end_object();
}

void write_gpu_list(json::Writer& out, const std::vector<GpuInfo>& gpus) {
    out.begin_array();
    for (const GpuInfo& gpu : gpus) write_gpu_info(out, gpu);
    out.end_array();
}

void write_hardware_summary(json::Writer& out, const HardwareSummary& summary) {
    out.begin_object();
    out.key("os");
    out.string(summary.os);
    optional_text(out, "cpu", summary.cpu);
    out.key("cores");
    out.unsigned_number(summary.cores);
    optional_unsigned(out, "ram_bytes", summary.ram_bytes);
    optional_unsigned(out, "disk_free_bytes", summary.disk_free_bytes);
    out.key("gpus");
    write_gpu_list(out, summary.gpus);
    out.end_object();
}

}  // namespace tolvek
