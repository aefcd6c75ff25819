// The package registry: the built-in packages and their identities, the
// lookup for a ticket, the announced identities, T-ECHO@1, and the node error
// codes of package failures.
#include "runner.hpp"

#include "crypto.hpp"
#include "tcore.hpp"
#include "tcore_manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/python_reference.hpp"
#include "support/scratch.hpp"

namespace tolvek {
namespace {

// Written out as literals, so that a changed manifest or version in the built-in package shows up
// as a failed comparison. The hash is the SHA-256 of the exact bytes of TCORE_MANIFEST, which a
// test below recomputes.
const Package tcore_identity{"tcore", "1.0.1", "34569e2809161cbb3c93d8a7075e36a213173eb62b8a761258ee4aa96568e202"};

// Builds a filled-in ticket in which the task, the package and the snapshot hash are the parts a
// test varies. With no package given, the ticket carries an empty one, which is not the same as
// naming T-CORE's identity. The params stay at their default.
TaskTicket ticket(std::string task, Package package = {}, std::string snapshot_hash = "abc") {
    TaskTicket t;
    t.lease_id = "lease-1";
    t.task_id = "task-1";
    t.task = std::move(task);
    t.package = std::move(package);
    t.input = TaskInput{"https://example.invalid/s.json", std::move(snapshot_hash)};
    t.deadline = "2030-01-01T00:00:00Z";
    t.check = "exact_hash";
    return t;
}

// A package with a chosen id, identity and enabled answer; it remembers its
// name so a lookup can tell which entry it returned.
class FakePackage final : public TaskPackage {
public:
    FakePackage(std::string label, std::string id, std::optional<Package> identity, bool enabled)
        : label_(std::move(label)), id_(std::move(id)), identity_(std::move(identity)), enabled_(enabled) {}
    std::string_view id() const override { return id_; }
    // An entry that returns nullopt here has no identity to compare, so the lookup accepts it for
    // whatever package the ticket names.
    std::optional<Package> package() const override { return identity_; }
    bool enabled() const override { return enabled_; }
    std::expected<void, TaskError> validate(const TaskTicket&) const override { return {}; }
    std::expected<RunOutput, TaskError> run(const TaskTicket&) const override {
        return RunOutput{label_, std::nullopt, nullptr};
    }
    const std::string& label() const { return label_; }

private:
    std::string label_, id_;
    std::optional<Package> identity_;
    bool enabled_;
};

// Moves the fakes to the heap in the order given, since the registry owns its entries through
// base-class pointers. The order must be kept because the lookup tests depend on which entry comes
// first.
PackageRegistry registry_of(std::vector<FakePackage> fakes) {
    std::vector<std::unique_ptr<TaskPackage>> packages;
    for (auto& f : fakes) packages.push_back(std::make_unique<FakePackage>(std::move(f)));
    return PackageRegistry(std::move(packages));
}

// Turns a lookup result into text the tests can compare. The downcast holds only for registries
// made by registry_of. The label is returned as a copy, because the callers pass a temporary
// registry that is destroyed, along with its entries, at the end of the statement.
std::string label_of(const std::expected<const TaskPackage*, PackageMiss>& found) {
    if (!found) return found.error().id_matched ? "miss, id matched" : "miss";
    return static_cast<const FakePackage*>(*found)->label();
}

// ---- built-in packages ------------------------------------------------------------------

TEST(BuiltinRegistry, HoldsEchoThenCoreWithTheirIdentities) {
    const PackageRegistry registry = builtin_registry();
    // Stops the test before the two index accesses below could run past the end.
    ASSERT_EQ(registry.size(), 2u);
    const TaskPackage& echo = *registry.entries()[0];
    const TaskPackage& core = *registry.entries()[1];
    EXPECT_EQ(echo.id(), "T-ECHO@1");
    // Echo has no identity, which is why it is left out of the announced packages and is found
    // whatever package the ticket carries.
    EXPECT_FALSE(echo.package());
    EXPECT_TRUE(echo.enabled());
    EXPECT_EQ(core.id(), "T-CORE@1");
    ASSERT_TRUE(core.package());
    EXPECT_EQ(*core.package(), tcore_identity);
    EXPECT_TRUE(core.enabled());
    EXPECT_EQ(tcore_package_identity(), tcore_identity);
}

// The hash covers the raw bytes, so one changed space or line ending would give the package
// another identity. The script writes its own manifest to a scratch file, and the embedded text
// must equal it byte for byte, down to the final newline.
TEST(BuiltinRegistry, ManifestBytesMatchTheReference) {
    test::ScratchDir dir;
    const auto file = dir / "manifest.json";
    // A failed script may leave no file to compare with, so the test ends here.
    ASSERT_EQ(test::run_python_reference("canonical_ref.py", {"manifest", file.string()}), 0);
    const std::string reference = test::read_file(file);
    EXPECT_EQ(reference.size(), 1473u);
    EXPECT_EQ(TCORE_MANIFEST.size(), 1473u);
    EXPECT_EQ(TCORE_MANIFEST, reference);
    EXPECT_EQ(TCORE_MANIFEST.find('\r'), std::string_view::npos);
    EXPECT_EQ(TCORE_MANIFEST.find('\t'), std::string_view::npos);
    EXPECT_TRUE(TCORE_MANIFEST.ends_with("}\n"));
    // Ties the two literals together: the bytes checked above must hash to the identity the
    // package announces.
    EXPECT_EQ(sha256_hex(TCORE_MANIFEST), tcore_identity.sha256);
}

TEST(BuiltinRegistry, InstalledPackagesAnnounceOnlyCore) {
    const auto installed = installed_packages(builtin_registry());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0], tcore_identity);
}

// ---- lookup -----------------------------------------------------------------------------------

TEST(FindPackage, BuiltinRegistryTable) {
    const PackageRegistry registry = builtin_registry();
    struct Case {
        const char* task;
        Package package;
        const char* expect;  // the id found, or the miss
    };
    // Each of these copies differs from the real identity in one field, so a miss can be put down
    // to that field alone.
    Package other_version = tcore_identity;
    other_version.version = "1.0.0";
    Package other_sha = tcore_identity;
    // The real hash begins with "3", so this changes exactly one digit and keeps the length.
    other_sha.sha256[0] = 'f';
    Package upper_sha = tcore_identity;
    // Raises only the letters a to f, 32 being the distance between the cases in ASCII: "e" (101)
    // becomes "E" (69) and digits stay. The value is the same number in hex, yet the lookup must
    // miss, as hashes are compared as text.
    for (char& c : upper_sha.sha256) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    Package other_name = tcore_identity;
    other_name.name = "Tcore";
    // The task id is compared exactly, so another case or a stray space is a plain miss. When the
    // id matches but the identity does not, the miss says so. An empty package on the ticket is no
    // wildcard: T-CORE@1 still misses with it.
    const Case cases[] = {
        {"T-ECHO@1", {}, "T-ECHO@1"},
        {"T-ECHO@1", tcore_identity, "T-ECHO@1"},
        {"T-ECHO@1", {"anything", "9", "x"}, "T-ECHO@1"},
        {"T-CORE@1", tcore_identity, "T-CORE@1"},
        {"T-CORE@1", other_version, "miss, id matched"},
        {"T-CORE@1", other_sha, "miss, id matched"},
        {"T-CORE@1", upper_sha, "miss, id matched"},
        {"T-CORE@1", other_name, "miss, id matched"},
        {"T-CORE@1", {}, "miss, id matched"},
        {"t-core@1", tcore_identity, "miss"},
        {"T-CORE@1 ", tcore_identity, "miss"},
        {" T-CORE@1", tcore_identity, "miss"},
        {"T-ECHO@2", {}, "miss"},
        {"", {}, "miss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.task) + " / " + c.package.name + "@" + c.package.version);
        const auto found = find_package(registry, c.task, c.package);
        const std::string got =
            found ? std::string((*found)->id()) : (found.error().id_matched ? "miss, id matched" : "miss");
        EXPECT_EQ(got, c.expect);
    }
}

TEST(FindPackage, EnabledAndOrderRules) {
    // The two identities share name and version and differ only in the hash.
    const Package a{"a", "1", "x"};
    const Package b{"a", "1", "y"};
    // A disabled package with a matching id is never returned, but counts as a match of the id.
    EXPECT_EQ(label_of(find_package(registry_of({{"off", "T", a, false}}), "T", a)), "miss, id matched");
    EXPECT_EQ(label_of(find_package(registry_of({{"off", "T", std::nullopt, false}}), "T", a)),
              "miss, id matched");
    // The first entry that passes wins.
    EXPECT_EQ(label_of(find_package(registry_of({{"off", "T", a, false}, {"on", "T", a, true}}), "T", a)), "on");
    EXPECT_EQ(label_of(find_package(registry_of({{"first", "T", a, true}, {"second", "T", a, true}}), "T", a)),
              "first");
    // An entry with the wrong identity does not end the search; the lookup goes on to the next
    // entry with that id.
    EXPECT_EQ(label_of(find_package(registry_of({{"wrong", "T", b, true}, {"any", "T", std::nullopt, true}}), "T", a)),
              "any");
    // There is no preference for an exact identity: an entry without one, placed earlier, hides
    // the exact entry behind it.
    EXPECT_EQ(label_of(find_package(registry_of({{"any", "T", std::nullopt, true}, {"exact", "T", a, true}}), "T", a)),
              "any");
    EXPECT_EQ(label_of(find_package(registry_of({}), "T", a)), "miss");
}

TEST(InstalledPackages, RepeatsAndMissingIdentities) {
    const Package a{"a", "1", "x"};
    const Package a_other_sha{"a", "1", "y"};
    // Entry 2 has no identity and is skipped. Entries 3 and 5 repeat the identity of entry 1 and
    // add nothing. Entry 4 is disabled but still listed, since its hash makes it a different
    // identity. Two remain, in order of first appearance.
    const auto listed = installed_packages(registry_of({{"1", "T", a, true},
                                                        {"2", "U", std::nullopt, true},
                                                        {"3", "V", a, false},
                                                        {"4", "W", a_other_sha, false},
                                                        {"5", "T", a, true}}));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], a);
    EXPECT_EQ(listed[1], a_other_sha);
}

// ---- T-ECHO@1 -----------------------------------------------------------------------------------

std::string shell_sha256_of_abc() {
    // printf adds no newline, so exactly the three bytes "abc" are hashed.
    FILE* pipe = ::popen("printf abc | sha256sum", "r");
    if (!pipe) return {};
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
    ::pclose(pipe);
    // sha256sum prints 64 hex digits followed by a file name column, and only the digits are kept.
    // A shorter or empty output passes through as it is and fails the caller's comparison.
    return std::string(buf, n).substr(0, 64);
}

// What is hashed is the text of the snapshot_hash field itself, so no download is involved. The
// result is held against a literal and against the system's own tool.
TEST(EchoPackage, HashesTheSnapshotHashText) {
    const EchoPackage echo;
    const auto out = echo.run(ticket("T-ECHO@1", {}, "abc"));
    // The error is read only when the check fails; an expected that holds a value has no error to
    // read.
    ASSERT_TRUE(out) << message(out.error());
    EXPECT_EQ(out->output_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(out->output_hash, shell_sha256_of_abc());
    EXPECT_EQ(out->output, nlohmann::json({{"echo", "abc"}}));
    EXPECT_FALSE(out->rounded_hash);
}

TEST(EchoPackage, ChecksOnlyTaskAndSnapshotHash) {
    const EchoPackage echo;
    // The package, check, params and url are all nonsense here, and validation must still pass.
    TaskTicket loose = ticket("T-ECHO@1", {"whatever", "0", ""}, "h");
    loose.check = "something_else";
    loose.params = nlohmann::json::parse(R"([1,{"x":null}])");
    loose.input.url = "not a url";
    EXPECT_TRUE(echo.validate(loose));

    struct Case {
        TaskTicket t;
        const char* message;
    };
    // The last row is wrong in both task and hash, and its message shows that the task is checked
    // first.
    const Case refusals[] = {
        {ticket("T-CORE@1", tcore_identity, "abc"), "invalid task: task T-CORE@1 is not T-ECHO@1"},
        {ticket("t-echo@1"), "invalid task: task t-echo@1 is not T-ECHO@1"},
        {ticket("T-ECHO@1", {}, ""), "invalid task: missing snapshot_hash"},
        {ticket("T-CORE@1", {}, ""), "invalid task: task T-CORE@1 is not T-ECHO@1"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.message);
        const auto v = echo.validate(c.t);
        ASSERT_FALSE(v);
        EXPECT_EQ(message(v.error()), c.message);
        EXPECT_EQ(task_error_code(v.error()), "TN-3001");
        // Running a refused ticket must give the same message as validating it, so a caller that
        // skips validate gets no output either.
        const auto r = echo.run(c.t);
        ASSERT_FALSE(r);
        EXPECT_EQ(message(r.error()), c.message);
    }
}

TEST(EchoPackage, FoundThroughTheRegistryAndRuns) {
    const PackageRegistry registry = builtin_registry();
    // The ticket names T-CORE's identity on purpose: echo must be found and run all the same.
    const TaskTicket t = ticket("T-ECHO@1", tcore_identity, "abc");
    const auto found = find_package(registry, t.task, t.package);
    ASSERT_TRUE(found);
    const auto out = (*found)->run(t);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->output_hash, sha256_hex("abc"));
}

// ---- error codes -----------------------------------------------------------------------------------

TEST(TaskErrorCode, EveryVariant) {
    using S = SnapshotError;
    // Codes depend on the variant alone, not on the text or number inside it. Snapshot errors keep
    // their own codes when wrapped in a TaskError. Other is the exception to their TN-5 range and
    // maps to TN-2004.
    const std::pair<TaskError, const char*> cases[] = {
        {TaskError{S{S::Json{"x"}}}, "TN-5001"},
        {TaskError{S{S::Malformed{"x"}}}, "TN-5002"},
        {TaskError{S{S::KeyNotPinned{}}}, "TN-5003"},
        {TaskError{S{S::BadSignature{}}}, "TN-5004"},
        {TaskError{S{S::CandleHashMismatch{}}}, "TN-5005"},
        {TaskError{S{S::CountOrRangeMismatch{}}}, "TN-5006"},
        {TaskError{S{S::SnapshotIdMismatch{}}}, "TN-5007"},
        {TaskError{S{S::NotRequested{"x"}}}, "TN-5008"},
        {TaskError{S{S::Other{"x"}}}, "TN-2004"},
        {TaskError{S{S::TooLarge{1048576}}}, "TN-5009"},
        {TaskError{S{S::Download{"x"}}}, "TN-5010"},
        {TaskError{TaskError::Invalid{"x"}}, "TN-3001"},
        {TaskError{TaskError::Failed{"x"}}, "TN-3002"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(task_error_code(error), code) << message(error);
}

}  // namespace
}  // namespace tolvek
