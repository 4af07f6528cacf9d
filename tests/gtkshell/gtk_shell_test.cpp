// The GTK window shell on a desktop of its own (Xvfb, openbox, trayer): real windows, real web
// views, the embedded pages through our scheme, and the bridge to a test router.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "shared/prefs.hpp"
#include "app/router.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "context/app_context.hpp"
#include "context/csp.hpp"
#include "context/page_guard.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "support/process_table.hpp"
#include "support/sim_platform.hpp"
#include "support/wait.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/rest.hpp"
#include "notification_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "desktop_support/x_session.hpp"

#include <gdk/gdkx.h>
#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

namespace vexo::platform::gtk {
namespace {

using namespace std::chrono_literals;
using gtktest::XSession;

// A variable of the stand-in platform's environment for a scope: the shell under test takes its
// known folders from the installed platform, which the tests' stand-in answers from it.
class ScopedSimEnv {
public:
    ScopedSimEnv(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), before_(testsupport::sim_platform().system.env_raw(name_)) {
        testsupport::sim_platform().system.set_env(name_, std::move(value));
    }
    ~ScopedSimEnv() { testsupport::sim_platform().system.set_env(name_, before_); }
    ScopedSimEnv(const ScopedSimEnv&) = delete;
    ScopedSimEnv& operator=(const ScopedSimEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

struct Call {
    std::string name;
    Json args;
    std::string label;
    bool ours = true;
};

// Everything the shell reported, with a wait for what a test expects to arrive.
class Recorder {
public:
    void call(const CommandCall& c) {
        add(calls_, Call{c.name, c.args, c.window_label, c.ours}); }
    void refused(const CommandCall& c) { add(refused_, Call{c.name, c.args, c.window_label, c.ours}); }
    void load(const std::string& label, PageLoad phase, const std::string& url) {
        add(loads_, std::tuple{label, phase, url});
    }
    void event(const std::string& label, WindowEvent e) { add(events_, std::pair{label, e}); }

    // The first call named `name` from `label` (any window when empty) that `match` accepts, among the calls from the
    // `after`th on, waited for.
    std::optional<Call> wait_call(const std::string& name, const std::string& label,
                                  std::function<bool(const Call&)> match = {}, std::size_t after = 0) {
        std::optional<Call> found;
        wait([&] {
            for (std::size_t i = after; i < calls_.size() && !found; ++i) {
                const Call& c = calls_[i];
                if (c.name == name && (label.empty() || c.label == label) && (!match || match(c))) found = c;
            }
            return found.has_value();
        });
        return found;
    }
    std::optional<Json> wait_result(const std::string& label, const std::string& tag) {
        auto c = wait_call("result", label, [&](const Call& c) { return c.args.value("tag", "") == tag; });
        if (!c) return std::nullopt;
        return c->args;
    }
    bool wait_refused(const std::string& name, const std::string& label) {
        return wait([&] {
            for (const auto& c : refused_)
                if (c.name == name && c.label == label) return true;
            return false;
        });
    }
    // Waits until `pred` accepts the page loads seen so far.
    template <typename Pred>
    bool wait_loads(Pred pred) {
        return wait([&] { return pred(loads_); });
    }
    bool wait_load(const std::string& label, PageLoad phase) {
        return wait([&] {
            for (const auto& [l, p, url] : loads_)
                if (l == label && p == phase) return true;
            return false;
        });
    }
    bool wait_event(const std::string& label, WindowEvent e) {
        return wait([&] {
            for (const auto& [l, ev] : events_)
                if (l == label && ev == e) return true;
            return false;
        });
    }
    std::vector<Call> calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    std::vector<Call> refusals() {
        std::lock_guard g(lock_);
        return refused_;
    }

private:
    template <typename List, typename Item>
    void add(List& list, Item item) {
        {
            std::lock_guard g(lock_);
            list.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    template <typename Pred>
    bool wait(Pred pred) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, 60s, pred);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Call> calls_, refused_;
    std::vector<std::tuple<std::string, PageLoad, std::string>> loads_;
    std::vector<std::pair<std::string, WindowEvent>> events_;
};

// A page of the tests' own: its script reports readiness, policy violations and clicks; its inline
// script must never run.
constexpr std::string_view kProbeHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"probe.js\"></script></head>"
    "<body style=\"margin:0;background:#c8553d\"><script>window.__VEXO_IPC__.invoke('inline_ran', {});</script>"
    "<div style=\"width:100vw;height:100vh\"></div></body></html>";
constexpr std::string_view kProbeJs = R"js('use strict';
document.addEventListener('securitypolicyviolation', (e) =>
  window.__VEXO_IPC__.invoke('violation', { directive: e.violatedDirective }));
document.addEventListener('mousedown', (e) => window.__VEXO_IPC__.invoke('clicked', { x: e.screenX, y: e.screenY }));
window.addEventListener('DOMContentLoaded', () => window.__VEXO_IPC__.invoke('ready', { origin: location.origin }));
)js";

// A see-through page of the tests' own, drawn as the pill and the overlay are: a capsule on a clear
// page, moved and resized by `place(x, y, w, h)`, which reports "placed" once the page has drawn it.
constexpr std::string_view kLayerHtml =
    "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"layer.css\">"
    "<script src=\"layer.js\"></script></head><body><div id=\"capsule\"></div></body></html>";
constexpr std::string_view kLayerCss =
    "html,body{margin:0;height:100%;background:transparent;overflow:hidden}"
    "#capsule{position:fixed;left:0;top:0;width:0;height:0;border-radius:9999px;background:#2a6fdb}";
constexpr std::string_view kLayerJs = R"js('use strict';
window.place = (x, y, w, h) => {
  const c = document.getElementById('capsule');
  Object.assign(c.style, { left: x + 'px', top: y + 'px', width: w + 'px', height: h + 'px' });
  requestAnimationFrame(() => requestAnimationFrame(() => window.__VEXO_IPC__.invoke('placed', { x, y, w, h })));
};
window.addEventListener('DOMContentLoaded', () => window.__VEXO_IPC__.invoke('ready', {}));
)js";
constexpr std::uint32_t kCapsuleColour = 0x2a6fdb;

// A page that finishes loading only when the test answers for its picture, asked for on the port a
// test sets here.
std::atomic<int> slow_picture_port{0};
std::string slow_page() {
    return "<!doctype html><html><body style=\"margin:0;background:#c8553d\"><img src=\"http://127.0.0.1:" +
           std::to_string(slow_picture_port.load()) + "/picture.gif\"></body></html>";
}

// The other end of the slow page: takes its picture's request and answers it when a test says.
class PictureServer {
public:
    PictureServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        slow_picture_port = ntohs(address.sin_port);
        listening_ = true;
    }
    ~PictureServer() {
        if (listener_ >= 0) close(listener_);
    }
    PictureServer(const PictureServer&) = delete;
    PictureServer& operator=(const PictureServer&) = delete;

    bool listening() const { return listening_; }
    // The connection of the page's request for its picture, once it came; -1 when none came.
    int wait_request() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 60000) != 1) return -1;
        return accept(listener_, nullptr, nullptr);
    }
    // There is no picture: the page has all it asked for and finishes loading.
    static void answer(int picture) {
        const std::string answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        char request[2048];
        (void)!read(picture, request, sizeof request);
        (void)!write(picture, answer.data(), answer.size());
        close(picture);
    }

private:
    int listener_ = -1;
    bool listening_ = false;
};

ShellConfig test_config(Recorder& recorder) {
    static platform::sim::SimSystem system;
    ShellConfig config = shell_config(build_app_context(system, ProgramRouter::create().value()->page_commands()));
    auto real = config.asset;
    config.asset = [real](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/probe.html") return ServedAsset{"text/html", std::string(kProbeHtml), page_policy({}, {})};
        if (path == "/probe.js") return ServedAsset{"text/javascript", std::string(kProbeJs), ""};
        if (path == "/slow.html") return ServedAsset{"text/html", slow_page(), ""};
        if (path == "/layer.html") return ServedAsset{"text/html", std::string(kLayerHtml), page_policy({}, {})};
        if (path == "/layer.css") return ServedAsset{"text/css", std::string(kLayerCss), ""};
        if (path == "/layer.js") return ServedAsset{"text/javascript", std::string(kLayerJs), ""};
        return real(path);
    };
    auto check = config.refuse_call;
    config.refuse_call = [check, &recorder](const CommandCall& call) {
        // The tests' own commands are checked as a page command of the program ("stats_get") is.
        static const std::set<std::string> own{"echo",    "refuse", "later",      "dropped", "ready",
                                               "violation", "clicked", "inline_ran", "result", "placed"};
        CommandCall as_program = call;
        if (own.contains(call.name)) as_program.name = "stats_get";
        auto refusal = check(as_program);
        if (refusal) recorder.refused(call);
        return refusal;
    };
    return config;
}

// The tests' router: echoes, refuses, answers from another thread, records every call.
CommandHandler test_router(Recorder& recorder) {
    return [&recorder](AppHandle&, CommandCall call, CommandReply reply) {
        recorder.call(call);
        if (call.name == "echo") return reply(call.args);
        if (call.name == "refuse") return reply(fail("the test refuses " + json_compact(call.args)));
        if (call.name == "later") {
            std::thread([reply] { reply(Json("from another thread")); }).detach();
            return;
        }
        if (call.name == "dropped") return;  // never answered: the shell settles the promise itself
        reply(Json(nullptr));
    };
}

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::sim_platform();  // the surfaces read the simulated desktop's cursor
        XSession::get();
        auto builder = make_gtk_shell({"test_gtkshell"})->builder();
        builder->command_handler(test_router(recorder));
        configure(*builder);
        auto built = builder->build(test_config(recorder));
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    void TearDown() override { app.reset(); }

    // What a test's shell needs beyond the router, before it is built.
    virtual void configure(AppBuilder&) {}

    // Runs the event loop on this (the main) thread while `scenario` drives the desktop.
    void drive(std::function<void()> scenario) {
        std::thread driver([&] {
            scenario();
            app->request_exit(0);
        });
        app->run();
        driver.join();
    }

    WindowSpec probe(std::string label, Point at = {200, 200}) {
        WindowSpec spec;
        spec.label = std::move(label);
        spec.page = "probe.html";
        spec.title = "probe " + spec.label;
        spec.inner_size = {400, 300};
        spec.centered = false;
        spec.decorations = false;
        spec.on_page_load = [this](Window& w, PageLoad phase, const std::string& url) { recorder.load(w.label(), phase, url); };
        spec.on_event = [this](Window& w, WindowEvent e) { recorder.event(w.label(), e); };
        position[spec.label] = at;
        return spec;
    }
    std::shared_ptr<Window> make(WindowSpec spec) {
        const std::string label = spec.label;
        auto made = app->create_window(std::move(spec));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (!made) return nullptr;
        if (position.contains(label)) (void)(*made)->set_position(position[label]);
        return *made;
    }
    std::uint64_t xid(Window& w) { return w.native_handle().value_or(0); }

    Recorder recorder;
    std::shared_ptr<AppHandle> app;
    // The pill the tests place and show, made with the case.
    std::shared_ptr<surfaces::Pill> the_pill = surfaces::Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
    std::map<std::string, Point> position;
};

TEST_F(GtkShellTest, CommandsRoundTripThroughTheBridge) {
    drive([&] {
        auto w = make(probe("probe"));
        ASSERT_TRUE(w);
        auto ready = recorder.wait_call("ready", "probe");
        ASSERT_TRUE(ready);
        EXPECT_TRUE(ready->ours);
        EXPECT_EQ(ready->args.value("origin", ""), "vexo://localhost");
        (void)w->eval(R"js(
          const ipc = window.__VEXO_IPC__;
          const report = (tag, p) => p.then((v) => ipc.invoke('result', { tag, value: v }),
                                            (e) => ipc.invoke('result', { tag, error: e }));
          report('echo', ipc.invoke('echo', { n: 1, text: 'grüße', list: [true, null] }));
          report('refuse', ipc.invoke('refuse', { why: 'x' }));
          report('later', ipc.invoke('later'));
          report('dropped', ipc.invoke('dropped'));
          report('unknown-plugin', ipc.invoke('plugin:nothing|here'));
          const raw = window.webkit.messageHandlers.vexo;
          report('not-text', raw.postMessage(42));
          report('not-json', raw.postMessage('{"cmd":'));
          report('no-name', raw.postMessage('{"args":{}}'));
          report('too-large', raw.postMessage(JSON.stringify({ cmd: 'echo', args: { pad: 'x'.repeat(9 * 1024 * 1024) } })));
        )js");
        auto echo = recorder.wait_result("probe", "echo");
        ASSERT_TRUE(echo);
        EXPECT_EQ((*echo)["value"], Json::parse(R"({"n":1,"text":"grüße","list":[true,null]})"));
        auto refused = recorder.wait_result("probe", "refuse");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error"], "the test refuses {\"why\":\"x\"}");
        auto later = recorder.wait_result("probe", "later");
        ASSERT_TRUE(later);
        EXPECT_EQ((*later)["value"], "from another thread");
        auto dropped = recorder.wait_result("probe", "dropped");
        ASSERT_TRUE(dropped);
        EXPECT_EQ((*dropped)["error"], "the command ended without an answer");
        auto plugin = recorder.wait_result("probe", "unknown-plugin");
        ASSERT_TRUE(plugin);
        EXPECT_EQ((*plugin)["error"], "Command plugin:nothing|here not allowed by ACL");
        // Malformed calls are answered with an error text and reach no command.
        struct Bad {
            const char* tag;
            const char* starts;
        };
        for (auto [tag, starts] : {Bad{"not-text", "the bridge takes a JSON text"}, Bad{"not-json", "the call is not a command"},
                                   Bad{"no-name", "the call is not a command: no command name"},
                                   Bad{"too-large", "the call is larger than"}}) {
            auto r = recorder.wait_result("probe", tag);
            ASSERT_TRUE(r) << tag;
            auto answer = Json::parse((*r)["value"].get<std::string>());
            EXPECT_TRUE(answer.value("error", "").starts_with(starts)) << tag << ": " << answer.dump();
        }
        int echoes = 0;
        for (const auto& c : recorder.calls()) echoes += c.name == "echo";
        EXPECT_EQ(echoes, 1) << "only the well-formed echo reaches the router";
    });
}

TEST_F(GtkShellTest, ThePolicyHeaderBlocksInlineScript) {
    drive([&] {
        ASSERT_TRUE(make(probe("probe")));
        // The page's own script runs; the script written inside the page is refused by the policy.
        auto violation = recorder.wait_call("violation", "probe");
        ASSERT_TRUE(violation);
        EXPECT_EQ(violation->args.value("directive", ""), "script-src-elem");
        ASSERT_TRUE(recorder.wait_call("ready", "probe"));
        for (const auto& c : recorder.calls()) EXPECT_NE(c.name, "inline_ran");
    });
}

// The pages share one web process: when it ends, every window's page is loaded again in a new one
// and speaks again through the bridge.
TEST_F(GtkShellTest, PagesShareAWebProcessAndComeBackWhenItEnds) {
    drive([&] {
        // The second page is made once the first one's process runs: made while that process is
        // still starting, WebKit may give it one of its own.
        auto first = make(probe("first"));
        ASSERT_TRUE(first && recorder.wait_call("ready", "first"));
        auto second = make(probe("second", {700, 200}));
        ASSERT_TRUE(second && recorder.wait_call("ready", "second"));
        const std::size_t before = recorder.calls().size();
        app->run_on_main([&] {
            webkit_web_view_terminate_web_process(std::static_pointer_cast<WebWindow>(first)->view());
        });
        EXPECT_TRUE(recorder.wait_call("ready", "first", {}, before));
        EXPECT_TRUE(recorder.wait_call("ready", "second", {}, before)) << "the second page had a process of its own";
        // The pages answer through the bridge as before.
        (void)second->eval("window.__VEXO_IPC__.invoke('echo', { tag: 'after' }).then((v) => "
                           "window.__VEXO_IPC__.invoke('result', { tag: 'after', value: v }));");
        EXPECT_TRUE(recorder.wait_result("second", "after"));
    });
}

// The web processes this test process started, by id.
std::set<pid_t> web_processes() {
    std::set<pid_t> out;
    for (const auto& [pid, process] : testsupport::process_table())
        if (process.parent == getpid() && process.name.starts_with("WebKitWebProc")) out.insert(pid);
    return out;
}

// A page run apart (the words' layer) has a web process of its own, which ends with its window;
// pages made after it still join the shared one.
TEST_F(GtkShellTest, APageRunApartHasAWebProcessThatEndsWithItsWindow) {
    drive([&] {
        auto first = make(probe("first"));
        ASSERT_TRUE(first && recorder.wait_call("ready", "first"));
        const auto shared = web_processes();
        ASSERT_EQ(shared.size(), 1u);
        auto spec = probe("apart", {700, 200});
        spec.own_web_process = true;
        auto apart = make(std::move(spec));
        ASSERT_TRUE(apart && recorder.wait_call("ready", "apart"));
        const auto with_apart = web_processes();
        EXPECT_EQ(with_apart.size(), 2u) << "the page run apart joined the shared process";
        // Made beside the one run apart, a page still joins the others.
        auto second = make(probe("second", {200, 600}));
        ASSERT_TRUE(second && recorder.wait_call("ready", "second"));
        EXPECT_EQ(web_processes(), with_apart) << "a shared page started a process, or joined the one run apart";
        // Its window closed, the page's process ends; the shared one runs on.
        ASSERT_TRUE(apart->close());
        EXPECT_TRUE(testsupport::eventually([&] { return web_processes() == shared; }, std::chrono::seconds(30)))
            << "the process run apart outlived its window";
        (void)second->eval("window.__VEXO_IPC__.invoke('echo', { tag: 'after' }).then((v) => "
                           "window.__VEXO_IPC__.invoke('result', { tag: 'after', value: v }));");
        EXPECT_TRUE(recorder.wait_result("second", "after"));
    });
}

// The names of the threads of every web process this test's program started.
std::multiset<std::string> web_process_threads() {
    std::multiset<std::string> names;
    std::error_code ec;
    for (pid_t pid : web_processes()) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::string name = read_whole(task.path() / "comm").value_or("");
            while (!name.empty() && name.back() == '\n') name.pop_back();
            names.insert(name);
        }
    }
    return names;
}

// The pages' garbage is collected on the web process's main thread alone: a collection (one comes
// after every dictation) handed work to a helper thread per core, waking each and the main thread
// dozens of times, where the page's few megabytes take one thread no longer.
TEST_F(GtkShellTest, APagesGarbageIsCollectedWithoutAThreadPerCore) {
    drive([&] {
        auto w = make(probe("probe"));
        ASSERT_TRUE(w && recorder.wait_call("ready", "probe"));
        // Enough kept and let go that the engine collects several times while the page runs: a
        // collection's marking of what is kept is the work it would hand out.
        (void)w->eval(R"js(
          const kept = [];
          for (let round = 0; round < 40; ++round) {
            const made = [];
            for (let i = 0; i < 20000; ++i) made.push({ i, text: 'word ' + i, pair: [i, i + 1] });
            if (round % 4 === 0) kept.push(made);
          }
          window.__VEXO_IPC__.invoke('result', { tag: 'made', value: kept.length });
        )js");
        ASSERT_TRUE(recorder.wait_result("probe", "made"));
        const auto threads = web_process_threads();
        ASSERT_FALSE(threads.empty()) << "no web process of this program found";
        EXPECT_EQ(threads.count("HeapHelper"), 0u) << "the web process collects with helper threads";
    });
}

TEST_F(GtkShellTest, APageThatIsNotOursIsRefused) {
    drive([&] {
        auto w = make(probe("probe"));
        ASSERT_TRUE(w);
        ASSERT_TRUE(recorder.wait_call("ready", "probe"));
        // The same window, now showing a document from elsewhere, calls a command by hand.
        (void)w->eval("location.href = 'about:blank';");
        ASSERT_TRUE(recorder.wait_loads([&](const auto& loads) {
            for (const auto& [l, p, url] : loads)
                if (l == "probe" && p == PageLoad::Finished && url == "about:blank") return true;
            return false;
        }));
        (void)w->eval(R"js(window.webkit.messageHandlers.vexo.postMessage(JSON.stringify({ cmd: 'echo', args: {} }));)js");
        ASSERT_TRUE(recorder.wait_refused("echo", "probe"));
        for (const auto& c : recorder.refusals()) {
            if (c.name == "echo") {
                EXPECT_FALSE(c.ours);
            }
        }
        for (const auto& c : recorder.calls()) EXPECT_NE(c.name, "echo");
    });
}

// The program's own windows as the set-up step makes them (pill and overlay by their own code).
WindowSpec tray_panel_spec() {
    WindowSpec spec;
    spec.label = "tray";
    spec.page = "tray.html";
    spec.title = "Vorlo";
    spec.inner_size = {308, 440};
    spec.visible = false;
    spec.decorations = false;
    spec.resizable = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.background = Rgba{0, 0, 0, 0};
    spec.init_scripts = {std::string(page_guard_script)};
    return spec;
}

WindowSpec settings_spec() {
    WindowSpec spec;
    spec.label = "settings";
    spec.page = "settings.html#general";
    spec.title = "Vorlo";
    spec.inner_size = {880, 640};
    spec.min_inner_size = LogicalSize{600, 460};
    spec.visible = false;
    spec.decorations = false;
    spec.background = Rgba{0xFD, 0xF9, 0xF1, 0xFF};
    spec.init_scripts = {std::string(page_guard_script)};
    return spec;
}

WindowSpec overlay_spec() {
    WindowSpec spec = tray_panel_spec();
    spec.label = "dictation-fx";
    spec.page = "fx.html";
    spec.title = "Vorlo words";
    spec.inner_size = {400, 300};
    spec.focused = false;
    spec.focusable = false;
    return spec;
}

TEST_F(GtkShellTest, EachWindowShowsItsPage) {
    drive([&] {
        auto record_loads = [&](WindowSpec spec) {
            spec.on_page_load = [this](Window& w, PageLoad phase, const std::string& url) {
                recorder.load(w.label(), phase, url);
            };
            return spec;
        };
        auto pill = app->run_on_main([&] { return the_pill->ensure_window(*app); });
        ASSERT_TRUE(pill);
        auto tray = make(record_loads(tray_panel_spec()));
        auto settings = make(record_loads(settings_spec()));
        auto overlay = make(record_loads(overlay_spec()));
        ASSERT_TRUE(tray && settings && overlay);

        // The pill's page and the settings page speak first through the bridge; the tray panel and
        // the overlay pages say nothing until they are told something, so their load is the sign.
        auto ready = recorder.wait_call("dictation_action", "dictation",
                                        [](const Call& c) { return c.args.value("action", "") == "ready"; });
        ASSERT_TRUE(ready);
        EXPECT_TRUE(ready->ours);
        ASSERT_TRUE(recorder.wait_call("settings_state", "settings"));
        for (const auto& c : recorder.calls()) EXPECT_TRUE(c.ours) << c.name;
        ASSERT_TRUE(recorder.wait_loads([](const auto& loads) {
            int finished = 0;
            for (const auto& [l, p, url] : loads)
                if (p == PageLoad::Finished &&
                    ((l == "tray" && url == "vexo://localhost/tray.html") ||
                     (l == "dictation-fx" && url == "vexo://localhost/fx.html")))
                    ++finished;
            return finished == 2;
        }));

        // The three windows a person sees, for the screenshot.
        (void)settings->set_position({80, 60});
        (void)settings->show();
        (void)tray->set_position({1500, 1168 - 440 - 8});
        (void)tray->show();
        (void)pill->set_position({750, 1168 - 196 - 10});
        const auto shown_at = std::chrono::steady_clock::now();
        surfaces::show_without_focus(*pill);
        // Straight to the page: the state queue waits for the router's handling of "ready".
        (void)pill->eval(surfaces::pill_state_script(
            Json::parse(R"({"state":"press","locked":false,"sounds":false,"volume":0})")));
        for (auto* w : {pill.get(), tray.get(), settings.get()}) ASSERT_TRUE(XSession::get().wait_managed(xid(*w)));
        // A page paints a frame or two after it is mapped; the pill says when it has, by its clock.
        auto painted = recorder.wait_call("dictation_action", "dictation",
                                          [](const Call& c) { return c.args.value("action", "") == "painted"; });
        ASSERT_TRUE(painted);
        EXPECT_TRUE(painted->args.contains("at") && painted->args["at"].is_number()) << painted->args.dump();
        // The window tells which of its frames put that on the screen: one after the page drew it.
        const auto asked = std::chrono::steady_clock::now();
        auto framed = std::make_shared<std::promise<Window::FrameTime>>();
        ASSERT_TRUE(pill->on_frame_after(shown_at, [framed](Window::FrameTime t) { framed->set_value(t); }));
        auto frame = framed->get_future();
        ASSERT_EQ(frame.wait_for(60s), std::future_status::ready);
        EXPECT_GE(frame.get(), shown_at);
        // A frame asked for after the last one shown comes with the next frame drawn.
        auto next = std::make_shared<std::promise<Window::FrameTime>>();
        ASSERT_TRUE(pill->on_frame_after(asked, [next](Window::FrameTime t) { next->set_value(t); }));
        (void)pill->eval(surfaces::pill_state_script(Json::parse(R"({"state":"locked"})")));
        auto later = next->get_future();
        ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
        EXPECT_GE(later.get(), asked);
        EXPECT_TRUE(XSession::get().wait_painted({80, 60, 880, 640}));
        EXPECT_TRUE(XSession::get().wait_painted({750 + 160, 1168 - 10 - 36 - 10, 100, 20})) << "the pill's capsule";
        EXPECT_TRUE(XSession::get().screenshot(testsupport::build_dir() / "screenshots" /
                                               "gtkshell-desktop.png"));
    });
}

TEST_F(GtkShellTest, ThePillDoesNotTakeTheFocus) {
    drive([&] {
        WindowSpec spec = probe("writer", {300, 300});
        spec.focused = true;
        auto writer = make(std::move(spec));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(recorder.wait_event("writer", WindowEvent::Focused));
        ASSERT_TRUE(XSession::get().wait_active(xid(*writer)));

        auto pill = app->run_on_main([&] { return the_pill->ensure_window(*app); });
        ASSERT_TRUE(pill);
        ASSERT_TRUE(recorder.wait_call("dictation_action", "dictation",
                                       [](const Call& c) { return c.args.value("action", "") == "ready"; }));
        surfaces::show_without_focus(*pill);
        ASSERT_TRUE(XSession::get().wait_managed(xid(*pill)));
        // The window manager has taken the pill in and made its decision about the focus.
        EXPECT_EQ(XSession::get().active_window(), xid(*writer));
        EXPECT_EQ(writer->is_focused().value_or(false), true);
        EXPECT_EQ(pill->is_focused().value_or(true), false);
        EXPECT_EQ(pill->is_visible().value_or(false), true);
    });
}

// A window's page view is made on the loop's turn after the window: what the window is asked
// meanwhile is kept. A fixed size given then is the view's size, and a window closed then never
// makes a view or loads a page.
TEST_F(GtkShellTest, WhatAWindowIsAskedBeforeItsPageViewIsMadeIsKept) {
    drive([&] {
        std::shared_ptr<Window> sized = app->run_on_main([&] {
            WindowSpec spec = probe("sized", {200, 200});
            spec.resizable = false;
            auto made = make(std::move(spec));
            if (made) {
                EXPECT_TRUE(made->set_size({260, 180}));
            }
            if (auto gone = make(probe("gone", {600, 200}))) {
                EXPECT_TRUE(gone->close());
            }
            return made;
        });
        ASSERT_TRUE(sized);
        ASSERT_TRUE(recorder.wait_event("gone", WindowEvent::Destroyed));
        ASSERT_TRUE(recorder.wait_load("sized", PageLoad::Finished));
        const auto requested = app->run_on_main([&] {
            int w = 0, h = 0;
            gtk_widget_get_size_request(GTK_WIDGET(std::static_pointer_cast<WebWindow>(sized)->view()), &w, &h);
            return std::pair{w, h};
        });
        EXPECT_EQ(requested, (std::pair{260, 180}));
        auto inner = sized->inner_size();
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->width, 260u);
        EXPECT_EQ(inner->height, 180u);
        ASSERT_TRUE(sized->show());
        ASSERT_TRUE(XSession::get().wait_managed(xid(*sized)));
        EXPECT_TRUE(XSession::get().screenshot(testsupport::build_dir() / "screenshots" /
                                               "gtkshell-sized-before-its-view.png"));
        bool gone_loaded = false;
        recorder.wait_loads([&](const auto& loads) {
            for (const auto& [l, p, url] : loads) gone_loaded = gone_loaded || l == "gone";
            return true;
        });
        EXPECT_FALSE(gone_loaded) << "a window closed before its view was made loaded a page";
    });
}

// A window asked to show before its page has loaded shows once the page has: never empty.
struct ShowCase {
    const char* name;
    bool drawn_while_hidden;
    bool by_focus;  // asked to show by being given the focus, which maps a window too
    // Another window is brought up and takes the focus while the page is still loading: the person
    // turned to it, and it keeps the focus when the window that waited comes up.
    bool another_in_front = false;
};

class GtkShellShowTest : public GtkShellTest, public ::testing::WithParamInterface<ShowCase> {};

// However it is asked to come up, a window shows once its page has loaded, and shows that page
// (its colour), not an empty window.
TEST_P(GtkShellShowTest, AWindowShowsOnlyOnceItsPageHasLoaded) {
    const auto& c = GetParam();
    PictureServer server;
    ASSERT_TRUE(server.listening());
    drive([&] {
        WindowSpec spec = probe("slow", {300, 200});
        spec.page = "slow.html";
        spec.visible = false;
        spec.drawn_while_hidden = c.drawn_while_hidden;
        auto slow = make(std::move(spec));
        ASSERT_TRUE(slow);
        // The page asks for its picture: it is loading, and stays so until the picture comes.
        const int picture = server.wait_request();
        ASSERT_GE(picture, 0);
        ASSERT_TRUE(c.by_focus ? slow->set_focus() : slow->show());
        EXPECT_EQ(slow->is_visible().value_or(true), false) << "shown before its page had loaded";
        std::shared_ptr<Window> front;
        if (c.another_in_front) {
            WindowSpec front_spec = probe("front", {900, 200});
            front_spec.focused = true;
            front = make(std::move(front_spec));
            ASSERT_TRUE(front);
            ASSERT_TRUE(XSession::get().wait_active(xid(*front)));
        }
        bool finished = false;
        recorder.wait_loads([&](const auto& loads) {
            for (const auto& [l, p, url] : loads) finished = finished || (l == "slow" && p == PageLoad::Finished);
            return true;
        });
        ASSERT_FALSE(finished) << "the page loaded without its picture";
        // The picture comes: the page has loaded, and the window shows.
        PictureServer::answer(picture);
        ASSERT_TRUE(recorder.wait_load("slow", PageLoad::Finished));
        EXPECT_TRUE(XSession::get().wait_managed(xid(*slow)));
        EXPECT_EQ(slow->is_visible().value_or(false), true);
        EXPECT_TRUE(XSession::get().wait_painted({300, 200, 400, 300}));
        EXPECT_TRUE(XSession::get().wait_pixel({500, 350}, [](std::uint32_t p) { return p == 0xc8553d; }))
            << "the window does not show its page";
        if (front) {
            // The window manager has taken the window in and made its decision about the focus.
            EXPECT_EQ(XSession::get().active_window(), xid(*front)) << "the window that waited took the focus";
            EXPECT_EQ(front->is_focused().value_or(false), true);
            EXPECT_EQ(slow->is_focused().value_or(true), false);
        }
        EXPECT_TRUE(XSession::get().screenshot(testsupport::build_dir() / "screenshots" /
                                               ("gtkshell-shown-once-loaded-" + std::string(c.name) + ".png")));
    });
}

// A page that is slow to load but loading (it waits for its picture) is left to finish, however
// long the picture takes: asked for again, it would load twice, and what its window was told and
// showed with the first load would be gone with it.
TEST_F(GtkShellTest, APageSlowToLoadIsLoadedOnce) {
    PictureServer server;
    ASSERT_TRUE(server.listening());
    testsupport::LogCapture log;
    std::static_pointer_cast<GtkShellApp>(app)->page_load_patience = 3s;
    drive([&] {
        WindowSpec spec = probe("slow", {300, 200});
        spec.page = "slow.html";
        auto slow = make(std::move(spec));
        ASSERT_TRUE(slow);
        const int picture = server.wait_request();
        ASSERT_GE(picture, 0);
        // The page is loading. Its picture is kept until the load's patience has run out.
        const std::size_t loading = log.lines().size();
        ASSERT_TRUE(log.wait_for_mention("the page of `slow` is still loading", 60s) ||
                    log.mentions("the page of `slow` had not loaded"));
        PictureServer::answer(picture);
        ASSERT_TRUE(recorder.wait_load("slow", PageLoad::Finished));
        const auto lines = log.lines();
        for (std::size_t i = loading; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].find("the page of `slow` had not loaded"), std::string::npos)
                << "asked for again while it was loading: " << lines[i];
    });
}

INSTANTIATE_TEST_SUITE_P(Asks, GtkShellShowTest,
                         ::testing::Values(ShowCase{"shown", false, false},
                                           ShowCase{"drawn_hidden_shown", true, false},
                                           ShowCase{"drawn_hidden_focused", true, true},
                                           ShowCase{"shown_behind_another", false, false, true},
                                           ShowCase{"drawn_hidden_focused_behind_another", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkShellTest, ClicksOutsideTheKeptAreaReachTheWindowBelow) {
    drive([&] {
        WindowSpec below_spec = probe("below", {200, 200});
        auto below = make(std::move(below_spec));
        WindowSpec above_spec = probe("above", {200, 200});
        above_spec.always_on_top = true;
        above_spec.focusable = false;
        above_spec.focused = false;
        above_spec.skip_taskbar = true;
        auto above = make(std::move(above_spec));
        ASSERT_TRUE(below && above);
        ASSERT_TRUE(recorder.wait_call("ready", "below") && recorder.wait_call("ready", "above"));
        for (auto* w : {below.get(), above.get()})
            ASSERT_TRUE(XSession::get().wait_geometry(xid(*w), {200, 200}, {400, 300}));

        auto click_reaches = [&](Point at, const std::string& label) {
            const auto before = recorder.calls().size();
            XSession::get().click(at);
            auto clicked = recorder.wait_call("clicked", "", {}, before);
            return clicked && clicked->label == label;
        };
        // Ignoring the pointer: every click falls through.
        auto& x = XSession::get();
        ASSERT_TRUE(above->set_ignore_cursor_events(true));
        ASSERT_TRUE(x.wait_input_shape(xid(*above), {}));
        EXPECT_TRUE(click_reaches({400, 350}, "below"));
        // Taking it again, cut to a 100 x 100 corner: only that corner is the upper window's.
        ASSERT_TRUE(above->set_ignore_cursor_events(false));
        ASSERT_TRUE(above->set_region(Rect{0, 0, 100, 100}));
        ASSERT_TRUE(x.wait_input_shape(xid(*above), {Rect{0, 0, 100, 100}}));
        EXPECT_TRUE(click_reaches({250, 250}, "above"));
        EXPECT_TRUE(click_reaches({450, 400}, "below"));
        // Windows semantics: both extended style bits make it click-through.
        ASSERT_TRUE(above->set_region(std::nullopt));
        ASSERT_TRUE(above->set_ex_style(kExStyleLayered | kExStyleTransparent));
        ASSERT_TRUE(x.wait_input_shape(xid(*above), {}));
        EXPECT_TRUE(click_reaches({250, 250}, "below"));
    });
}

// The window manager takes a window up again each time it is shown, and copies its input shape to
// the frame only when told of a change: a window made click-through before it first shows, and
// shown again after a hide, must still let every click through.
TEST_F(GtkShellTest, AWindowIgnoringThePointerBeforeItShowsLetsClicksThrough) {
    drive([&] {
        auto below = make(probe("below", {200, 200}));
        WindowSpec above_spec = probe("above", {200, 200});
        above_spec.visible = false;
        above_spec.always_on_top = true;
        above_spec.focusable = false;
        above_spec.focused = false;
        above_spec.skip_taskbar = true;
        auto above = make(std::move(above_spec));
        ASSERT_TRUE(below && above);
        ASSERT_TRUE(recorder.wait_load("below", PageLoad::Finished) && recorder.wait_load("above", PageLoad::Finished));
        auto& x = XSession::get();
        ASSERT_TRUE(x.wait_geometry(xid(*below), {200, 200}, {400, 300}));
        ASSERT_TRUE(above->set_ignore_cursor_events(true));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first shown" : "shown again");
            ASSERT_TRUE(above->show_without_activating());
            ASSERT_TRUE(x.wait_geometry(xid(*above), {200, 200}, {400, 300}));
            EXPECT_TRUE(x.wait_input_shape(xid(*above), {}));
            const auto before = recorder.calls().size();
            x.click({400, 350});
            auto clicked = recorder.wait_call("clicked", "", {}, before);
            EXPECT_TRUE(clicked && clicked->label == "below");
            ASSERT_TRUE(above->hide());
            ASSERT_TRUE(x.wait_unmapped(xid(*above)));
        }
    });
}

// The tests' see-through page in a window made as the pill and the overlay are: transparent, on top,
// never focused, shown without activating.
WindowSpec layer_spec(std::string label, LogicalSize size) {
    return surfaces::layer_window_spec(label, "layer.html", "layer " + label, size);
}

// The compositor as a case wants it, and on again afterwards whatever the case did.
// The desktop as a case wants it, with or without the compositor, and with the compositor again
// afterwards whatever the case did. Without a compositor the desktop is the root window's own
// background, painted here in a colour of its own; with one it is the compositor's grey. Either
// way black can only come from a window.
struct CompositorFor {
    explicit CompositorFor(bool on) : desktop(on ? 0x808080 : 0x40506a), ok(XSession::get().set_compositor(on)) {
        if (!ok) return;
        if (!on) {
            ::Display* d = XOpenDisplay(XSession::get().display().c_str());
            if (!d) return;
            XSetWindowBackground(d, DefaultRootWindow(d), desktop);
            XClearWindow(d, DefaultRootWindow(d));
            XSync(d, False);
            XCloseDisplay(d);
        }
        // What the last case left on the screen has gone.
        ok = XSession::get().wait_pixel({960, 630}, [this](std::uint32_t p) { return p == desktop; });
        if (!ok) {
            const auto seen = XSession::get().pixels({960, 630, 1, 1});
            ADD_FAILURE() << std::hex << "the desktop (" << desktop << ") never showed at 960,630: "
                          << (seen.empty() ? 0xffffffffu : seen[0]);
            XSession::get().screenshot(testsupport::build_dir() / "screenshots" / "gtkshell-desktop-never-shown.png");
        }
    }
    ~CompositorFor() { XSession::get().set_compositor(true); }
    const std::uint32_t desktop;
    bool ok;
};

struct LayerCase {
    const char* name;
    bool composited;
};

class GtkShellLayerTest : public GtkShellTest, public ::testing::WithParamInterface<LayerCase> {
protected:
    // Asks the page to draw its capsule at (x, y, w, h) and waits until it says it has drawn it.
    bool place_capsule(Window& window, int x, int y, int w, int h) {
        const auto before = recorder.calls().size();
        (void)window.eval("window.place(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) +
                          "," + std::to_string(h) + ")");
        return recorder.wait_call("placed", window.label(),
                                  [&](const Call& c) { return c.args.value("w", 0) == w && c.args.value("h", 0) == h; },
                                  before)
            .has_value();
    }
    std::uint32_t pixel(Point at) {
        auto p = XSession::get().pixels({at.x, at.y, 1, 1});
        return p.empty() ? 0xffffffffu : p.front();
    }
    void screenshot(const std::string& state) {
        EXPECT_TRUE(XSession::get().screenshot(testsupport::build_dir() / "screenshots" /
                                               ("gtkshell-layer-" + std::string(GetParam().name) + "-" + state + ".png")));
    }
};

// Each frame of a see-through window replaces the last (a capsule that shrinks leaves nothing where
// it was), and where the page draws nothing the desktop shows through: with a compositor by
// blending, without one by the window's shape cut to the drawing. Never black.
TEST_P(GtkShellLayerTest, EachFrameReplacesTheLastAndTheClearPartsShowTheDesktop) {
    drive([&] {
        CompositorFor compositor(GetParam().composited);
        ASSERT_TRUE(compositor.ok);
        const Point at{700, 900};
        const Point corner{at.x + 4, at.y + 4}, wide_only{at.x + 40, at.y + 96}, centre{at.x + 210, at.y + 96};
        const std::uint32_t desktop = compositor.desktop;
        ASSERT_EQ(pixel(corner), desktop);
        ASSERT_EQ(pixel(wide_only), desktop);

        auto layer = make(layer_spec("layer", {420, 196}));
        ASSERT_TRUE(layer);
        ASSERT_TRUE(recorder.wait_call("ready", "layer"));
        ASSERT_TRUE(layer->set_position(at));
        ASSERT_TRUE(layer->show_without_activating());
        ASSERT_TRUE(XSession::get().wait_managed(xid(*layer)));
        ASSERT_TRUE(XSession::get().wait_geometry(xid(*layer), at, {420, 196}));

        ASSERT_TRUE(place_capsule(*layer, 20, 60, 380, 72));
        EXPECT_TRUE(XSession::get().wait_pixel(wide_only, [](std::uint32_t p) { return p == kCapsuleColour; }));
        EXPECT_TRUE(XSession::get().wait_pixel(centre, [](std::uint32_t p) { return p == kCapsuleColour; }));
        EXPECT_EQ(pixel(corner), desktop) << std::hex << "around the capsule: " << pixel(corner);
        screenshot("wide");

        // Shrunk: where the wide capsule was, the desktop again.
        ASSERT_TRUE(place_capsule(*layer, 150, 78, 120, 36));
        EXPECT_TRUE(XSession::get().wait_pixel(wide_only, [&](std::uint32_t p) { return p == desktop; }))
            << std::hex << "where the wide capsule was: " << pixel(wide_only);
        EXPECT_EQ(pixel(centre), kCapsuleColour);
        EXPECT_EQ(pixel(corner), desktop) << std::hex << "around the capsule: " << pixel(corner);
        screenshot("narrow");

        // Grown again past where it was cut: drawn whole.
        ASSERT_TRUE(place_capsule(*layer, 10, 50, 400, 92));
        EXPECT_TRUE(XSession::get().wait_pixel({at.x + 14, at.y + 96}, [](std::uint32_t p) { return p == kCapsuleColour; }));
        ASSERT_TRUE(layer->hide());
        EXPECT_TRUE(XSession::get().wait_pixel(centre, [&](std::uint32_t p) { return p == desktop; }));
    });
}

// A window over a whole monitor, drawn on, hidden and shown again as the words' overlay is around
// each dictation: while it is up and after it is hidden, neither monitor ever shows black.
TEST_P(GtkShellLayerTest, AMonitorWideWindowNeverDrawsBlack) {
    drive([&] {
        CompositorFor compositor(GetParam().composited);
        ASSERT_TRUE(compositor.ok);
        const std::vector<Point> spots{{300, 300}, {960, 200}, {1700, 1000}, {1000, 1100}, {2200, 200}, {3000, 900}};
        const Point words{960, 630};
        const std::uint32_t desktop = compositor.desktop;

        // Made as the words' overlay is: no window manager takes it in.
        auto spec = layer_spec("monitor", {400, 300});
        spec.managed = false;
        auto layer = make(std::move(spec));
        ASSERT_TRUE(layer);
        ASSERT_TRUE(recorder.wait_call("ready", "monitor"));
        std::vector<std::string> black;
        std::size_t samples = 0;
        auto sample = [&](const std::string& when) {
            for (const auto& spot : spots) {
                ++samples;
                if (pixel(spot) == 0) {
                    if (black.empty()) screenshot("monitor-black");
                    black.push_back(when + " at " + std::to_string(spot.x) + "," + std::to_string(spot.y));
                }
            }
        };
        for (int round = 0; round < 3; ++round) {
            // Placed over the left monitor and shown, as for a hold.
            ASSERT_TRUE(layer->set_position({0, 0}));
            ASSERT_TRUE(layer->set_size({1920, 1200}));
            ASSERT_TRUE(layer->show_without_activating());
            ASSERT_TRUE(layer->set_ignore_cursor_events(true));
            sample("showing");
            if (!XSession::get().wait_geometry(xid(*layer), {0, 0}, {1920, 1200})) {
                auto g = XSession::get().geometry(xid(*layer));
                FAIL() << "round " << round << ": shown at " << (g ? g->x : -1) << "," << (g ? g->y : -1) << " "
                       << (g ? g->width : -1) << "x" << (g ? g->height : -1);
            }
            sample("shown");
            ASSERT_TRUE(place_capsule(*layer, 900, 600, 120, 60));
            ASSERT_TRUE(XSession::get().wait_pixel(words, [](std::uint32_t p) { return p == kCapsuleColour; }));
            sample("drawn");
            if (round == 0) screenshot("monitor-shown");
            // The words go, then the window.
            ASSERT_TRUE(place_capsule(*layer, 0, 0, 0, 0));
            ASSERT_TRUE(XSession::get().wait_pixel(words, [&](std::uint32_t p) { return p == desktop; }))
                << std::hex << pixel(words) << " in round " << round;
            sample("cleared");
            ASSERT_TRUE(layer->hide());
            // Until well after the hide has reached the screen: as many samples as the page's
            // drawings took, and more.
            for (int i = 0; i < 100; ++i) sample("hidden");
            if (round == 0) screenshot("monitor-hidden");
        }
        std::string all;
        for (const auto& b : black) all += b + "; ";
        EXPECT_TRUE(black.empty()) << black.size() << " of " << samples << " samples black: " << all;
    });
}

INSTANTIATE_TEST_SUITE_P(Desktops, GtkShellLayerTest,
                         ::testing::Values(LayerCase{"composited", true}, LayerCase{"bare", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkShellTest, MonitorsAndThePillsPlaceOnTwoScreens) {
    drive([&] {
        auto monitors = app->monitors();
        ASSERT_EQ(monitors.size(), 2u);
        EXPECT_EQ(monitors[0].name, "left");
        EXPECT_TRUE(monitors[0].primary);
        EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 1920, 1200}));
        EXPECT_EQ(monitors[0].work_area, (Rect{0, 0, 1920, 1168})) << "the tray host's strut is left out";
        EXPECT_EQ(monitors[1].name, "right");
        EXPECT_FALSE(monitors[1].primary);
        EXPECT_EQ(monitors[1].bounds, (Rect{1920, 0, 1280, 1024}));
        EXPECT_EQ(monitors[1].work_area, (Rect{1920, 0, 1280, 1024}));
        EXPECT_EQ(app->monitor_at({2500, 500})->name, "right");
        EXPECT_EQ(app->primary_monitor()->name, "left");
        EXPECT_FALSE(app->monitor_at({2500, 1100}));

        auto pill = app->run_on_main([&] { return the_pill->ensure_window(*app); });
        ASSERT_TRUE(pill);
        ASSERT_TRUE(recorder.wait_call("dictation_action", "dictation",
                                       [](const Call& c) { return c.args.value("action", "") == "ready"; }));
        surfaces::show_without_focus(*pill);
        for (const auto& [cursor, monitor] : {std::pair{Point{2500, 500}, monitors[1]}, std::pair{Point{300, 900}, monitors[0]}}) {
            testsupport::sim_platform().system.set_cursor(cursor);
            auto placed = app->run_on_main([&] { return the_pill->place(*app, *pill, std::nullopt); });
            ASSERT_TRUE(placed);
            const auto expected = surfaces::pill_geometry(monitor, false);
            EXPECT_EQ(*placed, expected) << monitor.name;
            EXPECT_TRUE(XSession::get().wait_geometry(
                xid(*pill), {static_cast<std::int32_t>(expected.x), static_cast<std::int32_t>(expected.y)},
                {static_cast<std::uint32_t>(expected.width), static_cast<std::uint32_t>(expected.height)}))
                << monitor.name;
        }
    });
}

TEST_F(GtkShellTest, AtTheTopThePillsCapsuleSitsJustBelowEachWorkAreasEdge) {
    drive([&] {
        auto monitors = app->monitors();
        ASSERT_EQ(monitors.size(), 2u);
        EXPECT_TRUE(monitors[0].work_area_enforced) << "openbox keeps windows inside the work area";
        lock_prefs().value = [] {
            Prefs p = default_prefs();
            p.pillTop = true;
            return p;
        }();
        struct PrefsBack {
            ~PrefsBack() { lock_prefs().value = default_prefs(); }
        } prefs_back;

        auto pill = app->run_on_main([&] { return the_pill->ensure_window(*app); });
        ASSERT_TRUE(pill);
        ASSERT_TRUE(recorder.wait_call("dictation_action", "dictation",
                                       [](const Call& c) { return c.args.value("action", "") == "ready"; }));
        surfaces::show_without_focus(*pill);
        (void)pill->eval(surfaces::pill_state_script(
            Json::parse(R"({"state":"press","locked":false,"sounds":false,"volume":0})")));
        ASSERT_TRUE(XSession::get().wait_managed(xid(*pill)));
        ASSERT_TRUE(recorder.wait_call("dictation_action", "dictation",
                                       [](const Call& c) { return c.args.value("action", "") == "painted"; }));
        // The capsule's face is white; the desktop behind it is not.
        const auto face = [](std::uint32_t rgb) {
            return ((rgb >> 16) & 0xff) >= 0xe0 && ((rgb >> 8) & 0xff) >= 0xe0 && (rgb & 0xff) >= 0xe0;
        };

        // With a compositor, and without one (the window then keeps to the capsule, as the show for
        // a hold cuts it).
        struct CompositorBack {
            ~CompositorBack() { EXPECT_TRUE(XSession::get().set_compositor(true)); }
        } compositor_back;
        for (const bool composited : {true, false}) {
            ASSERT_TRUE(XSession::get().set_compositor(composited));
            for (const auto& [cursor, monitor] : {std::pair{Point{2500, 500}, monitors[1]}, std::pair{Point{300, 900}, monitors[0]}}) {
                SCOPED_TRACE(monitor.name + (composited ? " composited" : " without a compositor"));
                testsupport::sim_platform().system.set_cursor(cursor);
                auto placed = app->run_on_main([&] { return the_pill->place(*app, *pill, std::nullopt); });
                ASSERT_TRUE(placed);
                EXPECT_EQ(*placed, surfaces::pill_geometry(monitor, true));
                app->run_on_main([&] { surfaces::set_pill_region(*pill, composited ? std::nullopt : std::optional(surfaces::rest_opened_shape)); });
                // The window starts at the work area's top edge and ends where the placement says:
                // the capsule's centre line 36 px above its bottom is 32 px below that edge.
                const Rect& work = monitor.work_area;
                const std::int32_t x = work.x + (work.width - 420) / 2;
                EXPECT_TRUE(XSession::get().wait_geometry(xid(*pill), {x, work.y}, {420, 32 + 36}));
                // Below the capsule's line of level dots, left of its middle.
                EXPECT_TRUE(XSession::get().wait_pixel({x + 150, work.y + 32 + 12}, face)) << "the capsule";
                EXPECT_TRUE(XSession::get().wait_pixel({x + 150, work.y + 160 + 12}, [&](std::uint32_t rgb) { return !face(rgb); }))
                    << "nothing where the window manager would have pushed the capsule";
                EXPECT_TRUE(XSession::get().screenshot(testsupport::build_dir() / "screenshots" /
                                                       ("desktop-pill-top-" + monitor.name + "-" +
                                                        (composited ? "composited" : "no-compositor") + ".png")));
            }
        }
    });
}

// A list of what arrived on the shell's threads, with a wait for the next arrival.
template <typename T>
class Arrivals {
public:
    void add(T item) {
        {
            std::lock_guard g(lock_);
            items_.push_back(std::move(item));
        }
        changed_.notify_all();
    }
    // All that arrived once there are at least `count`; what there is when they never came.
    std::vector<T> wait(std::size_t count) {
        std::unique_lock g(lock_);
        changed_.wait_for(g, 60s, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

TraySpec test_tray_spec() {
    TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Vorlo";
    spec.icon = RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0xC8)};
    return spec;
}

// Makes the tray icon and answers its centre once the tray host has embedded it.
std::optional<Point> tray_icon_at(AppHandle& app, TraySpec spec) {
    auto made = app.create_tray(std::move(spec));
    auto tray = made ? std::dynamic_pointer_cast<GtkTray>(*made) : nullptr;
    if (!tray) return std::nullopt;
    // Embedding is the tray host's doing and has no event of ours to wait on.
    std::optional<Rect> icon;
    if (!testsupport::eventually([&] { return (icon = tray->placed()) && icon->width > 1 && icon->height > 1; }, 30s))
        return std::nullopt;
    return Point{icon->x + icon->width / 2, icon->y + icon->height / 2};
}

TEST_F(GtkShellTest, TrayClicksReachTheHandler) {
    drive([&] {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<TrayClick> clicks;
        TraySpec spec = test_tray_spec();
        spec.on_click = [&](AppHandle&, const TrayClick& click) {
            std::lock_guard g(lock);
            clicks.push_back(click);
            changed.notify_all();
        };
        auto placed = tray_icon_at(*app, std::move(spec));
        ASSERT_TRUE(placed);
        const Point centre = *placed;
        int n = 0;
        for (auto [button, x_button] : {std::pair{MouseButton::Left, 1}, std::pair{MouseButton::Middle, 2},
                                        std::pair{MouseButton::Right, 3}}) {
            XSession::get().click(centre, x_button);
            n += 2;
            std::unique_lock g(lock);
            ASSERT_TRUE(changed.wait_for(g, 30s, [&] { return static_cast<int>(clicks.size()) >= n; }));
            EXPECT_EQ(clicks[n - 2].button, button);
            EXPECT_EQ(clicks[n - 2].state, ButtonState::Down);
            EXPECT_EQ(clicks[n - 1].button, button);
            EXPECT_EQ(clicks[n - 1].state, ButtonState::Up);
            EXPECT_TRUE(clicks[n - 1].icon.contains(centre));
        }
    });
}

TEST_F(GtkShellTest, TheTrayMenuReachesTheMenuHandler) {
    drive([&] {
        Arrivals<std::string> chosen;
        TraySpec spec = test_tray_spec();
        spec.menu = std::vector<TrayMenuItem>{{"settings", "Settings", true, false},
                                              {"", "", true, true},
                                              {"off", "Turn off", false, false},
                                              {"quit", "Quit", true, false}};
        spec.on_menu = [&](AppHandle&, const std::string& id) { chosen.add(id); };
        auto centre = tray_icon_at(*app, std::move(spec));
        ASSERT_TRUE(centre);
        // A right click opens the menu, which takes the keyboard; the keys pass the separator and
        // the disabled entry on their way to the last one.
        ASSERT_TRUE(XSession::get().wait_keyboard_grab([&] { XSession::get().click(*centre, 3); }));
        for (auto key : {XK_Down, XK_Down, XK_Return}) XSession::get().key(key);
        EXPECT_EQ(chosen.wait(1), std::vector<std::string>{"quit"});
    });
}

// The tray host's socket that holds the icon is a window of another program that GDK keeps a
// record of; the host takes it away once the icon has gone, whenever it gets round to it, and GTK
// may ask about it unguarded just then (a tooltip query asks where the window under the pointer
// is). That the window has gone is an answer the shell logs and goes on from, not its end.
TEST_F(GtkShellTest, AnotherProgramsWindowGoneUnderTheToolkitEndsNothing) {
    testsupport::LogCapture log;
    drive([&] {
        Display* other = XOpenDisplay(XSession::get().display().c_str());
        ASSERT_NE(other, nullptr);
        const ::Window socket = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 24, 24, 0, 0, 0);
        XSync(other, False);
        GdkWindow* record = app->run_on_main(
            [&] { return gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), socket); });
        ASSERT_NE(record, nullptr);
        XDestroyWindow(other, socket);
        XSync(other, False);
        XCloseDisplay(other);
        // GDK has not heard that it went: the question reaches the server, which answers with an error.
        const bool went_on = app->run_on_main([&] {
            int x = 0, y = 0;
            gdk_window_get_origin(record, &x, &y);
            return true;
        });
        EXPECT_TRUE(went_on);
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", socket);
        EXPECT_TRUE(log.mentions(std::string("another program's window ") + id + " was gone when GTK asked about it"));
    });
}

TEST_F(GtkShellTest, NotificationsGoToTheDesktopsService) {
    drive([&] {
        // No service on the bus: said so, and nothing waits for one.
        EXPECT_FALSE(app->notify("Words saved", "nobody shows this"));
        auto unanswered = app->show_toast(Toast{"", "Update ready", "nobody shows this", "Restart", [] {}});
        ASSERT_FALSE(unanswered);
        EXPECT_EQ(unanswered.error(), "no notification service answered");

        std::string why;
        auto service = gtktest::NotificationService::start(XSession::get().bus_address(), why);
        ASSERT_TRUE(service) << why;
        EXPECT_TRUE(app->notify("Words saved", "3 words are in the history"));
        auto plain = service->wait_shown(0);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->app_name, app->config().product_name);
        EXPECT_EQ(plain->summary, "Words saved");
        EXPECT_EQ(plain->body, "3 words are in the history");
        EXPECT_TRUE(plain->actions.empty());

        Arrivals<std::string> activated;
        ASSERT_TRUE(app->show_toast(Toast{"", "Update ready", "Restart to finish", "Restart",
                                          [&] { activated.add("update"); }}));
        auto toast = service->wait_shown(1);
        ASSERT_TRUE(toast);
        EXPECT_EQ(toast->actions, (std::vector<std::string>{"default", "Restart"}));
        // Another notification's click and close are not this one's.
        service->action_invoked(plain->id, "default");
        service->closed(plain->id, 2);
        service->action_invoked(toast->id, "default");
        EXPECT_EQ(activated.wait(1), std::vector<std::string>{"update"});
        // One click ends the watch: a second one on the same notification runs nothing. The
        // service's signals arrive in order, so once a later toast's click has arrived the
        // second click has been seen.
        service->action_invoked(toast->id, "default");
        ASSERT_TRUE(app->show_toast(Toast{"", "Signed in", "", "Open", [&] { activated.add("signed in"); }}));
        auto later = service->wait_shown(2);
        ASSERT_TRUE(later);
        service->action_invoked(later->id, "default");
        EXPECT_EQ(activated.wait(2), (std::vector<std::string>{"update", "signed in"}));
    });
}

std::string read_text(const std::filesystem::path& path) { return read_whole(path).value_or("the file is missing"); }

class GtkShellEntriesTest : public GtkShellTest {
protected:
    void configure(AppBuilder& builder) override { builder.autostart({"--autostart"}); }
};

TEST_F(GtkShellEntriesTest, StartAtLoginAndTheSchemeHandlerAreDesktopEntries) {
    testsupport::TempDir home;
    ScopedSimEnv set_home("HOME", home.path().string());
    ScopedSimEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedSimEnv no_data("XDG_DATA_HOME", std::nullopt);
    const auto config = home.path() / ".config";
    const auto data = home.path() / ".local" / "share";
    const std::string id = app->config().identifier, name = app->config().product_name;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();

    ASSERT_EQ(app->autostart_enabled(), Result<bool>(false));
    ASSERT_TRUE(app->autostart_enable());
    EXPECT_EQ(app->autostart_enabled(), Result<bool>(true));
    EXPECT_EQ(read_text(config / "autostart" / (id + ".desktop")),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + exe +
                  "\" \"--autostart\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(app->autostart_disable());
    EXPECT_EQ(app->autostart_enabled(), Result<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(config / "autostart" / (id + ".desktop")));

    // The person's other associations stay; an older handler of the scheme is replaced.
    std::filesystem::create_directories(config);
    std::ofstream(config / "mimeapps.list") << "[Added Associations]\ntext/plain=editor.desktop;\n\n"
                                               "[Default Applications]\nx-scheme-handler/vexo-dictation=old.desktop\n"
                                               "text/html=browser.desktop\n";
    ASSERT_TRUE(app->register_scheme("vexo-dictation"));
    const std::string handler = id + "-vexo-dictation.desktop";
    EXPECT_EQ(read_text(data / "applications" / handler),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=\"" + exe +
                  "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vexo-dictation;\n");
    EXPECT_EQ(read_text(config / "mimeapps.list"),
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/vexo-dictation=" + handler + "\ntext/html=browser.desktop\n");

    // What is not a scheme cannot add lines to the entries.
    auto bad = app->register_scheme("vexo\nExec=/bin/sh");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("not a URL scheme")) << bad.error();
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data / "applications")) ++entries;
    EXPECT_EQ(entries, 1u);
}

// The first copy, with the single-instance hand-over, in a runtime folder of the test's own.
class GtkShellSingleInstanceTest : public GtkShellTest {
protected:
    void configure(AppBuilder& builder) override {
        builder.single_instance([this](AppHandle& a, std::vector<std::string> args, std::string cwd) {
            a.deliver_link_args(args);
            launches.add({std::move(args), std::move(cwd)});
        });
    }

    testsupport::TempDir runtime;
    // The program started again reads the process's; this copy, the stand-in platform's.
    testsupport::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
    ScopedSimEnv sim_runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
    Arrivals<LaunchHandOver> launches;
};

// Starts the program itself with `args` and answers its exit status (-1 when it did not end normally).
int run_program(const std::vector<std::string>& args, const std::filesystem::path& home) {
    const std::string exe = (testsupport::build_dir() / "vexo-dictation").string();
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // A plain Linux session's folders, all in `home` (the runtime folder stays the test's).
    const char* homes[] = {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME=", "XDG_CACHE_HOME="};
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (std::none_of(std::begin(homes), std::end(homes), [&](const char* h) { return entry.starts_with(h); }))
            env.emplace_back(entry);
    }
    for (const char* name : homes) env.push_back(name + home.string());
    auto raw = [](std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& t : texts) out.push_back(t.data());
        out.push_back(nullptr);
        return out;
    };
    auto raw_argv = raw(argv);
    auto raw_env = raw(env);
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, raw_argv.data(), raw_env.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(GtkShellSingleInstanceTest, ASecondLaunchHandsItsLinkOver) {
    drive([&] {
        Arrivals<std::string> links;
        app->on_open_url([&](AppHandle&, const std::string& payload) { links.add(payload); });
        testsupport::TempDir home;
        const std::string exe = (testsupport::build_dir() / "vexo-dictation").string();
        const std::string link = "vexo-dictation://auth/callback?code=1&state=2";
        // The program, started again with a link and then without one, hands over and ends.
        EXPECT_EQ(run_program({link}, home.path()), 0);
        EXPECT_EQ(run_program({}, home.path()), 0);
        auto handed = launches.wait(2);
        ASSERT_EQ(handed.size(), 2u);
        EXPECT_EQ(handed[0].args, (std::vector<std::string>{exe, link}));
        EXPECT_EQ(handed[1].args, std::vector<std::string>{exe});
        EXPECT_EQ(handed[0].cwd, std::filesystem::current_path().string());
        // Only the link reaches the link listeners.
        EXPECT_EQ(links.wait(1), std::vector<std::string>{json_compact(Json::array({link}))});
    });
}

TEST_F(GtkShellTest, GlobalShortcutsReportPressAndRelease) {
    drive([&] {
        using Seen = std::pair<std::string, ShortcutState>;
        Arrivals<Seen> seen;
        auto record = [&](std::string name) {
            return [&seen, name](AppHandle&, const Shortcut&, ShortcutState state) { seen.add({name, state}); };
        };
        auto& x = XSession::get();
        const auto ctrl_alt_k = app->parse_shortcut("Ctrl+Alt+K");
        const auto shift_f7 = app->parse_shortcut("Shift+F7");
        ASSERT_TRUE(ctrl_alt_k && shift_f7);
        ASSERT_TRUE(app->register_shortcut(*ctrl_alt_k, record("k")));
        ASSERT_TRUE(app->register_shortcut(*shift_f7, record("f7")));
        EXPECT_EQ(app->register_shortcut(*ctrl_alt_k, record("again")).error(), "the shortcut is registered already");

        x.chord({XK_Control_L, XK_Alt_L, XK_k});
        // Caps Lock on changes nothing.
        x.key(XK_Caps_Lock);
        x.chord({XK_Shift_L, XK_F7});
        x.key(XK_Caps_Lock);
        // Let go of the modifier first: the release still counts.
        x.chord({XK_Shift_L});
        const std::vector<Seen> both{{"k", ShortcutState::Pressed},
                                     {"k", ShortcutState::Released},
                                     {"f7", ShortcutState::Pressed},
                                     {"f7", ShortcutState::Released}};
        EXPECT_EQ(seen.wait(4), both);

        // The key without its modifiers, or with one more, is not the shortcut; nor is it once
        // unregistered. The keys arrive in order, so once F7 has arrived the others were seen.
        ASSERT_TRUE(app->unregister_shortcut(*ctrl_alt_k));
        EXPECT_FALSE(app->unregister_shortcut(*ctrl_alt_k));
        x.chord({XK_Control_L, XK_Alt_L, XK_k});
        x.key(XK_F7);
        x.chord({XK_Control_L, XK_Shift_L, XK_F7});
        x.chord({XK_Shift_L, XK_F7});
        auto after = seen.wait(6);
        EXPECT_EQ(std::vector<Seen>(after.begin() + 4, after.end()),
                  (std::vector<Seen>{{"f7", ShortcutState::Pressed}, {"f7", ShortcutState::Released}}));

        // Another program's shortcut is not taken from it.
        x.grab_key(XK_j, ControlMask | Mod1Mask);
        auto taken = app->register_shortcut(*app->parse_shortcut("Ctrl+Alt+J"), record("j"));
        x.ungrab_key(XK_j, ControlMask | Mod1Mask);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error(), "the shortcut is taken by another program");
        EXPECT_TRUE(app->register_shortcut(*app->parse_shortcut("Ctrl+Alt+J"), record("j")));
        EXPECT_TRUE(app->unregister_all_shortcuts());
    });
}

}  // namespace
}  // namespace vexo::platform::gtk
