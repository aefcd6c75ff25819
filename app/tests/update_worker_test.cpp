// Passes of the update thread, driven one at a time on a fake clock, with a
// fake agent and fake app hooks against the loopback release server serving
// installers signed by Debian's minisign.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/minisign_key.hpp"
#include "support/release_server.hpp"
#include "support/scratch.hpp"
#include "install_plan.hpp"
#include "update_errors.hpp"
#include "update_fakes.hpp"
#include "update_worker.hpp"

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeApp;
using tolvek::test::MinisignKey;
using tolvek::test::read_file;
using tolvek::test::ReleaseServer;
using tolvek::test::ScratchDir;
using tolvek::test::write_file;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string latest_path = "/v1/node-gateway/releases/latest";
using test::installing_line;

// A monotonic clock that moves only when told to, or when the wait sleeps.
struct FakeClock {
    // Starts from the real clock's value and afterwards moves only through `advance` or a direct
    // store. It is atomic so that it can be read on one thread while another moves it.
    std::atomic<Updater::Clock::rep> ticks{Updater::Clock::now().time_since_epoch().count()};
    std::atomic<int> sleeps{0};
    std::function<void()> on_sleep;

    Updater::Clock::time_point now() const { return Updater::Clock::time_point(Updater::Clock::duration(ticks.load())); }
    void advance(Updater::Clock::duration d) { ticks += d.count(); }
    // The three functions are the monotonic time, the wall time in milliseconds and the sleep. The
    // wall time is fixed, so a test can compare the time of a check exactly. Two of the lambdas
    // hold `this`, so the clock must stay in place for as long as the worker uses it.
    UpdateWorkerClock clock() {
        return UpdateWorkerClock{
            [this] { return now(); },
            [] { return u128(1'765'000'000'000); },
            [this](std::chrono::milliseconds d) {
                // The count and the time move before the callback runs, so a callback that looks
                // at `sleeps` sees the current slice included.
                ++sleeps;
                advance(d);
                if (on_sleep) on_sleep();
            },
        };
    }
};

// Manual is not a channel of its own. It uses the AppImage channel and file names, but the rig
// leaves the path of the running AppImage unset, so there is nothing to replace.
enum class Kind { AppImage, Deb, Manual };

std::string plan_name(const InstallPlan& plan) {
    // The names are picked by the variant's index, so they must stay in the order of the
    // alternatives in `InstallPlan`. A new alternative needs its name at the same position.
    constexpr const char* names[] = {"Run", "AppImage", "AppBundle", "Deb", "Manual"};
    return names[plan.value.index()];
}

// One copy of the program at 2.1.0 and the releases the server offers it.
struct UpdateRig {
    // Members are built from top to bottom and destroyed in reverse. `channel` reads `kind`, and
    // `worker` comes last so that it is gone before the clock whose address its functions hold.
    ReleaseServer server;
    ScratchDir dir;
    MinisignKey key{dir.path(), "release"};
    Kind kind;
    std::string channel = kind == Kind::Deb ? "linux-x64-deb" : "linux-x64";
    fs::path updates = dir / "updates";
    fs::path appimage = dir / "Tolvek_Node.AppImage";
    std::shared_ptr<Updater> updater;
    FakeClock clock;
    // Begins without an updater, because that can be made only in the constructor's body. It is
    // replaced there, before the worker takes its handle.
    FakeApp fake{nullptr};
    std::unique_ptr<UpdateWorker> worker;

    explicit UpdateRig(Kind k = Kind::AppImage, InstallEnv env = {}) : kind(k) {
        // Fills in the rig's own AppImage only when the caller gave no path, so a test can pass
        // one that cannot be replaced.
        if (kind == Kind::AppImage && !env.appimage) env.appimage = appimage;
        if (kind == Kind::Deb) {
            env.from_deb = true;
            env.deb_tools = DebTools{};
        }
        // Written for every kind, so that tests of the other plans can check that the file still
        // reads "old copy".
        write_file(appimage, "old copy", 0755);
        updater = std::make_shared<Updater>(updates, key.base64, channel, "2.1.0", env);
        fake = FakeApp(updater);
        fake.hooks->set_target(ReleaseTarget{server.base_url(), "nd-1"});
        worker = std::make_unique<UpdateWorker>(fake.app(), updater, clock.clock());
    }

    std::string file_for(const std::string& version) const {
        return kind == Kind::Deb ? "tolvek-node_" + version + "_amd64.deb" : "tolvek-node-" + version + "-x86_64.AppImage";
    }
    // Offers `version` (signed, served with its signature) with this minimum.
    void publish(const std::string& version, const std::string& minimum = "2.0.0",
                 std::optional<std::string> notes = std::nullopt) {
        std::string name = file_for(version);
        fs::path served = server.folder() / name;
        // A version published before keeps its file and signature. Publishing it again changes
        // only the release record, which is how a test alters the minimum or the notes without
        // changing what would be downloaded.
        if (!fs::exists(served)) {
            // The second argument comes from the version's length and last character: "2.0.9"
            // gives 5 * 31 + 57 = 212 and "2.2.0" gives 5 * 31 + 48 = 203. "2.3.0" gives 203 too,
            // so tests tell those two apart by name and version, not by content.
            write_file(served, tolvek::test::pseudo_random_bytes(50000, static_cast<std::uint32_t>(version.size() * 31 + version.back())));
            key.sign(served, served.native() + ".minisig", tolvek::test::release_binding(name, version, channel));
            server.route("/files/" + name, {{"file", served.native()}});
            server.route("/files/" + name + ".minisig", {{"file", served.native() + ".minisig"}});
        }
        // The download URL carries a query, so each test that downloads also relies on the file
        // name being taken without it. The hash and size are read from the served file and so
        // agree with it.
        json release = {{"latest", version},
                        {"minimum", minimum},
                        {"channel", channel},
                        {"download_url", server.base_url() + "/files/" + name + "?src=check"},
                        {"sha256", tolvek::test::sha256sum(served)},
                        {"size_bytes", fs::file_size(served)}};
        // Without notes the field is left out of the record altogether, which the client shows as
        // no notes.
        if (notes) release["notes"] = *notes;
        server.route(latest_path, {{"body", release.dump()}});
    }
    // A release record that need not match any file.
    void offer(const std::string& latest, const std::string& minimum, const std::string& download_url) {
        server.route(latest_path, {{"body", json{{"latest", latest},
                                                 {"minimum", minimum},
                                                 {"channel", channel},
                                                 {"download_url", download_url},
                                                 {"sha256", std::string(64, 'a')}}
                                                .dump()}});
    }
    std::size_t installer_requests(const std::string& version) const {
        return server.requests_for("/files/" + file_for(version)).size();
    }
    std::size_t checks() const { return server.requests_for(latest_path).size(); }
    UpdateState state() const { return updater->status().state; }
    std::optional<ReadyUpdate> prepared() const {
        return updater->with_lock([](const Updater::Locked& l) { return l.prepared; });
    }
};

TEST(UpdateWorker, FreshUpdaterChecksAtOnceAndPreparesTheRelease) {
    UpdateRig rig;
    rig.publish("2.2.0", "2.0.0", "Faster backtests");
    auto pass = rig.worker->pass();
    EXPECT_TRUE(pass.checked);
    EXPECT_FALSE(pass.self_installed) << "not required";

    auto checks = rig.server.requests_for(latest_path);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["query"], "platform=linux-x64");
    EXPECT_EQ(checks[0]["node_id"], "nd-1");
    EXPECT_EQ(rig.state(), (UpdateState{UpdateState::Ready{"2.2.0", false, "Faster backtests", std::nullopt, false}}));
    auto status = rig.updater->status();
    EXPECT_EQ(status.checked_at_ms, u128(1'765'000'000'000));
    // The signature is kept beside the installer after the download, because the install step
    // verifies the file once more.
    EXPECT_EQ(tolvek::test::folder_entries(rig.updates),
              (std::vector<std::string>{rig.file_for("2.2.0"), rig.file_for("2.2.0") + ".minisig"}));
    ASSERT_TRUE(rig.prepared());
    EXPECT_EQ(rig.prepared()->plan, (InstallPlan{InstallPlan::AppImage{rig.appimage}}));
    EXPECT_EQ(rig.fake.calls->seen(), Calls{}) << "the thread logs nothing";

    // Ready is not checked again on the schedule, however long it waits.
    rig.clock.advance(48h);
    EXPECT_FALSE(rig.worker->pass().checked);
    EXPECT_EQ(rig.checks(), 1u);
}

TEST(UpdateWorker, CheckNowIsHonouredWithinOneSlice) {
    UpdateRig rig;
    rig.publish("2.2.0");
    rig.worker->pass();

    // A request before the wait ends it at once, without sleeping.
    rig.fake.ctl->request_check();
    rig.worker->wait();
    EXPECT_EQ(rig.clock.sleeps.load(), 0);
    // A request made during the wait ends it at the next slice.
    rig.fake.ctl->take_check_request();
    rig.clock.on_sleep = [&] {
        // The request is made inside the third sleep and is seen before a fourth begins, so the
        // count stays at 3.
        if (rig.clock.sleeps == 3) rig.fake.ctl->request_check();
    };
    rig.worker->wait();
    EXPECT_EQ(rig.clock.sleeps.load(), 3);
    // With no request the wait is 30 one-second slices.
    rig.fake.ctl->take_check_request();
    rig.clock.on_sleep = nullptr;
    rig.clock.sleeps = 0;
    auto before = rig.clock.now();
    rig.worker->wait();
    EXPECT_EQ(rig.clock.sleeps.load(), 30);
    // The fake clock moves only by the sleeps, so 30 slices of one second add up to exactly 30
    // seconds.
    EXPECT_EQ(rig.clock.now() - before, 30s);

    // The request is taken by the next pass, once.
    rig.fake.ctl->request_check();
    // The update is already Ready, so nothing but the request can cause this check. The pass after
    // it finds the request gone, which leaves two checks in all.
    EXPECT_TRUE(rig.worker->pass().checked);
    EXPECT_FALSE(rig.fake.ctl->check_now.load());
    EXPECT_FALSE(rig.worker->pass().checked);
    EXPECT_EQ(rig.checks(), 2u);
}

TEST(UpdateWorker, ReadyWithTheSameVersionDownloadsNothingAgain) {
    UpdateRig rig;
    rig.publish("2.2.0", "2.0.0", "first notes");
    rig.worker->pass();
    ASSERT_EQ(rig.installer_requests("2.2.0"), 1u);
    auto first = rig.prepared();

    // The same version, now required, with new notes.
    rig.publish("2.2.0", "2.2.0", "second notes");
    // Without a running task, the pass would go on to install the update that has just become
    // required, and the Ready state compared below would be lost.
    rig.fake.agent->set_status(true, 0, 0);  // busy: nothing installs
    rig.fake.ctl->request_check();
    EXPECT_TRUE(rig.worker->pass().checked);
    EXPECT_EQ(rig.installer_requests("2.2.0"), 1u);
    EXPECT_EQ(rig.checks(), 2u);
    EXPECT_EQ(rig.state(), (UpdateState{UpdateState::Ready{"2.2.0", true, "second notes", std::nullopt, false}}));
    ASSERT_TRUE(rig.prepared());
    EXPECT_EQ(rig.prepared()->installer, first->installer);
    EXPECT_TRUE(rig.prepared()->required);

    // Required stays once known, even when the release no longer says so.
    rig.publish("2.2.0", "2.0.0");
    rig.fake.ctl->request_check();
    rig.worker->pass();
    EXPECT_EQ(rig.state(), (UpdateState{UpdateState::Ready{"2.2.0", true, std::nullopt, std::nullopt, false}}));
    EXPECT_EQ(rig.installer_requests("2.2.0"), 1u);

    // A newer release replaces the prepared one.
    rig.publish("2.3.0");
    rig.fake.ctl->request_check();
    rig.worker->pass();
    EXPECT_EQ(rig.installer_requests("2.3.0"), 1u);
    EXPECT_EQ(rig.prepared()->version, "2.3.0");
    // The older installer and its signature are removed once the newer release is prepared, so the
    // folder holds one pair of files.
    EXPECT_EQ(tolvek::test::folder_entries(rig.updates),
              (std::vector<std::string>{rig.file_for("2.3.0"), rig.file_for("2.3.0") + ".minisig"}));
}

TEST(UpdateWorker, FailedChecksFollowTheScheduleAndTheRequiredHint) {
    struct Case {
        bool hint;
        std::chrono::seconds not_yet, due;
    };
    // Each pair lies one second either side of the due time. A failed check is repeated after 900
    // seconds, or after 300 when the agent's last error code is TN-2005.
    for (const Case c : {Case{false, 899s, 900s}, Case{true, 299s, 300s}}) {
        SCOPED_TRACE(c.hint ? "TN-2005" : "no hint");
        UpdateRig rig;
        rig.server.route(latest_path, {{"status", 503}, {"problem", {{"code", "E-MAINTENANCE"}, {"title", "down"}}}});
        rig.fake.agent->set_status(false, 0, 0, c.hint ? std::optional<std::string>("TN-2005") : std::nullopt);
        auto begun = rig.clock.now();
        EXPECT_TRUE(rig.worker->pass().checked);
        auto state = rig.state();
        ASSERT_TRUE(std::holds_alternative<UpdateState::Failed>(state.value));
        EXPECT_EQ(std::get<UpdateState::Failed>(state.value).code, "E-MAINTENANCE");

        // The time is set from `begun` and not advanced from the last pass. Both limits are thus
        // measured from the first check, and the pass that comes too early does not put off the
        // next one.
        rig.clock.ticks = (begun + c.not_yet).time_since_epoch().count();
        EXPECT_FALSE(rig.worker->pass().checked);
        rig.clock.ticks = (begun + c.due).time_since_epoch().count();
        EXPECT_TRUE(rig.worker->pass().checked);
        EXPECT_EQ(rig.checks(), 2u);
    }
}

TEST(UpdateWorker, CheckOutcomes) {
    struct Case {
        const char* what;
        std::function<void(UpdateRig&)> serve;
        UpdateState state;
    };
    // The last field of Failed tells whether the update is required, and it is worked out even
    // when the release cannot be used: a minimum of 2.2.0 or 2.5.0 is above 2.1.0 and gives true,
    // while 2.0.0 gives false. The case without a reply has no record to judge by and gives false.
    const Case cases[] = {
        {"nothing newer", [](UpdateRig& r) { r.publish("2.1.0", "2.0.0"); }, UpdateState{UpdateState::Idle{}}},
        {"an older release", [](UpdateRig& r) { r.publish("2.0.9", "1.0.0"); }, UpdateState{UpdateState::Idle{}}},
        {"no reply",
         [](UpdateRig& r) { r.fake.hooks->set_target(ReleaseTarget{"http://127.0.0.1:1", std::nullopt}); },
         UpdateState{UpdateState::Failed{"", "TN-2001", false}}},
        {"a URL ending in /",
         [](UpdateRig& r) {
             // The URL has no file name after its last slash, so the message has an empty name in
             // it. That is why the expected text has two spaces after the colon.
             r.offer("2.2.0", "2.2.0", r.server.base_url() + "/files/");
         },
         UpdateState{UpdateState::Failed{"unreadable response:  is not an installer for linux-x64", "TN-2002", true}}},
        {"an installer of another channel",
         [](UpdateRig& r) {
             // The fragment is cut off before the last slash is looked for, so the name is
             // "a.deb.exe" and not "y". The ending decides: containing ".deb" is not enough.
             r.offer("2.2.0", "2.0.0", r.server.base_url() + "/files/a.deb.exe#x/y");
         },
         UpdateState{UpdateState::Failed{"unreadable response: a.deb.exe is not an installer for linux-x64", "TN-2002",
                                         false}}},
        {"latest not a version but the minimum above ours",
         [](UpdateRig& r) {
             r.offer("next", "2.5.0", r.server.base_url() + "/files/" + r.file_for("2.2.0"));
         },
         UpdateState{UpdateState::Failed{
             "version next is not newer than the running version 2.1.0 \u00b7 not downloaded", "TN-4006", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateRig rig;
        c.serve(rig);
        EXPECT_TRUE(rig.worker->pass().checked);
        auto state = rig.state();
        // An empty message in the expected state means that the text is not compared. Clearing the
        // actual one keeps the comparison of the code and the required flag.
        if (auto* failed = std::get_if<UpdateState::Failed>(&state.value); failed && std::get<UpdateState::Failed>(c.state.value).message.empty())
            failed->message.clear();  // the client's own text
        EXPECT_EQ(state, c.state);
        EXPECT_FALSE(rig.prepared());
        // `busy` must be down after every outcome, failures included, because a pass starts no
        // check while it is set.
        EXPECT_FALSE(rig.updater->with_lock([](const Updater::Locked& l) { return l.busy; }));
    }

    // A failing check leaves a prepared update alone.
    UpdateRig rig;
    rig.publish("2.2.0");
    rig.worker->pass();
    auto ready = rig.state();
    rig.server.route(latest_path, {{"status", 500}});
    rig.fake.ctl->request_check();
    EXPECT_TRUE(rig.worker->pass().checked);
    // The whole Ready state is compared, so the failed check leaves no trace in it, not even an
    // error text.
    EXPECT_EQ(rig.state(), ready);
    EXPECT_TRUE(rig.prepared());
}

TEST(UpdateWorker, InstallsByItselfOnlyWhenIdleRequiredAndNeedingNobody) {
    struct Case {
        Kind kind;
        const char* name;  // also the plan the check prepares
        UpdateState::Ready ready_required;
    };
    // A Manual plan: an AppImage installer for a copy not started from one.
    const Case kinds[] = {
        {Kind::AppImage, "AppImage", {"2.2.0", true, std::nullopt, std::nullopt, false}},
        {Kind::Deb, "Deb", {"2.2.0", true, std::nullopt, std::nullopt, true}},
        {Kind::Manual, "Manual", {"2.2.0", true, std::nullopt, appimage_hint(), false}},
    };
    // Each plan is tried with and without the required flag, first busy and then idle. Of the six
    // combinations, one may install by itself: a required update with an AppImage plan on an idle
    // agent.
    for (const auto& k : kinds) {
        for (bool required : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (required ? " required" : " not required"));
            UpdateRig rig(k.kind);
            rig.publish("2.2.0", required ? "2.2.0" : "2.0.0");
            rig.fake.agent->set_running(true);

            // Busy in each of the three ways: nothing installs.
            const std::tuple<bool, std::uint32_t, std::uint32_t> busy[] = {{true, 0, 0}, {false, 1, 0}, {false, 0, 1}};
            for (auto [task, queued, pending] : busy) {
                rig.fake.agent->set_status(task, queued, pending);
                EXPECT_FALSE(rig.worker->pass().self_installed);
            }
            ASSERT_TRUE(rig.prepared());
            EXPECT_EQ(plan_name(rig.prepared()->plan), k.name);
            UpdateState::Ready expected = k.ready_required;
            // The table holds the states for a required update; only this field differs when it is
            // not required.
            expected.required = required;
            EXPECT_EQ(rig.state(), UpdateState{expected});
            EXPECT_EQ(rig.fake.calls->take(), Calls{});

            // Idle: only a required AppImage installs by itself.
            rig.fake.agent->set_status(false, 0, 0);
            bool should = required && k.kind == Kind::AppImage;
            EXPECT_EQ(rig.worker->pass().self_installed, should);
            if (should) {
                EXPECT_EQ(rig.fake.calls->take(), (Calls{"request_stop", installing_line, "stop_and_wait 60", "restart"}));
                // Compares the replaced copy with the file on the server, which covers the whole
                // path from download to replacement.
                EXPECT_EQ(read_file(rig.appimage), read_file(rig.server.folder() / rig.file_for("2.2.0")));
            } else {
                EXPECT_EQ(rig.fake.calls->take(), Calls{});
                EXPECT_EQ(read_file(rig.appimage), "old copy");
            }
        }
    }
}

TEST(UpdateWorker, AFailedSelfInstallIsNotRepeatedUntilANewerUpdateOrTheUser) {
    for (bool was_running : {true, false}) {
        SCOPED_TRACE(was_running ? "node running" : "node stopped");
        // The AppImage's folder is gone, so replacing it fails.
        InstallEnv env;
        ScratchDir elsewhere;
        // The folder "gone" is not created, so the download and the verification succeed and only
        // the last step, replacing the file, fails.
        env.appimage = elsewhere / "gone" / "Tolvek_Node.AppImage";
        UpdateRig rig(Kind::AppImage, env);
        rig.publish("2.2.0", "2.2.0");
        rig.fake.agent->set_running(was_running);

        // `self_installed` says that an install was attempted, not that it worked. The log line in
        // the expected calls shows the failure.
        EXPECT_TRUE(rig.worker->pass().self_installed);
        Calls expected = {"request_stop", installing_line, "stop_and_wait 60",
                          "log Update not installed \u00b7 cannot install the update: cannot replace the AppImage: "
                          "No such file or directory (TN-4010)"};
        if (was_running) expected.push_back("start_node");
        EXPECT_EQ(rig.fake.calls->take(), expected);
        EXPECT_EQ(rig.fake.agent->running(), was_running);
        auto state = rig.state();
        ASSERT_TRUE(std::holds_alternative<UpdateState::Ready>(state.value));
        EXPECT_TRUE(std::get<UpdateState::Ready>(state.value).manual_hint);
        // The bar offers the install again: the plan can still install.
        EXPECT_TRUE(rig.updater->status().can_install);

        // The next passes leave it alone: no stop, no log, no restart.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.worker->pass().self_installed);
        // The same version checked again is still held back.
        rig.fake.ctl->request_check();
        EXPECT_FALSE(rig.worker->pass().self_installed);
        EXPECT_EQ(rig.fake.calls->take(), Calls{});

        // The user may still ask for it.
        ASSERT_EQ(update_restart_refusal(*rig.fake.ctl), std::nullopt);
        // The hold applies to the update thread and not to a direct call. This install meets the
        // same missing folder and fails in the same way, with a fifth call when the node has to be
        // started again.
        install_ready_update(rig.fake.app(), rig.updater);
        EXPECT_EQ(rig.fake.calls->take().size(), was_running ? 5u : 4u);

        // A newer release is installed by itself again.
        rig.publish("2.3.0", "2.2.0");
        rig.fake.ctl->request_check();
        EXPECT_TRUE(rig.worker->pass().self_installed);
        EXPECT_EQ(rig.fake.calls->take().size(), was_running ? 5u : 4u);
        EXPECT_FALSE(rig.worker->pass().self_installed);
    }
}

TEST(UpdateWorker, ARequestDuringAnInstallIsTakenAndDropped) {
    UpdateRig rig;
    rig.publish("2.2.0");
    rig.worker->pass();
    rig.updater->with_lock([](Updater::Locked& l) { l.state = UpdateState{UpdateState::Installing{"2.2.0"}}; });
    rig.fake.ctl->request_check();
    EXPECT_FALSE(rig.worker->pass().checked);
    // The request is cleared even though no check was made. Left standing, it would start a check
    // as soon as the install was over.
    EXPECT_FALSE(rig.fake.ctl->check_now.load());
    EXPECT_EQ(rig.checks(), 1u);
    // A check already running is not joined by a second one.
    rig.updater->with_lock([](Updater::Locked& l) {
        // Puts the state back to Idle so that `busy` is the one thing left that can stop the
        // check.
        l.state = UpdateState{UpdateState::Idle{}};
        l.busy = true;
    });
    rig.fake.ctl->request_check();
    EXPECT_FALSE(rig.worker->pass().checked);
    EXPECT_EQ(rig.checks(), 1u);
}

// Waits up to 30 s for the condition.
bool eventually(const std::function<bool()>& condition) {
    // Uses the real clock, because it waits for real threads; the rig's fake clock would not move
    // on its own.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux lists each thread of the process as a folder here, and its "comm" file holds the
    // thread's name followed by a newline. Names are limited to 15 characters there, which
    // "tolvek-update" fits with its 13.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

TEST(UpdateThread, ChecksAtOnceAndOnRequestOnItsOwnThread) {
    // The thread is never joined: it keeps its shares of the rig's parts.
    auto rig = std::make_shared<UpdateRig>();
    rig->publish("2.2.0");
    ASSERT_TRUE(start_update_thread(rig->fake.app(), rig->updater));
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<UpdateState::Ready>(rig->state().value); }));
    EXPECT_EQ(std::ranges::count(thread_names(), std::string("tolvek-update")), 1);

    rig->publish("2.3.0");
    rig->fake.ctl->request_check();
    // Checks that something is prepared before reading its version, since the poll may run at a
    // moment when there is no prepared update.
    EXPECT_TRUE(eventually([&] { return rig->prepared() && rig->prepared()->version == "2.3.0"; }));
    // One check at the start and one for the request. The wait between them must not add any.
    EXPECT_EQ(rig->checks(), 2u);
}

TEST(UpdateThread, AnInstallOfTheUserMeetsTheThreadAndAnotherRequest) {
    UpdateRig rig;
    rig.publish("2.2.0");
    rig.worker->pass();
    ASSERT_EQ(update_restart_refusal(*rig.fake.ctl), std::nullopt);

    // While update_restart's install waits for the agent: a second request
    // returns at once, and a pass takes the check request and drops it.
    std::promise<void> inside, release;
    // A shared future can be copied, which the lambda needs in order to be stored in a
    // `std::function`; a plain future can only be moved.
    auto released = release.get_future().share();
    rig.fake.agent->during_stop_wait([&inside, released] {
        inside.set_value();
        released.wait();
    });
    ASSERT_TRUE(spawn_install_thread(rig.fake.app(), rig.updater));
    inside.get_future().wait();
    // Removes the callback while the first install is still inside its own copy. If the second
    // install wrongly got that far, it would otherwise set the same promise twice, which throws.
    rig.fake.agent->during_stop_wait(nullptr);

    // Runs on the test's own thread, so the test can go on only because this call returns without
    // waiting. The four calls checked at the end show that it added none of its own.
    install_ready_update(rig.fake.app(), rig.updater);
    // The state as the install shows it once the agent has stopped.
    rig.updater->with_lock([](Updater::Locked& l) { l.state = UpdateState{UpdateState::Installing{"2.2.0"}}; });
    rig.fake.ctl->request_check();
    auto pass = rig.worker->pass();
    EXPECT_FALSE(pass.checked);
    EXPECT_FALSE(rig.fake.ctl->check_now.load());
    // A request now is no refusal: its thread finds the install under way.
    EXPECT_EQ(update_restart_refusal(*rig.fake.ctl), std::nullopt);

    release.set_value();
    EXPECT_TRUE(eventually([&] { return rig.fake.calls->seen().size() == 4; }));
    EXPECT_EQ(rig.fake.calls->seen(), (Calls{"request_stop", installing_line, "stop_and_wait 60", "restart"}));
    EXPECT_EQ(rig.checks(), 1u);
}

TEST(DownloadProgressReport, ReportsEvery250msAndAtTheEnd) {
    ScratchDir dir;
    Updater updater(dir / "updates", "", "linux-x64", "2.1.0", InstallEnv{});
    FakeClock clock;
    auto downloading = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        return UpdateState{UpdateState::Downloading{"2.2.0", false, done, total}};
    };
    // The report changes only a Downloading state, so one has to be there before the first step.
    updater.with_lock([&](Updater::Locked& l) { l.state = downloading(0, 1000); });
    DownloadProgressReport report(updater, [&] { return clock.now(); });

    struct Step {
        std::chrono::milliseconds advance;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        UpdateState shown;
    };
    // The 250 ms count from the making of the report and then from the last update shown: 100 +
    // 149 = 249 is too early, and one more brings it to 250. The same happens again at 249 + 1
    // with an unknown total. In the last step only 1 ms has passed, but `done` equals the total,
    // so it is shown at once.
    const Step steps[] = {
        {100ms, 100, 1000, downloading(0, 1000)},
        {149ms, 200, 1000, downloading(0, 1000)},
        {1ms, 300, 1000, downloading(300, 1000)},
        {249ms, 400, std::nullopt, downloading(300, 1000)},
        {1ms, 500, std::nullopt, downloading(500, std::nullopt)},
        {1ms, 1000, 1000, downloading(1000, 1000)},  // the end, at once
    };
    for (const auto& s : steps) {
        clock.advance(s.advance);
        report(s.done, s.total);
        EXPECT_EQ(updater.status().state, s.shown) << s.done;
    }
    // Any other state is left alone.
    updater.with_lock([](Updater::Locked& l) { l.state = UpdateState{UpdateState::Idle{}}; });
    // A full second makes an update due, so only the check of the state can keep Idle from being
    // overwritten.
    clock.advance(1s);
    report(5, 10);
    EXPECT_EQ(updater.status().state, UpdateState{UpdateState::Idle{}});
}

TEST(UpdateWorker, InstallerFileNames) {
    // The query and the fragment are cut off before the last slash is looked for:
    // "a.deb?x=/b.AppImage" must give "a.deb" and not "b.AppImage". A URL without a slash is taken
    // as the name itself, and one ending in a slash gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/r/tolvek-node-2.2.0-x86_64.AppImage", "tolvek-node-2.2.0-x86_64.AppImage"},
        {"https://h/r/a.deb?x=/b.AppImage", "a.deb"},
        {"https://h/r/a.deb#frag/b", "a.deb"},
        {"https://h/r/", ""},
        {"a.deb", "a.deb"},
        {"", ""},
    };
    for (auto [url, name] : cases) EXPECT_EQ(installer_file_name(url), name) << url;
}

TEST(UpdateCtlSetup, UpdatesOffWithoutAFolder) {
    std::vector<std::string> lines;
    auto log = [&](std::string_view line) { lines.emplace_back(line); };
    // A missing config directory is no fatal error. A controller still comes back, without an
    // updater, and the reason is logged as one line.
    auto off = create_update_ctl(InstallEnv{}, std::unexpected(ProfileError{ProfileError::NoConfigDir{}}), "", log);
    EXPECT_FALSE(off->updater);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Updates are off \u00b7 no config directory (HOME or APPDATA is not set)");

    ScratchDir dir;
    InstallEnv deb;
    deb.from_deb = true;
    // The channel follows from how this copy was installed: `from_deb` selects the .deb channel,
    // and a plain environment gives "linux-x64".
    auto on = create_update_ctl(deb, dir.path(), "key", log);
    ASSERT_TRUE(on->updater);
    EXPECT_EQ(on->updater->channel(), "linux-x64-deb");
    EXPECT_EQ(on->updater->version(), "2.1.0");
    EXPECT_EQ(create_update_ctl(InstallEnv{}, dir.path(), "key", log)->updater->channel(), "linux-x64");
    // Still the one line from the first call, so a setup that works logs nothing.
    EXPECT_EQ(lines.size(), 1u);

    // The built-in key is empty (a development build) or a minisign key.
    std::string_view key = pinned_release_key();
    if (!key.empty()) {
        // A minisign public key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
        // key. Base64 turns each 3 bytes into 4 characters, so 42 / 3 * 4 = 56 with no padding,
        // which is why "=" is not in the set below.
        EXPECT_EQ(key.size(), 56u);
        EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string_view::npos);
    }
}

}  // namespace
}  // namespace tolvek::app
