// The update controller's shared state, update_restart's refusals and the
// install step, with a fake agent and fake app hooks over a real `Updater`
// whose installer is signed by Debian's minisign.
#include <gtest/gtest.h>

#include <variant>

#include "support/minisign_key.hpp"
#include "support/scratch.hpp"
#include "update_ctl.hpp"
#include "update_fakes.hpp"

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using tolvek::test::MinisignKey;
using tolvek::test::read_file;
using tolvek::test::ScratchDir;
using tolvek::test::write_file;
using Calls = std::vector<std::string>;

// The same name is used for the file in the updates folder and for the release binding inside its
// signature, so the two stay in step when the version changes.
constexpr const char* appimage_name = "tolvek-node-2.2.0-x86_64.AppImage";
using test::installing_line;

// An AppImage copy of version 2.1.0 with a verified 2.2.0 installer prepared.
struct PreparedAppImage {
    // The member order matters: `key`, `updates` and `target` are initialised from `dir`, and
    // `installer` from `updates`. Moving `dir` down would build paths from a member that does not
    // exist yet.
    ScratchDir dir;
    MinisignKey key{dir.path(), "release"};
    fs::path updates = dir / "updates";
    fs::path installer = updates / appimage_name;
    fs::path target = dir / "Tolvek_Node.AppImage";
    std::string new_bytes = tolvek::test::pseudo_random_bytes(70000, 3);
    std::shared_ptr<Updater> updater;

    // Each step needs the one before it. The folder must exist before the installer is written,
    // the signature covers the bytes already on disk, and `prepare` locks the updater made just
    // above it.
    PreparedAppImage() {
        fs::create_directories(updates);
        write_file(installer, new_bytes);
        key.sign(installer, installer.native() + ".minisig",
                 tolvek::test::release_binding(appimage_name, "2.2.0", "linux-x64"));
        write_file(target, "old copy", 0755);
        InstallEnv env;
        env.appimage = target;
        updater = std::make_shared<Updater>(updates, key.base64, "linux-x64", "2.1.0", env);
        prepare(InstallPlan{InstallPlan::AppImage{target}});
    }
    // Writes the prepared update and the matching Ready state straight into the updater, with no
    // check or download. Both are set under one lock so that no reader sees one without the other.
    // Tests call it again to swap the plan or to undo an earlier change.
    void prepare(InstallPlan plan, bool required = true) {
        updater->with_lock([&](Updater::Locked& locked) {
            locked.prepared = ReadyUpdate{installer, "2.2.0", std::move(plan), required};
            locked.state = UpdateState{UpdateState::Ready{"2.2.0", required, std::nullopt, std::nullopt, false}};
        });
    }
};

// A request is a flag and not a count: two requests before a take give one true, and the take
// clears it, so the next one gives false.
TEST(UpdateCtl, CheckNowRequestIsTakenOnce) {
    UpdateCtl ctl;
    EXPECT_FALSE(ctl.take_check_request());
    ctl.request_check();
    ctl.request_check();
    EXPECT_TRUE(ctl.take_check_request());
    EXPECT_FALSE(ctl.take_check_request());
}

TEST(UpdateCtl, RestartRefusals) {
    EXPECT_EQ(update_restart_refusal(UpdateCtl{}), "Updates are not available on this device");

    PreparedAppImage p;
    UpdateCtl ctl(p.updater);
    EXPECT_EQ(update_restart_refusal(ctl), std::nullopt);

    struct Case {
        const char* what;
        std::function<void(Updater::Locked&)> change;
    };
    const Case refused[] = {
        {"nothing prepared", [](Updater::Locked& l) { l.prepared.reset(); }},
        {"a manual plan", [](Updater::Locked& l) { l.prepared->plan = InstallPlan{InstallPlan::Manual{"by hand"}}; }},
    };
    for (const auto& c : refused) {
        // Prepares afresh for each case. The first case empties `prepared`, and without this line
        // the second would reach through an empty optional to set its plan.
        p.prepare(InstallPlan{InstallPlan::AppImage{p.target}});
        p.updater->with_lock(c.change);
        EXPECT_EQ(update_restart_refusal(ctl), "No update is ready to install") << c.what;
    }
    // Accepted: a failed attempt's text as the hint (the plan can still
    // install), and an install under way (the request's thread returns).
    const Case accepted[] = {
        {"a failed install", [](Updater::Locked& l) {
             l.state = UpdateState{UpdateState::Ready{"2.2.0", true, std::nullopt,
                                                      "cannot install the update: cannot replace the AppImage", false}};
         }},
        {"an install under way", [](Updater::Locked& l) { l.state = UpdateState{UpdateState::Installing{"2.2.0"}}; }},
    };
    for (const auto& c : accepted) {
        // Starts each case from a plan that can install, so the change of `state` is the one
        // difference. That shows the refusal does not depend on the state being a clean Ready.
        p.prepare(InstallPlan{InstallPlan::AppImage{p.target}});
        p.updater->with_lock(c.change);
        EXPECT_EQ(update_restart_refusal(ctl), std::nullopt) << c.what;
    }
}

// The URL and the node id are settled separately. The URL comes from the first argument, then from
// the profile, then from the built-in default; the node id comes from the profile alone, so an
// overriding URL still keeps "nd-7".
TEST(UpdateCtl, ReleaseTargetFromEnvironmentAndProfile) {
    ScratchDir dir;
    fs::path profile = dir / "profile-node.json";
    write_file(profile, R"({"node_id":"nd-7","gateway_url":"http://127.0.0.1:9/gw","linked_at_ms":1})");
    EXPECT_EQ(release_target(std::nullopt, profile), (ReleaseTarget{"http://127.0.0.1:9/gw", "nd-7"}));
    // A usable override is passed on as it stands, spaces included. Blanks alone count as unset,
    // and so does text with the byte 0xff, which cannot occur in UTF-8; both fall back to the
    // profile's gateway.
    EXPECT_EQ(release_target(" http://127.0.0.1:8 ", profile), (ReleaseTarget{" http://127.0.0.1:8 ", "nd-7"}));
    EXPECT_EQ(release_target("  ", profile), (ReleaseTarget{"http://127.0.0.1:9/gw", "nd-7"}));
    EXPECT_EQ(release_target("http://127.0.0.1:8/\xff", profile), (ReleaseTarget{"http://127.0.0.1:9/gw", "nd-7"}));
    EXPECT_EQ(release_target(std::nullopt, std::nullopt), (ReleaseTarget{std::string(default_gateway_url), {}}));
    // A damaged profile counts as none.
    write_file(profile, "{not json");
    EXPECT_EQ(release_target(std::nullopt, profile), (ReleaseTarget{std::string(default_gateway_url), {}}));
    // A profile that cannot be found costs the node id but not the URL, which is still taken from
    // the first argument.
    EXPECT_EQ(release_target("http://127.0.0.1:8", dir / "missing.json"), (ReleaseTarget{"http://127.0.0.1:8", {}}));
}

TEST(InstallReadyUpdate, ReplacesTheAppImageAndRestarts) {
    PreparedAppImage p;
    FakeApp f(p.updater);
    f.agent->set_running(true);
    // The install runs on the calling thread, so the full list of calls can be compared as soon as
    // it returns. There is no "start_node" although the node was running, because a successful
    // install ends in a restart.
    install_ready_update(f.app(), p.updater);
    EXPECT_EQ(f.calls->take(), (Calls{"request_stop", installing_line, "stop_and_wait 60", "restart"}));
    EXPECT_EQ(read_file(p.target), p.new_bytes);
    EXPECT_TRUE(f.ctl->installing.load()) << "the flag stays up until the program ends";
    EXPECT_EQ(p.updater->status().state, (UpdateState{UpdateState::Installing{"2.2.0"}}));

    // A second install while the flag is up does nothing at all.
    install_ready_update(f.app(), p.updater);
    // The `take` above emptied the list, so an empty list here proves that the second call did not
    // even ask the agent to stop.
    EXPECT_EQ(f.calls->take(), Calls{});
}

TEST(InstallReadyUpdate, AnInstallerProgramEndsTheProgram) {
    PreparedAppImage p;
    // With a Run plan the sequence ends in `exit_app(0)` where an AppImage plan ends in
    // `restart_app`. The steps before that are the same for both.
    p.prepare(InstallPlan{InstallPlan::Run{"/bin/true", {}}});
    FakeApp f(p.updater);
    install_ready_update(f.app(), p.updater);
    EXPECT_EQ(f.calls->take(), (Calls{"request_stop", installing_line, "stop_and_wait 60", "exit 0"}));
}

TEST(InstallReadyUpdate, FailureLogsRestartsTheNodeOnlyIfItRanAndHoldsTheUpdate) {
    for (bool was_running : {true, false}) {
        SCOPED_TRACE(was_running ? "node running" : "node stopped");
        PreparedAppImage p;
        // The AppImage's folder is gone: the copy cannot be replaced.
        fs::path gone = p.dir / "gone" / "Tolvek_Node.AppImage";
        p.prepare(InstallPlan{InstallPlan::AppImage{gone}});
        FakeApp f(p.updater);
        f.agent->set_running(was_running);
        install_ready_update(f.app(), p.updater);

        Calls expected = {"request_stop", installing_line, "stop_and_wait 60",
                          "log Update not installed \u00b7 cannot install the update: cannot replace the AppImage: "
                          "No such file or directory (TN-4010)"};
        // The fake's `request_stop` reports whether the node was running, and a start is expected
        // only in that case. A node the user had stopped must stay stopped after a failed install.
        if (was_running) expected.push_back("start_node");
        EXPECT_EQ(f.calls->take(), expected);
        EXPECT_EQ(f.agent->running(), was_running);
        // Unlike after a success, the flag is down again, since the program goes on running and a
        // later install must be able to start.
        EXPECT_FALSE(f.ctl->installing.load());

        // The failed update is held back from installing by itself; another
        // version or installer is not.
        auto prepared = *p.updater->with_lock([](const Updater::Locked& l) { return l.prepared; });
        EXPECT_TRUE(f.ctl->self_install_held(prepared));
        ReadyUpdate newer = prepared;
        newer.version = "2.3.0";
        EXPECT_FALSE(f.ctl->self_install_held(newer));
        ReadyUpdate other_file = prepared;
        other_file.installer = p.updates / "tolvek-node-2.2.0-b.AppImage";
        EXPECT_FALSE(f.ctl->self_install_held(other_file));
    }
}

TEST(InstallReadyUpdate, ATamperedInstallerIsRefusedAndForgotten) {
    PreparedAppImage p;
    // Only the installer's bytes change; the signature written by the fixture stays beside it and
    // no longer matches. This shows that the file is verified again at install time, after it was
    // already marked as prepared.
    write_file(p.installer, "changed after the download");
    FakeApp f(p.updater);
    install_ready_update(f.app(), p.updater);
    Calls calls = f.calls->take();
    // Stops the test if the list is shorter, since `calls[3]` is read next. Four is the full count
    // here: the fake agent was not running, so no "start_node" follows the log line.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[3].starts_with("log Update not installed \u00b7 ")) << calls[3];
    EXPECT_TRUE(calls[3].ends_with(" (TN-4003)")) << calls[3];
    EXPECT_FALSE(fs::exists(p.installer));
    EXPECT_EQ(read_file(p.target), "old copy");
}

TEST(InstallReadyUpdate, SpawnedThreadRunsTheInstall) {
    PreparedAppImage p;
    FakeApp f(p.updater);
    ASSERT_TRUE(spawn_install_thread(f.app(), p.updater));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The test has no handle to join, so it polls until the four calls of a successful install are
    // there. After 30 seconds it gives up, and the comparison below then fails with the partial
    // list instead of hanging.
    while (f.calls->seen().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.calls->seen(), (Calls{"request_stop", installing_line, "stop_and_wait 60", "restart"}));
}

}  // namespace
}  // namespace tolvek::app
