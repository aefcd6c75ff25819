// A scratch folder for one test: unique, created on construction, removed
// with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for tests (raw bytes).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// The names in a folder, sorted.
std::string list_dir(const std::filesystem::path& dir);
std::vector<std::string> folder_entries(const std::filesystem::path& dir);

}  // namespace tolvek::test
