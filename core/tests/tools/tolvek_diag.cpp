// A diagnostics tool for tests and for looking at a machine from the shell:
// prints the GPU list, the hardware summary, a self-test run or the node
// error codes as one line of JSON.
//
//   tolvek_diag gpus     [--gpu-program PATH]... [--gpu-time-limit-ms N]
//   tolvek_diag hardware [--root DIR] [--gpu-program PATH]...
//   tolvek_diag selftest [--root DIR] [--gateway URL] [--full] [--ephemeral] [--gpu-program PATH]...
//   tolvek_diag codes
//   tolvek_diag config-folder PATH   the Config folder check of PATH (HOME from the environment)
//
// `--gpu-program` replaces the list of NVIDIA tools tried (give "" for none);
// `--root` reads the system files under another folder.
#include "gateway.hpp"
#include "hardware.hpp"
#include "key_store.hpp"
#include "node_codes.hpp"
#include "profile.hpp"
#include "selftest.hpp"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: tolvek_diag gpus|hardware|selftest|codes|config-folder [--root DIR] [--gateway URL] [--full] "
                 "[--ephemeral] [--gpu-program PATH]... [--gpu-time-limit-ms N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvek;
    if (argc < 2) return usage();
    std::string_view command = argv[1];
    if (command == "config-folder") {
        if (argc != 3) return usage();
        json::Writer out;
        write_self_check(out, StandardNodeSelfTests().config_folder(std::filesystem::path(argv[2])));
        std::cout << out.str() << '\n';
        return std::cout.good() ? 0 : 1;
    }
    std::string root = "/";
    std::optional<std::string> gateway;
    bool full = false;
    bool ephemeral = false;
    GpuProbe probe;
    bool programs_given = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--full") {
            full = true;
        } else if (arg == "--ephemeral") {
            ephemeral = true;
        } else if (arg == "--root") {
            auto v = value();
            if (!v) return usage();
            root = *v;
        } else if (arg == "--gateway") {
            gateway = value();
            if (!gateway) return usage();
        } else if (arg == "--gpu-program") {
            auto v = value();
            if (!v) return usage();
            if (!programs_given) probe.programs.clear();
            programs_given = true;
            probe.programs.push_back(*v);
        } else if (arg == "--gpu-time-limit-ms") {
            auto v = value();
            unsigned ms = 0;
            if (!v || std::from_chars(v->data(), v->data() + v->size(), ms).ec != std::errc{}) return usage();
            probe.time_limit = std::chrono::milliseconds(ms);
        } else {
            return usage();
        }
    }

    RootedSystemFacts facts(root);
    json::Writer out;
    if (command == "gpus") {
        write_gpu_list(out, list_nvidia_gpus(probe));
    } else if (command == "hardware") {
        write_hardware_summary(out, hardware_summary({.facts = &facts, .env = &process_environment(), .gpu = probe}));
    } else if (command == "selftest") {
        if (!gateway) {
            Profile profile;
            if (auto path = profile_path(node_key_name)) {
                if (auto loaded = ProfileFile(*path).load()) profile = *loaded;
            }
            gateway = gateway_base_url(process_environment().get("TOLVEK_GATEWAY_URL"), profile);
        }
        auto checks = run_self_tests(*gateway, ephemeral, full,
                                     {.facts = &facts, .env = &process_environment(), .gpu = probe});
        write_self_checks(out, checks);
    } else if (command == "codes") {
        out.begin_object();
        out.key("known_codes");
        out.begin_array();
        for (auto code : known_codes) out.string(code);
        out.end_array();
        out.key("code_table");
        out.begin_array();
        for (auto code : code_table_keys) out.string(code);
        out.end_array();
        out.end_object();
    } else {
        return usage();
    }
    std::cout << out.str() << '\n';
    return std::cout.good() ? 0 : 1;
}
