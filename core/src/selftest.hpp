// The self-tests: checks of the machine and of the node, each reported as one
// `SelfCheck` with a fixed name, a verdict, a one-line detail and, where the
// user can act, a fix text and a node error code (node_codes.hpp).
//
// `run_self_tests` runs the checks in a fixed order and never fails: a fact
// that cannot be read makes its check say so ("not checked on this system",
// a warning or a failure with its code) and the run goes on. It blocks for
// as long as its slowest steps, the GPU tool (stopped after 5 s) and the
// gateway probe (10 s at most), keeps nothing between runs and may run while
// the node works (it takes no run lock).
//
// The machine checks (Version, System, CPU, Memory, Disk, GPU, Machine ID)
// are pure functions of their inputs, except the GPU check, which gathers its
// own facts. The checks of the node's setup and of its way to the gateway
// (Config folder, Node key, Link, Gateway, Clock, Update) sit behind
// `NodeSelfTests`, so the engine's order and modes can be tested apart from
// the key store and the network.
//
// Sources: system files through a `SystemFacts`, environment variables
// through an `Environment`, the NVIDIA tool through a `GpuProbe`, the local
// time for the Clock check through a `WallClock` read right after the
// gateway's answer; tests give a fixture tree, their own variables, fake
// tools and a clock of their own.
//
// The app runs the engine with both switches off: the preflight is
// `run_self_tests(gateway_base_url(...), false, false)` followed by
// `hardware_summary()`; the support bundle (support_bundle.hpp) runs it the
// same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "environment.hpp"
#include "errors.hpp"
#include "hardware.hpp"
#include "json.hpp"
#include "machine.hpp"
#include "release_info.hpp"

namespace tolvek {

enum class CheckStatus : std::uint8_t { Pass, Info, Warn, Fail };

// "pass", "info", "warn", "fail".
std::string_view check_status_name(CheckStatus status) noexcept;

struct SelfCheck {
    std::string_view name;              // "Version", "System", ... (static text)
    CheckStatus status = CheckStatus::Info;
    std::string detail;                 // one line: what was found
    std::optional<std::string> fix;     // what the user should do
    std::optional<std::string_view> code;  // an entry of `known_codes`

    bool operator==(const SelfCheck&) const = default;
};

// {"name","status","detail","fix","code"}, fix and code null when absent.
void write_self_check(json::Writer& out, const SelfCheck& check);
void write_self_checks(json::Writer& out, const std::vector<SelfCheck>& checks);

// ---- machine checks ---------------------------------------------------------------

// A byte count in units of 2^30 bytes, one decimal, and " GB": "14.0 GB".
std::string gb_figure(std::uint64_t bytes);

SelfCheck check_version(std::string_view version, std::string_view channel, bool development_warning);
SelfCheck check_system(std::string_view platform, std::string_view architecture,
                       const std::optional<std::string>& platform_tag, const std::optional<std::string>& os_name);
SelfCheck check_cpu(std::optional<std::uint64_t> threads, const std::optional<std::string>& model);
SelfCheck check_memory(std::optional<std::uint64_t> total_bytes, bool full);
SelfCheck check_disk(std::optional<std::uint64_t> free_bytes);
SelfCheck check_machine_id(MachineIdStatus status);

// Where the GPU check looks: the NVIDIA tool, then the driver's version file,
// then the render devices.
inline constexpr std::string_view nvidia_version_path = "/proc/driver/nvidia/version";
inline constexpr std::string_view dri_folder_path = "/dev/dri";

// The driver version named by the driver's version file: the first word
// after the word "Kernel" that looks like a version number (digits and
// dots, at least one dot), none when there is none.
std::optional<std::string> nvidia_driver_token(std::string_view version_file);

SelfCheck check_gpu(const SystemFacts& facts, const GpuProbe& probe);

// ---- node checks -----------------------------------------------------------------------

// The code of each kind of key-store error (the Node key check's code).
std::string_view key_store_error_code(const KeyStoreError& error) noexcept;

// What the key store's load gave.
struct NodeKeyOutcome {
    struct Present {};
    struct Absent {};
    struct Failed {
        std::string_view code;
        std::string message;
    };
    std::variant<Present, Absent, Failed> value;
};

enum class KeyState : std::uint8_t { Present, Absent, Unknown };

// The checks that the one gateway probe feeds; `update` only in full mode.
struct GatewayChecks {
    SelfCheck gateway;
    SelfCheck clock;
    std::optional<SelfCheck> update;
};

// The checks of the node's own setup and of its way to the gateway. The
// engine gathers their inputs in its order and modes.
class NodeSelfTests {
public:
    virtual ~NodeSelfTests() = default;
    // "Config folder": whether the folder (or, while it does not exist, its
    // nearest existing ancestor) can be written; none: there is no folder.
    virtual SelfCheck config_folder(const std::optional<std::filesystem::path>& folder) = 0;
    // "Node key" from the key store's load.
    virtual SelfCheck node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts) = 0;
    // "Link" (full mode).
    virtual SelfCheck link(KeyState key, const std::optional<std::string>& node_id) = 0;
    // "Gateway", "Clock" and, when `full`, "Update", from one request to the
    // gateway that carries `node_id_to_send` when given.
    virtual GatewayChecks gateway(const std::string& gateway_url, const std::optional<std::string>& node_id_to_send,
                                  bool full) = 0;
};

// The system clock in unix milliseconds, 0 before 1970; tests give their own.
using WallClock = std::function<u128()>;
WallClock system_wall_clock();

// The node checks as the node ships them: the folder write test, the key
// store's outcome, one real probe of the gateway and the local clock read
// right after its answer.
class StandardNodeSelfTests final : public NodeSelfTests {
public:
    explicit StandardNodeSelfTests(const Environment& env = process_environment(), WallClock clock = {})
        : env_(env), clock_(clock ? std::move(clock) : system_wall_clock()) {}

    SelfCheck config_folder(const std::optional<std::filesystem::path>& folder) override;
    SelfCheck node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts) override;
    SelfCheck link(KeyState key, const std::optional<std::string>& node_id) override;
    GatewayChecks gateway(const std::string& gateway_url, const std::optional<std::string>& node_id_to_send,
                          bool full) override;

private:
    const Environment& env_;
    WallClock clock_;
};

// ---- the operations under the node checks ------------------------------------------------

// The text with every occurrence of the home folder replaced by "~" (plain
// text, left to right, no overlaps); a home of one byte or none leaves it
// unchanged.
std::string redact_home(std::string_view text, const std::optional<std::string>& home);

// The value of HOME when it is set and not empty.
std::optional<std::string> home_folder(const Environment& env = process_environment());

// A path for a shell command in a fix text: "~" stays, "~/rest" becomes
// ~/"rest", anything else is quoted whole; quoting puts a backslash before
// each ", $, \ and ` and wraps the text in double quotation marks.
std::string shell_path(std::string_view text);

// Creates and removes one probe file ".tolvek-write-test-{pid}-{16 hex}" in
// an existing folder (create-new, 0666 before the umask). A name that exists
// is retried with a fresh random number, four attempts in all. `random`
// replaces the system random source (tests).
std::expected<void, std::string> folder_write_test(const std::filesystem::path& folder,
                                                   const std::function<std::uint64_t()>& random = {});

// "cannot be created in {parent, home as ~} · {failure}".
std::string folder_create_error(const std::filesystem::path& parent, std::string_view failure,
                                const std::optional<std::string>& home);

// Whether the folder can be written: an existing folder by the write test,
// a missing one by the write test of its nearest existing ancestor (the
// folder itself is never created). The failure text says what stood in the
// way.
std::expected<void, std::string> check_folder_writable(const std::filesystem::path& folder,
                                                       const std::optional<std::string>& home);

// "Config folder" from the folder (none: no configuration folder) and the
// outcome of `check_folder_writable`; paths are shown with "~".
SelfCheck check_config_folder(const std::optional<std::filesystem::path>& folder,
                              const std::expected<void, std::string>& writable,
                              const std::optional<std::string>& home);

SelfCheck check_node_key(const NodeKeyOutcome& key, bool linked, bool keeps_key_across_restarts);
SelfCheck check_link(KeyState key, const std::optional<std::string>& node_id);

// The gateway's answer to the one request of the self-tests.
struct GatewayProbe {
    struct Refused { std::string text; };      // the URL policy refused the address; nothing was sent
    struct Unreachable { std::string text; };  // no HTTP answer
    struct Answered {
        std::uint16_t status = 0;
        std::uint64_t elapsed_ms = 0;          // until the answer's head arrived
        std::optional<std::string> date;       // the "date" header
        std::optional<ReleaseInfo> release;    // a 200 answer's body, when it reads as one
    };
    std::variant<Refused, Unreachable, Answered> value;
};

// The probe's limits: 5 s to connect, 10 s for the whole request, and the
// most of a 200 answer's body that is read.
inline constexpr std::chrono::milliseconds gateway_probe_connect_timeout{5'000};
inline constexpr std::chrono::milliseconds gateway_probe_timeout{10'000};
inline constexpr std::uint64_t gateway_probe_body_cap = 65'536;

// GET "{url without trailing slashes}/v1/node-gateway/releases/latest?platform=linux-x64"
// with "accept: application/json" (and `Tolvek-Node-Id` when given), no
// redirect followed, no user agent, not signed.
GatewayProbe probe_gateway(const std::string& gateway_url, const std::optional<std::string>& node_id);

// "Gateway": whether the gateway answered at all (any status passes).
SelfCheck check_gateway(const std::string& gateway_url, const GatewayProbe& probe);
// "Clock": the local time against the gateway's "date", both unix ms.
SelfCheck check_clock(bool answered, std::optional<u128> gateway_ms, u128 local_ms);
// "Update" (full mode): the running version against the release the probe read.
SelfCheck check_update(std::string_view running_version, const GatewayProbe& probe);

// ---- the engine ---------------------------------------------------------------------------

inline constexpr std::string_view self_test_version = "2.1.0";
inline constexpr std::string_view self_test_channel = "production";

struct SelfTestSources {
    const SystemFacts* facts = &real_system_facts();
    const Environment* env = &process_environment();  // configuration folder, key store, HOME
    GpuProbe gpu;
    NodeSelfTests* node = nullptr;  // none: `StandardNodeSelfTests` with `env` and `clock`
    WallClock clock;                // none: the system clock
};

// App mode (both switches off): System, Memory, Disk, GPU, Machine ID,
// Config folder, Node key, Gateway, Clock. `full` adds Version, CPU, Link and
// Update, fails a very small memory and sends the node id to the gateway;
// `ephemeral` drops Config folder and turns Node key into a fixed note.
std::vector<SelfCheck> run_self_tests(const std::string& gateway_url, bool ephemeral, bool full,
                                      const SelfTestSources& sources = {});

}  // namespace tolvek
