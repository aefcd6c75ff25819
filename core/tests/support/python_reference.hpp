// Runs the independent Python references kept in core/tests/reference/.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvek::test {

// A fresh, empty folder under the system temporary folder, removed with the
// object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs `python3 core/tests/reference/<script> <args...>`; gives the exit
// status (-1 when it could not be run). Standard output and error go to the
// test's log.
int run_python_reference(const std::string& script, const std::vector<std::string>& args);

// The whole content of a file ("" when it cannot be read).
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tolvek::test
