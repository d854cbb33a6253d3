/*
 * Drives TrayController with a fake tray host, a fake shell and scripted sources over a model
 * store, and checks menus as rendered text. A refresh has two halves: a task collects a snapshot,
 * perhaps on another thread, and a closure queued through run_on_main then changes the menu when
 * the test calls drain(). Most checks therefore set the sources, ask for a refresh, drain and read
 * the menu. Later tests replace the inline task runner with threads and hold back the kernel's
 * answer, to check which thread touches the tray and which answer wins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "../../../../libs/vestral-core/tests/model_store/store_fixture.h"
#include "../dispatch/fake_window_shell.h"
#include "platform/fake/fake_tray_host.h"
#include "tray_menu/tray_controller.h"
#include "tray_menu/tray_icons.h"
#include "tray_menu/tray_locale.h"
#include "tray_menu/tray_menu_items.h"

namespace vestral::tray_menu {
namespace {

using platform::FakeTrayHost;
using platform::TrayMenuItem;
using testing::q;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::StoreTree;

// Tasks for the main thread wait until the test runs them.
class QueuedShell : public testing::FakeWindowShell {
public:
    // The queue has no lock, so tests join or hold back the threads that add to it before they
    // look at it or drain it.
    bool run_on_main(std::function<void()> task) override {
        queued.push_back(std::move(task));
        return true;
    }
    void drain() {
        while (!queued.empty()) {
            // Taken off the queue before it runs, so a task may queue another; the same drain runs
            // that one too.
            auto task = std::move(queued.front());
            queued.pop_front();
            task();
        }
    }
    std::deque<std::function<void()>> queued;
};

// Answers come straight from the fields, which tests change between refreshes. Left alone they
// describe a stopped kernel with no settings, no catalog and no default model.
class FakeSources final : public TraySources {
public:
    std::optional<std::map<std::string, std::string>> settings;
    bool running = false;
    std::optional<std::vector<TrayCatalogModel>> catalog;
    std::optional<std::string> default_model;
    // A default-made expected<void, ...> holds success; tests assign std::unexpected to have the
    // change refused.
    std::expected<void, std::string> sync_result;
    std::vector<std::string> synced;

    std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path&) override { return settings; }
    bool kernel_running() override { return running; }
    std::optional<std::vector<TrayCatalogModel>> catalog_models(const std::filesystem::path&) override { return catalog; }
    std::optional<std::string> committed_default_model() override { return default_model; }
    std::expected<void, std::string> sync_default_model(const std::string& reference) override {
        // Recorded before the result is given, so refused changes are listed as well.
        synced.push_back(reference);
        return sync_result;
    }
};

// The labels of a menu, one line per item, submenu items indented; "[x]" marks checked items.
std::string render(const std::vector<TrayMenuItem>& items, const std::string& indent = "") {
    std::string out;
    for (const auto& item : items) {
        switch (item.kind) {
            case TrayMenuItem::Kind::Separator: out += indent + "---\n"; break;
            case TrayMenuItem::Kind::Check: out += indent + (item.checked ? "[x] " : "[ ] ") + item.text + "\n"; break;
            case TrayMenuItem::Kind::Submenu: out += indent + item.text + " >\n" + render(item.children, indent + "  "); break;
            // Only plain items show their enabled state, which is how the status line comes out as
            // "(disabled)".
            case TrayMenuItem::Kind::Plain: out += indent + item.text + (item.enabled ? "" : " (disabled)") + "\n"; break;
        }
    }
    return out;
}

// A controller over an own store and home directory, with no icon until the test builds one.
class TrayTest : public ::testing::Test {
protected:
    TrayTest() {
        // Unsets the locale variables, so that the language of the machine running the tests does
        // not decide the menu's.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) locale_env_.emplace_back(name, std::nullopt);
    }

    // Stores an object of 16 bytes and a ref record pointing at it. With "whisper" and "q8_0" the
    // record is q8_0.json under whisper, and the tray knows the model as "whisper:q8_0".
    void install(const std::string& model, const std::string& quant, char digest, const std::string& display) {
        store_.object(testing::digest_of(digest), 16);
        store_.ref(model, quant + ".json",
                   testing::ref_record(model, quant, testing::digest_of(digest), 16).set("display_name", q(display)).json());
    }
    std::string menu() { return render(host_.menu_of(kTrayIconId).items); }

    // The order of the members matters: home_env_ is built from store_, and tray_ refers to
    // shell_, host_ and sources_, so it comes last and is destroyed first.
    StoreTree store_;
    ScopedEnv home_env_{"VESTRAL_HOME", store_.home().string()};
    // A deque builds its elements in place and does not move them as it grows, so ScopedEnv need
    // not be movable.
    std::deque<ScopedEnv> locale_env_;
    QueuedShell shell_;
    FakeTrayHost host_;
    FakeSources sources_;
    // Tasks run inline here: the snapshot is collected before a refresh call returns, and only the
    // menu change waits in shell_.queued.
    TrayController tray_{shell_, host_, sources_, [](std::function<void()> task) { task(); return true; }};
};

// A stored setting beats the environment: "en" stored under LANG=zh_CN gives English. Without one,
// Chinese in either variable is enough, whatever its case or region, so LC_ALL=en_US.UTF-8 with
// LANG=zh_TW.UTF-8 gives "zh-CN". Languages other than Chinese end as "en".
TEST_F(TrayTest, LanguageFromEnvironmentAndStoredSetting) {
    const struct {
        const char* lc_all;
        const char* lang;
        std::optional<std::string> stored;
        const char* locale;
    } cases[] = {
        {nullptr, nullptr, std::nullopt, "en"},
        {"en_US.UTF-8", "zh_TW.UTF-8", std::nullopt, "zh-CN"},
        {nullptr, "ZH_cn", std::nullopt, "zh-CN"},
        {"", "fr_FR", std::nullopt, "en"},
        {"en_US", nullptr, "zh-CN", "zh-CN"},
        {nullptr, "zh_CN", "en", "en"},
        {nullptr, "zh_CN", "zh", "zh-CN"},
        {nullptr, nullptr, "fr", "en"},
    };
    for (const auto& c : cases) {
        ScopedEnv lc_all("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
        ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        std::optional<std::map<std::string, std::string>> settings;
        // Cases without a stored value pass no settings at all, rather than a map lacking the key.
        if (c.stored) settings = std::map<std::string, std::string>{{"vestral-locale", *c.stored}};
        EXPECT_EQ(tray_menu_locale(settings), c.locale) << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
    }
}

// Two models share the name Whisper and so carry their quantisation in capitals, while the unique
// Parakeet does not. The catalog calls denoise a capability pack, which drops it; zeta is unknown
// to the catalog and stays. The two Whispers are installed in the reverse of the order expected.
TEST_F(TrayTest, EnglishMenuWithModelsSortedDisambiguatedAndFiltered) {
    install("whisper", "q8_0", 'a', "Whisper");
    install("whisper", "q4_k", 'b', "Whisper");
    install("parakeet", "f16", 'c', "Parakeet");
    install("denoise", "f16", 'd', "Denoiser");
    install("zeta", "f16", 'e', "Zeta");
    sources_.running = true;
    sources_.default_model = "whisper:q8_0";
    sources_.catalog = std::vector<TrayCatalogModel>{{"denoise", "capability-pack"}, {"whisper", "asr-model"}};
    ASSERT_TRUE(tray_.build_tray_icon());
    shell_.drain();
    EXPECT_EQ(menu(),
              "Ready · Whisper (disabled)\n"
              "---\n"
              "Open Vestral\n"
              "Model >\n"
              "  [ ] Parakeet\n"
              "  [ ] Whisper (Q4_K)\n"
              "  [x] Whisper (Q8_0)\n"
              "  [ ] Zeta\n"
              "Settings…\n"
              "---\n"
              "Quit Vestral\n");
    const auto& spec = host_.icons.at(std::string(kTrayIconId)).spec;
    EXPECT_EQ(spec.tooltip, "Vestral");
    EXPECT_TRUE(std::ranges::equal(spec.png, normal_tray_icon_png()));
}

// With nothing installed the submenu holds only the entry for getting models. The kernel is left
// stopped, hence the offline status.
TEST_F(TrayTest, ChineseMenuWithoutModels) {
    sources_.settings = std::map<std::string, std::string>{{"vestral-locale", "zh-CN"}};
    ASSERT_TRUE(tray_.build_tray_icon());
    shell_.drain();
    EXPECT_EQ(menu(),
              "引擎离线 (disabled)\n"
              "---\n"
              "打开 Vestral\n"
              "模型 >\n"
              "  获取模型…\n"
              "设置…\n"
              "---\n"
              "退出 Vestral\n");
}

// The model name contains "{model}" itself, to show that a name put into the text comes out
// unchanged. Only the exact tag "zh-CN" selects Chinese here; plain "zh" gives English, since
// turning it into "zh-CN" is the work of tray_menu_locale.
TEST_F(TrayTest, StatusTexts) {
    const struct {
        TrayStatus status;
        const char* en;
        const char* zh;
    } cases[] = {
        {{TrayStatus::Kind::Switching, {}}, "Switching…", "切换中…"},
        {{TrayStatus::Kind::EngineOffline, {}}, "Engine offline", "引擎离线"},
        {{TrayStatus::Kind::NoModelSelected, {}}, "No model selected", "未选择模型"},
        {{TrayStatus::Kind::Ready, "Whisper {model}"}, "Ready · Whisper {model}", "就绪 · Whisper {model}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_status_text(c.status, "en"), c.en);
        EXPECT_EQ(tray_status_text(c.status, "zh-CN"), c.zh);
        EXPECT_EQ(tray_status_text(c.status, "zh"), c.en);
    }
}

TEST_F(TrayTest, SnapshotOrderAndDefaults) {
    install("a", "x", 'a', "A");
    install("a", "xy", 'b', "A");
    install("b", "q", 'c', "B");
    sources_.running = true;
    // A default that is not installed counts as no selection: the status says so and no entry is
    // marked.
    sources_.default_model = "c:missing";
    auto snapshot = collect_tray_snapshot(store_.home(), false, sources_);
    EXPECT_EQ(snapshot.status, (TrayStatus{TrayStatus::Kind::NoModelSelected, {}}));
    EXPECT_EQ(snapshot.models, (std::vector<TrayModelEntry>{{"a:x", "A (X)", false}, {"a:xy", "A (XY)", false}, {"b:q", "B", false}}));

    sources_.default_model = "b:q";
    // The second argument says a switch is under way. It takes the place of Ready in the status,
    // but the default stays marked in the list.
    snapshot = collect_tray_snapshot(store_.home(), true, sources_);
    EXPECT_EQ(snapshot.status, (TrayStatus{TrayStatus::Kind::Switching, {}}));
    EXPECT_TRUE(snapshot.models[2].selected);

    sources_.running = false;
    snapshot = collect_tray_snapshot(store_.home(), false, sources_);
    EXPECT_EQ(snapshot.status, (TrayStatus{TrayStatus::Kind::EngineOffline, {}}));
    EXPECT_FALSE(snapshot.models[2].selected);  // the default is asked only of a running kernel
}

TEST_F(TrayTest, RefreshUpdatesInPlaceOrRebuildsOnTheMainThread) {
    install("whisper", "q8_0", 'a', "Whisper");
    ASSERT_TRUE(tray_.build_tray_icon());
    shell_.drain();
    // One menu comes from creating the icon and the second from the refresh it starts, once that
    // has found the installed model.
    ASSERT_EQ(host_.menus_built, 2);  // the first menu had no models

    sources_.running = true;
    sources_.default_model = "whisper:q8_0";
    // The first call would show "Switching…" and the second "Ready"; the menu after the drain must
    // come from the second.
    tray_.refresh_tray_menu(true);
    tray_.refresh_tray_menu(false);  // replaces the pending snapshot
    EXPECT_NE(menu().find("Engine offline"), std::string::npos) << "nothing changes before the main thread runs";
    shell_.drain();
    EXPECT_EQ(host_.menus_built, 2) << "same entries: updated in place";
    EXPECT_NE(menu().find("Ready · Whisper (disabled)\n"), std::string::npos);
    EXPECT_NE(menu().find("[x] Whisper\n"), std::string::npos);

    // A new model changes the list of entries, which an update in place cannot express, so a third
    // menu is built.
    install("parakeet", "f16", 'c', "Parakeet");
    tray_.refresh_tray_menu(false);
    shell_.drain();
    EXPECT_EQ(host_.menus_built, 3);
    EXPECT_NE(menu().find("[ ] Parakeet\n"), std::string::npos);

    // Makes the host refuse the rebuild that the new model calls for; the error text must reach
    // the log.
    host_.fail_build = "out of handles";
    install("zeta", "f16", 'e', "Zeta");
    tray_.refresh_tray_menu(false);
    shell_.drain();
    EXPECT_EQ(menu().find("Zeta"), std::string::npos) << "a failed rebuild keeps the old menu";
    EXPECT_NE(read_bytes(store_.home() / "desktop.log").find("Z tray: failed to rebuild menu: out of handles\n"),
              std::string::npos);

    tray_.remove_tray_icon();
    tray_.refresh_tray_menu(false);
    EXPECT_TRUE(shell_.queued.empty()) << "no icon, no refresh";
}

// The notification area is main-thread only: counts the calls that come from any other thread.
class MainThreadHost final : public platform::TrayHost {
public:
    // Forwards to another host that must outlive it, so a test can still read the menus from
    // host_.
    explicit MainThreadHost(platform::TrayHost& inner) : inner_(inner) {}
    // The comma operator runs check() first and then returns the inner host's result; the other
    // methods do the same.
    bool icon_exists(std::string_view id) override { return check(), inner_.icon_exists(id); }
    std::expected<std::shared_ptr<platform::TrayMenu>, std::string> build_menu(const std::vector<TrayMenuItem>& items) override {
        return check(), inner_.build_menu(items);
    }
    std::expected<void, std::string> create_icon(platform::TrayIconSpec spec) override {
        return check(), inner_.create_icon(std::move(spec));
    }
    void remove_icon(std::string_view id) override { check(), inner_.remove_icon(id); }
    std::expected<void, std::string> set_icon_menu(std::string_view id, std::shared_ptr<platform::TrayMenu> menu) override {
        return check(), inner_.set_icon_menu(id, std::move(menu));
    }
    std::expected<void, std::string> set_icon_picture(std::string_view id, std::span<const uint8_t> png) override {
        return check(), inner_.set_icon_picture(id, png);
    }
    // Atomic because the calls being counted may come from several threads at once.
    std::atomic<int> off_main{0};

private:
    void check() {
        if (std::this_thread::get_id() != main_) ++off_main;
    }
    platform::TrayHost& inner_;
    // Whichever thread constructs the host counts as the main one, so it has to be built on the
    // test's own thread.
    std::thread::id main_ = std::this_thread::get_id();
};

TEST_F(TrayTest, RefreshesFromOtherThreadsTouchTheTrayOnlyOnTheMainThread) {
    install("whisper", "q8_0", 'a', "Whisper");
    MainThreadHost host(host_);
    // Tasks run on a worker thread, as the run time's do.
    TrayController tray(shell_, host, sources_, [](std::function<void()> task) { std::thread(std::move(task)).join(); return true; });
    ASSERT_TRUE(tray.build_tray_icon());
    shell_.drain();
    sources_.running = true;
    sources_.default_model = "whisper:q8_0";
    // The refusal matters: a default-model change that fails asks for a refresh, here from the
    // worker thread.
    sources_.sync_result = std::unexpected(std::string("kernel refused"));
    std::thread([&] { tray.refresh_tray_menu(false); }).join();
    host_.icons.at(std::string(kTrayIconId)).spec.on_menu_event("vestral-tray-model:whisper:q8_0");
    // One closure is from the refresh asked for on the other thread and one from the failed model
    // change; neither has touched the tray yet.
    EXPECT_EQ(shell_.queued.size(), 2u);
    shell_.drain();
    EXPECT_EQ(host.off_main, 0);
    EXPECT_NE(menu().find("[x] Whisper\n"), std::string::npos);

    tray.remove_tray_icon();
    std::thread([&] { tray.refresh_tray_menu(false); }).join();
    EXPECT_TRUE(shell_.queued.empty()) << "no icon, no refresh";
    EXPECT_EQ(host.off_main, 0);
}

// A refresh whose task could not start leaves none marked running: the next one starts its own
// rather than wait for it.
TEST_F(TrayTest, ARefreshWhoseTaskCouldNotStartDoesNotHoldUpTheNext) {
    // The task runner's false means that the task was not started and will not run.
    install("whisper", "q8_0", 'a', "Whisper");
    bool refuse = true;
    int ran = 0;
    TrayController tray(shell_, host_, sources_, [&](std::function<void()> task) {
        // exchange gives the old value and stores false, so exactly the first task is refused.
        if (std::exchange(refuse, false)) return false;
        ++ran;
        task();
        return true;
    });
    ASSERT_TRUE(tray.build_tray_icon());  // its own refresh is the one refused
    tray.refresh_tray_menu_in_task();
    // The build's task was refused before the count, so the single run belongs to the explicit
    // refresh. Had the refused one stayed marked as running, the count would be 0.
    EXPECT_EQ(ran, 1);
}

// A request that comes while a refresh's task is being started leaves its refresh to that task:
// when the task could not start, the refresh it was left still runs, and later ones do too.
TEST_F(TrayTest, ARefreshAskedForWhileATaskCouldNotStartStillRuns) {
    install("whisper", "q8_0", 'a', "Whisper");
    int asked = 0;
    int ran = 0;
    // The runner needs the controller it is itself passed to, so it goes through a pointer that is
    // set before the first task is asked for.
    TrayController* controller = nullptr;
    TrayController tray(shell_, host_, sources_, [&](std::function<void()> task) {
        // Calls back into the controller from inside its own request to start a task, so the
        // controller must not hold a lock there that the second request needs.
        if (++asked == 2) {
            controller->refresh_tray_menu_in_task();  // comes while this task is being started
            return false;
        }
        ++ran;
        task();
        return true;
    });
    controller = &tray;
    ASSERT_TRUE(tray.build_tray_icon());  // its own refresh runs
    tray.refresh_tray_menu_in_task();
    // The build's task made ran 1. This refresh's task was the second asked for and was refused,
    // and the request left to it then got a third, which makes 2.
    EXPECT_EQ(ran, 2) << "the refresh asked for meanwhile never ran";
    tray.refresh_tray_menu_in_task();
    EXPECT_EQ(ran, 3);
}

// A kernel that takes the default-model question and gives no answer until released; asked on
// the test's own thread (the event loop) it answers at once and counts the call.
class SilentKernel final : public TraySources {
public:
    // The thread that constructs this is taken as the event loop, so it belongs on the test's
    // thread.
    explicit SilentKernel(FakeSources& inner) : inner_(inner) {}
    std::optional<std::map<std::string, std::string>> local_settings(const std::filesystem::path& home) override {
        return inner_.local_settings(home);
    }
    bool kernel_running() override { return inner_.kernel_running(); }
    std::optional<std::vector<TrayCatalogModel>> catalog_models(const std::filesystem::path& home) override {
        return inner_.catalog_models(home);
    }
    std::expected<void, std::string> sync_default_model(const std::string& reference) override {
        return inner_.sync_default_model(reference);
    }
    std::optional<std::string> committed_default_model() override {
        std::unique_lock lock(mutex_);
        // Read before the wait, so a question held back returns the old default even if the
        // default changes meanwhile. The test of an overtaken answer depends on this.
        auto answer = inner_.default_model;  // what it would have said when asked
        // The loop's thread must not wait here: it is the one that calls release(), so the test
        // would hang instead of reporting the count.
        if (std::this_thread::get_id() == loop_) {
            ++asked_on_loop_;
        } else if (silent_) {
            ++waiting_;
            // Wakes await_question, which may already be waiting for this question to arrive.
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        changed_.notify_all();
        return answer;
    }

    // Questions from now on wait for the next release.
    void stop_answering() { set([&] { silent_ = true, released_ = false, waiting_ = 0; }); }
    // Later questions are answered at once; those already asked still wait.
    void answer_later_questions(std::string default_model) {
        set([&] { silent_ = false, inner_.default_model = std::move(default_model); });
    }
    // Frees the questions that are waiting and lets later ones through until stop_answering is
    // called again.
    void release() { set([&] { silent_ = false, released_ = true; }); }
    // Waits until a question waits for an answer or was asked on the loop; gives the loop's count.
    int await_question() {
        std::unique_lock lock(mutex_);
        // There is no time limit: the caller must have caused a question first. Both counts stay
        // up after an answer; stop_answering clears only waiting_, so the loop's count adds up
        // over a test.
        changed_.wait(lock, [&] { return waiting_ > 0 || asked_on_loop_ > 0; });
        return asked_on_loop_;
    }

private:
    // Changes the state under the mutex and then wakes all waiters, so that none of them misses a
    // change between its check and its sleep.
    void set(const std::function<void()>& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    FakeSources& inner_;
    const std::thread::id loop_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool silent_ = false;
    bool released_ = false;
    int waiting_ = 0;
    int asked_on_loop_ = 0;
};

// The tray over the silent kernel, its tasks each on a thread of their own.
class SilentKernelTest : public TrayTest {
protected:
    SilentKernelTest() {
        // Two models of one name, so the menu tells them apart as "Whisper (Q8_0)" and "Whisper
        // (Q4_K)" and shows which answer it was drawn from.
        install("whisper", "q8_0", 'a', "Whisper");
        install("whisper", "q4_k", 'b', "Whisper");
    }
    ~SilentKernelTest() override {
        // Release first, then join: clearing the vector joins the workers, and one still waiting
        // on the kernel would never end. Both happen in the body because the members, with
        // silent_tray_ first, are destroyed after it while a worker could still be using them.
        kernel_.release();
        workers_.clear();
    }
    // The icon with its menu refreshed from the answering kernel.
    bool show_icon() {
        if (!silent_tray_.build_tray_icon()) return false;
        // Destroying a jthread joins it, so the refresh has queued its menu change before the
        // drain.
        workers_.clear();
        shell_.drain();
        return true;
    }
    // silent_tray_ refers to the members above it and its runner fills workers_, so it has to stay
    // the last one.
    SilentKernel kernel_{sources_};
    MainThreadHost host_on_loop_{host_};
    // Holds a thread for each task started since the last clear, which makes its size the number
    // of tasks started.
    std::vector<std::jthread> workers_;
    TrayController silent_tray_{shell_, host_on_loop_, kernel_,
                                [this](std::function<void()> task) { workers_.emplace_back(std::move(task)); return true; }};
};

TEST_F(SilentKernelTest, TheLoopGoesOnWhileTheKernelGivesNoAnswer) {
    ASSERT_TRUE(show_icon());
    sources_.running = true;
    sources_.default_model = "whisper:q8_0";
    // From here the question about the default model blocks, while kernel_running and the other
    // sources still answer.
    kernel_.stop_answering();
    commands::desktop_tray_sync(silent_tray_);
    // Returns once the worker is waiting inside the question; 0 means that none was asked on this
    // thread.
    EXPECT_EQ(kernel_.await_question(), 0) << "the kernel was asked on the event loop";

    // Loop-side work completes while the question hangs; more refreshes wait for it.
    commands::desktop_tray_sync(silent_tray_);
    commands::desktop_tray_sync(silent_tray_);
    EXPECT_TRUE(commands::desktop_tray_icon_status(silent_tray_));
    host_.icons.at(std::string(kTrayIconId)).spec.on_menu_event("vestral-tray-settings");
    EXPECT_EQ(shell_.emitted.size(), 1u);
    EXPECT_EQ(workers_.size(), 1u) << "one worker waits on the kernel, however often the loop asks";
    // show_icon drew this menu while the kernel was still stopped, and nothing has replaced it.
    EXPECT_NE(menu().find("Engine offline"), std::string::npos);

    kernel_.release();
    workers_.clear();
    // One closure comes from the collection that was waiting and one from a single further
    // collection, which covers both refreshes asked for in between.
    EXPECT_EQ(shell_.queued.size(), 2u) << "the refreshes asked meanwhile are collected once more";
    shell_.drain();
    EXPECT_NE(menu().find("Ready · Whisper (disabled)\n"), std::string::npos);
    EXPECT_NE(menu().find("[x] Whisper (Q8_0)\n"), std::string::npos);
    EXPECT_EQ(host_on_loop_.off_main, 0);
}

// A default-model change refreshes from its own thread while an earlier collection waits on the
// kernel, and is answered at once.
TEST_F(SilentKernelTest, AnAnswerOvertakenByALaterRefreshIsDropped) {
    ASSERT_TRUE(show_icon());
    sources_.running = true;
    sources_.default_model = "whisper:q8_0";
    kernel_.stop_answering();
    commands::desktop_tray_sync(silent_tray_);
    // Makes sure the first collection has already taken "whisper:q8_0" as its answer before the
    // default is changed.
    ASSERT_EQ(kernel_.await_question(), 0);

    kernel_.answer_later_questions("whisper:q4_k");
    // Collects on its own thread with "whisper:q4_k" and overtakes the worker, which is still
    // waiting with the older answer.
    std::thread([&] { silent_tray_.refresh_tray_menu(false); }).join();
    shell_.drain();
    EXPECT_NE(menu().find("[x] Whisper (Q4_K)\n"), std::string::npos);

    kernel_.release();
    workers_.clear();
    // The late snapshot is thrown away before it reaches the main thread, so no closure is queued
    // for it.
    EXPECT_TRUE(shell_.queued.empty());
    shell_.drain();
    EXPECT_NE(menu().find("[x] Whisper (Q4_K)\n"), std::string::npos) << menu();
    EXPECT_NE(menu().find("[ ] Whisper (Q8_0)\n"), std::string::npos);
}

// An icon created on the loop shows the menu last shown and is refreshed once the kernel answers.
TEST_F(SilentKernelTest, ANewIconDoesNotWaitForTheKernel) {
    // Two ways to create an icon, by command and at start-up, put through the same steps.
    const struct {
        const char* name;
        void (*create)(TrayController& tray);
    } cases[] = {
        {"switched on", [](TrayController& tray) { ASSERT_TRUE(commands::desktop_set_tray_icon(tray, true)); }},
        {"start-up", [](TrayController& tray) { tray.create_tray_icon(); }},
    };
    ASSERT_TRUE(show_icon());
    sources_.running = true;
    for (const auto& c : cases) {
        // Brings the menu back to Q8_0 in each round, since the round before leaves it at Q4_K,
        // and then removes the icon.
        sources_.default_model = "whisper:q8_0";
        commands::desktop_tray_sync(silent_tray_);
        workers_.clear();
        shell_.drain();
        ASSERT_TRUE(commands::desktop_set_tray_icon(silent_tray_, false));

        sources_.default_model = "whisper:q4_k";
        // Also sets the number of waiting questions back to 0, so that await_question waits for
        // this round's question and not the last round's.
        kernel_.stop_answering();
        c.create(silent_tray_);
        EXPECT_EQ(kernel_.await_question(), 0) << c.name << ": the kernel was asked on the event loop";
        EXPECT_TRUE(commands::desktop_tray_icon_status(silent_tray_)) << c.name;
        // The new icon shows the menu from before its removal, although the default has changed
        // since.
        EXPECT_NE(menu().find("Ready · Whisper (disabled)\n"), std::string::npos) << c.name;
        EXPECT_NE(menu().find("[x] Whisper (Q8_0)\n"), std::string::npos) << c.name;

        kernel_.release();
        // Joins the worker, so its menu change is in the queue before the drain.
        workers_.clear();
        shell_.drain();
        EXPECT_NE(menu().find("[x] Whisper (Q4_K)\n"), std::string::npos) << c.name << "\n" << menu();
        EXPECT_EQ(host_on_loop_.off_main, 0) << c.name;
    }
}

// The first icon knows no menu yet; it speaks the stored language while the kernel is silent.
TEST_F(SilentKernelTest, AFirstIconSpeaksTheStoredLanguageWhileTheKernelIsSilent) {
    sources_.settings = std::map<std::string, std::string>{{"vestral-locale", "zh-CN"}};
    // The kernel runs, yet the menu below says offline: its state is not known until the
    // collection is finished.
    sources_.running = true;
    kernel_.stop_answering();
    // show_icon is left out on purpose, since it would leave an earlier menu to start from. The
    // waiting worker is released by the fixture's destructor.
    silent_tray_.create_tray_icon();
    EXPECT_EQ(kernel_.await_question(), 0) << "the kernel was asked on the event loop";
    EXPECT_NE(menu().find("引擎离线 (disabled)\n"), std::string::npos) << menu();
    EXPECT_NE(menu().find("退出 Vestral\n"), std::string::npos) << menu();
}

TEST_F(TrayTest, MenuEventsShowNavigateQuitAndSelectModels) {
    ASSERT_TRUE(tray_.build_tray_icon());
    shell_.drain();
    // Refers to the callback stored with the icon, so it may be used only while that icon exists.
    auto& on_menu = host_.icons.at(std::string(kTrayIconId)).spec.on_menu_event;
    on_menu("vestral-tray-get-models");
    on_menu("vestral-tray-settings");
    // The status line is an item like the others, but its event leads to no navigation and does
    // not show the window.
    on_menu("vestral-tray-status");
    EXPECT_EQ(shell_.emitted, (std::vector<testing::FakeWindowShell::Emitted>{{"*", "vestral://navigate", "\"models\""},
                                                                              {"*", "vestral://navigate", "\"settings\""}}));
    EXPECT_EQ(shell_.steps.size(), 6u);  // show, unminimise, focus, twice

    host_.icons.at(std::string(kTrayIconId)).spec.on_icon_event({true, platform::TrayIconEvent::Button::Left,
                                                                 platform::TrayIconEvent::State::Pressed});
    // Pressing the button does nothing yet; letting it go shows the window, which adds three steps
    // to the six.
    EXPECT_EQ(shell_.steps.size(), 6u);
    host_.icons.at(std::string(kTrayIconId)).spec.on_icon_event({true, platform::TrayIconEvent::Button::Left,
                                                                 platform::TrayIconEvent::State::Released});
    EXPECT_EQ(shell_.steps.size(), 9u);

    // Everything after the prefix "vestral-tray-model:" is the reference, including the colon
    // inside it.
    on_menu("vestral-tray-model:whisper:q8_0");
    EXPECT_EQ(sources_.synced, std::vector<std::string>{"whisper:q8_0"});
    EXPECT_FALSE(std::filesystem::exists(store_.home() / "desktop.log"));
    // A change that succeeds writes no log and asks for no refresh from here.
    EXPECT_TRUE(shell_.queued.empty());

    sources_.sync_result = std::unexpected(std::string("kernel refused"));
    // An id with nothing after the prefix still goes to the kernel, as an empty reference, and the
    // log shows it as ''.
    on_menu("vestral-tray-model:");
    EXPECT_EQ(sources_.synced.back(), "");
    EXPECT_NE(read_bytes(store_.home() / "desktop.log").find("Z tray: default model change to '' failed: kernel refused\n"),
              std::string::npos);
    EXPECT_EQ(shell_.queued.size(), 1u) << "a failed change refreshes the menu";

    on_menu("vestral-tray-quit");
    EXPECT_EQ(shell_.exit_status, 0);
}

TEST_F(TrayTest, DictationPictureAndIconLifecycle) {
    EXPECT_TRUE(commands::desktop_tray_set_dictation_active(tray_, true)) << "no icon: nothing to do";
    EXPECT_FALSE(commands::desktop_tray_icon_status(tray_));
    ASSERT_TRUE(commands::desktop_set_tray_icon(tray_, true));
    ASSERT_TRUE(commands::desktop_set_tray_icon(tray_, true));
    // The queue is not drained in this test, so the count covers only what creating the icon built
    // at once.
    EXPECT_EQ(host_.menus_built, 1) << "an existing icon is kept";
    // Looks the icon up again on each call, because the test removes the icon and creates a new
    // one.
    auto picture = [&] { return host_.icons.at(std::string(kTrayIconId)).spec.png; };
    ASSERT_TRUE(commands::desktop_tray_set_dictation_active(tray_, true));
    EXPECT_TRUE(std::ranges::equal(picture(), dictation_tray_icon_png()));
    ASSERT_TRUE(commands::desktop_tray_set_dictation_active(tray_, false));
    EXPECT_TRUE(std::ranges::equal(picture(), normal_tray_icon_png()));

    // The icon is removed while the dictation picture is on, so the check below shows that the
    // picture is not carried over.
    ASSERT_TRUE(commands::desktop_tray_set_dictation_active(tray_, true));
    ASSERT_TRUE(commands::desktop_set_tray_icon(tray_, false));
    EXPECT_FALSE(commands::desktop_tray_icon_status(tray_));
    ASSERT_TRUE(commands::desktop_set_tray_icon(tray_, true));
    EXPECT_TRUE(std::ranges::equal(picture(), normal_tray_icon_png())) << "a new icon starts with the normal picture";
    ASSERT_TRUE(commands::desktop_tray_set_dictation_active(tray_, true));
    EXPECT_TRUE(std::ranges::equal(picture(), dictation_tray_icon_png()));
}

TEST_F(TrayTest, StartupFollowsTheTrayPreference) {
    // The preference alone is readable here and is followed, so start-up creates no icon.
    testing::write_bytes(store_.home() / "config.json", R"({"preferences":{"tray_icon":false}})");
    tray_.create_tray_icon();
    EXPECT_FALSE(tray_.tray_icon_present());
    // A document that fails to read as a whole still gets the tray.
    testing::write_bytes(store_.home() / "config.json", R"({"preferences":{"tray_icon":false,"theme":"sepia"}})");
    tray_.create_tray_icon();
    EXPECT_TRUE(tray_.tray_icon_present());
}

}  // namespace
}  // namespace vestral::tray_menu
