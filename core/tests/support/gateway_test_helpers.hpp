// Helpers shared by the gateway client's tests: a fixed node key and the
// runner of the independent Python reference (reference/gateway_signing.py).
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "crypto.hpp"

namespace tolvek::test {

// A fixed seed: the bytes 0x01..0x20.
inline Ed25519Seed test_seed() {
    Ed25519Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return seed;
}

// A seed of its own for a test that must not share timestamps with others
// in the same process.
inline Ed25519Seed random_seed() {
    Ed25519Seed seed{};
    random_bytes(seed);
    return seed;
}

// Runs reference/{script} with `input` on standard input and returns its
// output document; none when it fails.
inline std::optional<nlohmann::json> run_json_reference(const std::string& script, const nlohmann::json& input) {
    auto dir = std::filesystem::temp_directory_path();
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    auto in_path = dir / ("tolvek-gw-ref-in-" + tag + ".json");
    {
        std::ofstream out(in_path, std::ios::binary);
        out << input.dump();
    }
    std::string command = std::string(TOLVEK_PYTHON) + " " + TOLVEK_TEST_REFERENCE_DIR + "/" + script + " < " +
                          in_path.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    int status = ::pclose(pipe);
    std::filesystem::remove(in_path);
    if (status != 0) return std::nullopt;
    auto doc = nlohmann::json::parse(output, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// Runs reference/gateway_signing.py.
inline std::optional<nlohmann::json> run_gateway_reference(const nlohmann::json& input) {
    return run_json_reference("gateway_signing.py", input);
}

}  // namespace tolvek::test
