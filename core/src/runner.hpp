// Task packages: the interface every built-in package implements, the ordered
// registry of built-in packages, the lookup that picks the package for a
// ticket, and the smallest package, T-ECHO@1.
//
// Packages keep no mutable state: every operation may be called from any
// thread, and `validate` and `run` may run at the same time on different
// threads. A registry is never changed after it is built.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "tickets.hpp"

namespace tolvek {

// The result of one run.
struct RunOutput {
    // 64 lowercase hexadecimal characters: the hash by which the network
    // compares results.
    std::string output_hash;
    // A second result hash; the built-in packages leave it empty.
    std::optional<std::string> rounded_hash;
    // The result document uploaded with the reveal.
    nlohmann::json output;
};

// The interface of a task package. The five operations keep this order (the
// order of the virtual slots); the destructor comes after them.
class TaskPackage {
public:
    // The task id this package serves, a fixed text such as "T-ECHO@1".
    virtual std::string_view id() const = 0;
    // The published identity; none when the package has none.
    virtual std::optional<Package> package() const = 0;
    // Whether the package may take tasks.
    virtual bool enabled() const = 0;
    virtual std::expected<void, TaskError> validate(const TaskTicket& ticket) const = 0;
    virtual std::expected<RunOutput, TaskError> run(const TaskTicket& ticket) const = 0;

    virtual ~TaskPackage() = default;

protected:
    TaskPackage() = default;
    TaskPackage(const TaskPackage&) = default;
    TaskPackage& operator=(const TaskPackage&) = default;
};

// The ordered list of packages a node carries. Order matters: `find_package`
// returns the first entry that fits and `installed_packages` lists identities
// in this order.
class PackageRegistry {
public:
    PackageRegistry() = default;
    explicit PackageRegistry(std::vector<std::unique_ptr<TaskPackage>> packages);

    PackageRegistry(PackageRegistry&&) noexcept = default;
    PackageRegistry& operator=(PackageRegistry&&) noexcept = default;
    PackageRegistry(const PackageRegistry&) = delete;
    PackageRegistry& operator=(const PackageRegistry&) = delete;

    std::span<const std::unique_ptr<TaskPackage>> entries() const noexcept { return packages_; }
    std::size_t size() const noexcept { return packages_.size(); }

private:
    std::vector<std::unique_ptr<TaskPackage>> packages_;
};

// A new registry holding, in this order, T-ECHO@1 and T-CORE@1.
PackageRegistry builtin_registry();

// A lookup that found no package. `id_matched` tells that at least one entry
// had the task id (callers report "package_missing"; otherwise "no_runner").
struct PackageMiss {
    bool id_matched = false;
};

// The first entry whose id equals `task` byte for byte, that is enabled, and
// that either has no identity or whose identity equals `package` member by
// member, byte for byte. The pointer stays valid as long as the registry.
std::expected<const TaskPackage*, PackageMiss> find_package(const PackageRegistry& registry, std::string_view task,
                                                           const Package& package);

// The identities the capabilities announce, in registry order, without
// repeats; entries without identity are left out, `enabled` is not consulted.
std::vector<Package> installed_packages(const PackageRegistry& registry);

// The node error code under which a failed validation or run is recorded.
std::string_view task_error_code(const TaskError& error);

inline constexpr std::string_view ECHO_TASK_ID = "T-ECHO@1";

// T-ECHO@1: hashes the ticket's snapshot_hash text. It has no identity, so it
// accepts a ticket for "T-ECHO@1" whatever package the ticket names.
class EchoPackage final : public TaskPackage {
public:
    std::string_view id() const override { return ECHO_TASK_ID; }
    std::optional<Package> package() const override { return std::nullopt; }
    bool enabled() const override { return true; }
    std::expected<void, TaskError> validate(const TaskTicket& ticket) const override;
    std::expected<RunOutput, TaskError> run(const TaskTicket& ticket) const override;
};

}  // namespace tolvek
