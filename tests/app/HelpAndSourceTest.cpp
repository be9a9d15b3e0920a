// Help on a stock desktop (the CHM in its viewer when one is registered, else the HTML copy for
// the browser) and a file named on the command line ("Open with Tessavel").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QFileInfo>
#include <QKeyEvent>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Process.h"
#include "platform/desktop/HelpViewer.h"
#include "tests/ui/MainWindowSupport.h"

namespace tv {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The XDG folders of a desktop made up by the test: nothing of the machine's is seen.
struct FakeDesktop {
    FakeDesktop() {
        for (const char* d : {"data/applications", "dirs/applications", "config", "configdirs"})
            fs::create_directories(root / d);
        Set("XDG_DATA_HOME", root / "data");
        Set("XDG_DATA_DIRS", root / "dirs");
        Set("XDG_CONFIG_HOME", root / "config");
        Set("XDG_CONFIG_DIRS", root / "configdirs");
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    ~FakeDesktop() {
        for (const char* v :
             {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
            unsetenv(v);
    }
    static void Set(const char* var, const std::string& value) { setenv(var, value.c_str(), 1); }
    // An application in the system's folder that opens mimeTypes.
    void AddApp(const std::string& id, const std::string& mimeTypes) const {
        WriteFile(root / ("dirs/applications/" + id),
                  "[Desktop Entry]\nType=Application\nName=" + id +
                      "\nExec=true %f\nMimeType=" + mimeTypes + "\n");
    }
    void SetDefault(const std::string& mimeType, const std::string& id) const {
        WriteFile(root / "config/mimeapps.list",
                  "[Default Applications]\n" + mimeType + "=" + id + ";\n");
    }
    TempDir root;
};

// What xdg-mime answers on the same folders.
std::string XdgMimeDefault(const std::string& type) {
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    std::string out;
    RunProcess({"xdg-mime", "query", "default", type}, o, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(HelpTest, TheChmViewerIsTheDesktopsDefaultForCompiledHelp) {
    struct Case {
        const char* name;
        std::function<void(const FakeDesktop&)> setUp;
        const char* expected;
    } cases[] = {
        {"nothing registered", [](const FakeDesktop&) {}, ""},
        {"an application that opens something else",
         [](const FakeDesktop& d) { d.AddApp("viewer.desktop", "text/html;"); }, ""},
        {"an application that opens CHM",
         [](const FakeDesktop& d) {
             d.AddApp("viewer.desktop", "text/html;");
             d.AddApp("xchm.desktop", "application/vnd.ms-htmlhelp;");
         },
         "xchm.desktop"},
        {"the user's default wins",
         [](const FakeDesktop& d) {
             d.AddApp("achm.desktop", "application/vnd.ms-htmlhelp;");
             d.AddApp("okular.desktop", "application/vnd.ms-htmlhelp;");
             d.SetDefault("application/vnd.ms-htmlhelp", "okular.desktop");
         },
         "okular.desktop"},
        {"a default that is not installed counts for nothing",
         [](const FakeDesktop& d) { d.SetDefault("application/vnd.ms-htmlhelp", "gone.desktop"); },
         ""},
    };
    const bool haveXdgMime = fs::exists("/usr/bin/xdg-mime");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        c.setUp(desktop);
        EXPECT_EQ(DefaultApplicationFor("application/vnd.ms-htmlhelp").toStdString(), c.expected);
        EXPECT_EQ(ChmViewerRegistered(), *c.expected != '\0');
        if (haveXdgMime) {
            EXPECT_EQ(XdgMimeDefault("application/vnd.ms-htmlhelp"), c.expected);
        }
    }
}

TEST(HelpTest, F1OpensTheChmInItsViewerElseTheHtmlHelp) {
    SetLanguage(false);
    for (bool viewer : {false, true}) {
        SCOPED_TRACE(viewer ? "CHM viewer registered" : "no CHM viewer");
        FakeDesktop desktop;
        if (viewer)
            desktop.AddApp("xchm.desktop", "application/vnd.ms-htmlhelp;");
        ExeFolder folder(true, true);
        fs::create_directories(folder.dir / "help");
        WriteFile(folder.dir / "help/index.html", "<html></html>");
        Window w(folder);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(w.ui->Edit1, &press);
        w.ui->ShowHelp->click();
        const QString expected = folder.Path() + (viewer ? "Help.chm" : "help/index.html");
        EXPECT_EQ(w.opened, (QStringList{expected, expected}));
        // What the desktop is handed: a file URL of that document.
        EXPECT_EQ(QUrl::fromLocalFile(w.opened.value(0)).toString(), "file://" + expected);
    }
}

TEST(HelpTest, TheHelpDocumentRule) {
    TempDir dir;
    const QString chm = QString::fromStdString(dir / "Help.chm");
    const QString html = QString::fromStdString(dir / "help/index.html");
    EXPECT_EQ(HelpDocument(chm, html, false), chm);  // no HTML copy: the CHM all the same
    fs::create_directories(dir / "help");
    WriteFile(dir / "help/index.html", "<html></html>");
    EXPECT_EQ(HelpDocument(chm, html, false), html);
    EXPECT_EQ(HelpDocument(chm, html, true), chm);
}

// `Tessavel FILE` takes FILE as if it had been dropped; `debug` keeps its meaning.
TEST(SourceArgumentTest, AFileOnTheCommandLineIsTakenAsIfDropped) {
    SetLanguage(false);
    TempDir clips;
    const std::string avi = clips / "my clip.avi";
    const std::string avs = clips / "script.avs";
    const std::string mkv = clips / "film.mkv";
    const std::string upper = clips / "LOUD.AVI";
    for (const std::string& f : {avi, avs, mkv, upper})
        Touch(f);
    const QString Avi = QString::fromStdString(avi);
    struct Case {
        QStringList args;
        QString source;
        bool debug;
    } cases[] = {
        {{}, "", false},
        {{Avi}, Avi, false},
        {{QUrl::fromLocalFile(Avi).toString()}, Avi, false},  // a file: URL
        {{"debug", QString::fromStdString(avs)}, QString::fromStdString(avs), true},
        {{"DEBUG"}, "", true},
        {{QString::fromStdString(mkv)}, "", false},    // not a source: cleared as a drop is
        {{QString::fromStdString(upper)}, "", false},  // the extension rule is exact
        {{QString::fromStdString(clips / "gone.avi")}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        ExeFolder folder;
        Window w(folder, c.args);
        EXPECT_EQ(w->Source(), c.source);
        EXPECT_EQ(w.ui->EditVideo->text(), QFileInfo(c.source).fileName());
        EXPECT_EQ(w->DebugMode, c.debug);
    }
    // A relative path is taken from the current folder.
    const fs::path here = fs::current_path();
    fs::current_path(clips.Path());
    ExeFolder folder;
    Window w(folder, {"my clip.avi"});
    fs::current_path(here);
    EXPECT_EQ(w->Source(), Avi);
}

}  // namespace
}  // namespace tv
