/*
 * Gives a test its own folder and small helpers to write, read and list files. The destructor
 * reopens folders whose modes a test has closed, then deletes the tree, and ignores errors since
 * it must not throw. The helpers differ on failure: write_file() throws, while read_file() and the
 * listings come back empty.
 */
#include "support/scratch.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::test {

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp() replaces the six X in place, so `pattern` holds
    // the real path afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvek-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // Give back modes that a test may have taken away, then remove all.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a folder on the next increment, so the mode is restored just before
        // it is needed. Links are skipped because chmod() would follow them out of the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    // The file starts as 0600 and gets `mode` after the last write; fchmod() is not subject to the
    // umask, and it also covers a file that existed before.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `done`.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names = folder_entries(dir);
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

}  // namespace tolvek::test
