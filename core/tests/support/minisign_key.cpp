/*
 * Drives the command-line tools minisign and sha256sum, so keys, signatures and digests are made
 * outside this process. MinisignKey makes its files when constructed, and sign and verifies then
 * use them by path. A tool that fails while making a key or signing adds a test failure but does
 * not stop the test.
 */
#include "support/minisign_key.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "child_process.hpp"
#include "support/scratch.hpp"

namespace tolvek::test {

namespace fs = std::filesystem;

ChildResult run_captured(const std::string& program, const std::vector<std::string>& args) {
    auto r = run_child(program, args,
                       ChildOptions{.in = ChildStream::Null, .out = ChildStream::Capture, .err = ChildStream::Capture,
                                    .search_path = true});
    EXPECT_TRUE(r) << program;
    // A program that could not be run yields status -1, so verifies returns false for it.
    return r ? *r : ChildResult{true, -1, "", ""};
}

MinisignKey::MinisignKey(const fs::path& folder, const std::string& name)
    : pub(folder / (name + ".pub")), sec(folder / (name + ".key")) {
    auto made = run_captured("minisign", {"-G", "-W", "-f", "-p", pub.native(), "-s", sec.native()});
    EXPECT_EQ(made.status, 0) << made.err;
    std::string text = read_file(pub);
    std::size_t nl = text.find('\n');
    // The key is the second line, after the comment: in "c\nKEY\n" the newlines are at 1 and 5, so
    // 5 - 1 - 1 = 3 characters are taken from position 2.
    base64 = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
}

void MinisignKey::sign(const fs::path& file, const fs::path& out, const std::string& comment, bool legacy) const {
    std::vector<std::string> args = {"-S", "-s", sec.native(), "-m", file.native(), "-x", out.native(), "-t", comment};
    if (legacy) args.push_back("-l");
    auto signed_ = run_captured("minisign", args);
    EXPECT_EQ(signed_.status, 0) << signed_.err;
}

bool MinisignKey::verifies(const fs::path& file, const fs::path& signature) const {
    return run_captured("minisign", {"-V", "-p", pub.native(), "-m", file.native(), "-x", signature.native()}).status == 0;
}

std::string release_binding(const std::string& file, const std::string& version, const std::string& platform) {
    return "file:" + file + "\tversion:" + version + "\tplatform:" + platform;
}

std::string sha256sum(const fs::path& file) {
    auto r = run_captured("sha256sum", {file.native()});
    return r.out.substr(0, 64);
}

}  // namespace tolvek::test
