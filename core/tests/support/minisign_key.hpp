// Release files for the self-update tests: a minisign key pair made by
// Debian's minisign and its signing, the trusted comment that binds a
// signature to a file, version and platform, and the digest and filler
// bytes of test installers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "support/test_bytes.hpp"  // the filler bytes of test installers

namespace tolvek::test {

// Runs a program found on the PATH with no input, capturing its output.
ChildResult run_captured(const std::string& program, const std::vector<std::string>& args);

struct MinisignKey {
    std::filesystem::path pub, sec;
    std::string base64;  // the public key as the program pins it

    // Makes a new unencrypted key pair "{name}.pub" / "{name}.key" in `folder`.
    MinisignKey(const std::filesystem::path& folder, const std::string& name);
    // Signs `file` into `out` with this trusted comment (`legacy`: the old
    // non-prehashed form).
    void sign(const std::filesystem::path& file, const std::filesystem::path& out, const std::string& comment,
              bool legacy = false) const;
    bool verifies(const std::filesystem::path& file, const std::filesystem::path& signature) const;
};

// "file:{file}\tversion:{version}\tplatform:{platform}"
std::string release_binding(const std::string& file, const std::string& version, const std::string& platform);

// The file's SHA-256 by Debian's sha256sum, lower-case hex.
std::string sha256sum(const std::filesystem::path& file);

}  // namespace tolvek::test
