// Starts the real program under a real X server (Xvfb): the window, its dialog, a refused
// second start. Screenshots go to TESSAVEL_SHOTS_DIR when it is set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using namespace std::chrono_literals;

// Runs an X tool in a UTF-8 locale, so that it matches and prints Cyrillic titles.
std::string RunTool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8"});
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    std::string out;
    RunProcess(argv, o, &out);
    return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The visible window of process pid whose title (_NET_WM_NAME, UTF-8) is title, or "".
// xdotool's own --name search reads WM_NAME, which does not carry Cyrillic titles.
std::string FindWindow(pid_t pid, const std::string& title) {
    const std::string ids =
        RunTool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    size_t at = 0;
    while (at < ids.size()) {
        size_t nl = ids.find('\n', at);
        if (nl == std::string::npos)
            nl = ids.size();
        const std::string id = ids.substr(at, nl - at);
        at = nl + 1;
        if (id.empty())
            continue;
        const std::string name = RunTool({"xprop", "-id", id, "_NET_WM_NAME"});
        if (name.find("= \"" + title + "\"") != std::string::npos)
            return id;
    }
    return "";
}

struct Xvfb {
    Xvfb() {
        for (int n = 91 + getpid() % 50; n < 250 && display.empty(); ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            // Without its lock file a socket is what a killed server left: it would pass for
            // the new server's before that one listens.
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            std::error_code ec;
            fs::remove(socket, ec);
            auto p = std::make_unique<Process>();
            ProcessOptions o;
            o.niceness = 0;
            o.stdoutPath = "/dev/null";
            const std::string d = ":" + std::to_string(n);
            if (!p->Start({"Xvfb", d, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, o))
                continue;
            if (WaitFor([&] { return fs::exists(socket) || !p->Running(); }, 5s) && p->Running()) {
                display = d;
                server = std::move(p);
            }
        }
    }
    ~Xvfb() {
        if (server)
            server->Terminate();
    }
    std::string display;
    std::unique_ptr<Process> server;
};

struct SmokeCase {
    const char* lang;
    const char* tag;
    const char* previewTitle;
    const char* standardTitle;
};

void RunSmoke(const SmokeCase& c) {
    const char* bin = std::getenv("TESSAVEL_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const fs::path binDir(bin);
    ASSERT_TRUE(fs::exists(binDir / "Tessavel"));
    for (const char* t : {"x264", "wavi"})
        ASSERT_TRUE(fs::exists(binDir / "tools" / t)) << "the build has no tools/" << t;

    // The program in a folder of its own (its settings file lands there), with the build's tools.
    char tmpl[] = "/tmp/tvsmokeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root(tmpl);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            unsetenv("DISPLAY");
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            unsetenv("XDG_RUNTIME_DIR");
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{root};
    fs::create_directories(root / "app/tools");
    fs::copy_file(binDir / "Tessavel", root / "app/Tessavel");
    for (const char* t :
         {"x264", "wavi", "libavisynth.so", "MediaInfo", "batch", "neroAacEnc", "MP4Box"})
        fs::create_symlink(binDir / "tools" / t, root / "app/tools" / t);
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    const char* shotsEnv = std::getenv("TESSAVEL_SHOTS_DIR");
    const fs::path shots = shotsEnv ? fs::path(shotsEnv) : root / "shots";
    fs::create_directories(shots);
    auto shot = [&](const std::string& window, const std::string& name) {
        RunTool({"import", "-window", window,
                 (shots / (std::string(c.tag) + "_" + name + ".png")).string()});
    };

    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "no Xvfb display could be started";
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("LANG", c.lang, 1);
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"})
        unsetenv(v);

    ProcessOptions po;
    po.niceness = 0;
    Process first;
    ASSERT_TRUE(first.Start({(root / "app/Tessavel").string()}, po));
    std::string wid;
    ASSERT_TRUE(WaitFor([&] {
        return !(wid = FindWindow(first.Pid(), "Tessavel GUI 3.6")).empty();
    })) << "the main window did not appear";
    const std::string info = RunTool({"xwininfo", "-id", wid});
    EXPECT_NE(info.find("Width: 330"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 397"), std::string::npos) << info;
    const std::string iconName = RunTool({"xprop", "-id", wid, "_NET_WM_ICON_NAME"});
    EXPECT_NE(iconName.find("\"VOR 3.6\""), std::string::npos) << iconName;
    std::this_thread::sleep_for(300ms);  // let the first frame be drawn
    RunTool({"import", "-window", "root", (shots / (std::string(c.tag) + "_screen.png")).string()});
    shot(wid, "main");

    // The settings dialog of each mode, opened by its glyph button.
    struct Open {
        int x;
        const char* title;
        const char* name;
    } opens[] = {{62, c.previewTitle, "preview"}, {262, c.standardTitle, "standard"}};
    for (const Open& o : opens) {
        // A click may come before the window takes input: click again until the dialog is up.
        std::string did;
        for (int attempt = 0; attempt < 5 && did.empty(); ++attempt) {
            RunTool({"xdotool", "mousemove", "--window", wid, std::to_string(o.x), "222", "click",
                     "1"});
            WaitFor([&] { return !(did = FindWindow(first.Pid(), o.title)).empty(); }, 3s);
        }
        ASSERT_FALSE(did.empty()) << o.title;
        const std::string dinfo = RunTool({"xwininfo", "-id", did});
        EXPECT_NE(dinfo.find("Width: 273"), std::string::npos) << dinfo;
        EXPECT_NE(dinfo.find("Height: 331"), std::string::npos) << dinfo;
        std::this_thread::sleep_for(300ms);
        shot(did, o.name);
        bool closed = false;
        for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
            RunTool({"xdotool", "windowfocus", "--sync", did, "key", "Escape"});
            closed = WaitFor([&] { return FindWindow(first.Pid(), o.title).empty(); }, 2s);
        }
        EXPECT_TRUE(closed) << "Escape did not close " << o.title;
    }

    // A second start is refused with its box and ends once the box is closed.
    Process second;
    ASSERT_TRUE(second.Start({(root / "app/Tessavel").string()}, po));
    std::string box;
    ASSERT_TRUE(WaitFor([&] { return !(box = FindWindow(second.Pid(), "Error")).empty(); }));
    std::this_thread::sleep_for(300ms);
    shot(box, "second_start");
    EXPECT_TRUE(second.Running());
    for (int attempt = 0; attempt < 5 && second.Running(); ++attempt) {
        RunTool({"xdotool", "windowfocus", "--sync", box, "key", "Return"});
        second.Wait(2000);
    }
    ASSERT_FALSE(second.Running()) << "the second instance did not end";
    EXPECT_EQ(second.ExitCode(), 1);
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(FindWindow(first.Pid(), "Tessavel GUI 3.6"), wid);

    first.Terminate();
}

TEST(SmokeTest, EnglishWindowDialogAndRefusedSecondStart) {
    RunSmoke({"en_US.UTF-8", "en", "Preview mode settings", "Standard mode settings"});
}

TEST(SmokeTest, RussianWindowDialogAndRefusedSecondStart) {
    RunSmoke({"ru_RU.UTF-8", "ru", "Настройки превью", "Настройки стандартной"});
}

}  // namespace
}  // namespace tv
