// A machine made of a few facts, for the tests of what reads the machine's
// identity: files and their bytes, paths that exist, links, host name and
// thread count are all set by the test.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "machine.hpp"

namespace tolvek::test {

class FakeFacts final : public SystemFacts {
public:
    std::map<std::string, std::string> files;  // readable files and their bytes
    std::set<std::string> present;             // paths that exist without being readable
    std::map<std::string, std::string> links;  // canonical paths
    std::set<std::string> unresolvable;        // paths realpath fails on
    std::optional<std::string> host = std::string("box");
    unsigned threads = 16;

    std::optional<std::string> read_file(const std::string& path) const override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    bool exists(const std::string& path) const override { return files.count(path) || present.count(path); }
    std::optional<std::string> canonical_path(const std::string& path) const override {
        if (unresolvable.count(path)) return std::nullopt;
        if (auto it = links.find(path); it != links.end()) return it->second;
        if (!exists(path)) return std::nullopt;
        return path;
    }
    std::optional<std::string> host_name_bytes() const override { return host; }
    unsigned available_parallelism() const override { return threads; }
};

}  // namespace tolvek::test
