/*
 * Tests three desktop services against the process environment. RussianInterface decides the
 * interface language from a QProcessEnvironment that is built fresh for each case.
 * SingleInstanceLock places its lock file under XDG_RUNTIME_DIR, so each lock test sets that
 * variable before building any lock. PowerOff runs TESSAVEL_POWEROFF_COMMAND when it is set. Every
 * test that sets a variable unsets it and removes its temporary folder at the end, so later tests
 * see the usual environment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/desktop/Language.h"
#include "platform/desktop/Power.h"
#include "platform/desktop/SingleInstance.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

// Each case names the variables it sets and the expected answer. Together the cases show the rule:
// LC_ALL beats LANG, and a non-Russian LC_MESSAGES or LC_CTYPE makes the answer false. The first
// LANGUAGE entry decides the messages, and the language code must be exactly "ru".
TEST(LanguageTest, RussianOnlyWhenMessagesAndLocaleAreBothRussian) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool russian;
    } cases[] = {
        {{{"LANG", "ru_RU.UTF-8"}}, true},
        {{{"LANG", "ru_RU"}}, true},
        {{{"LANG", "en_US.UTF-8"}}, false},
        {{}, false},
        {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, false},  // messages English
        {{{"LANG", "ru_RU.UTF-8"}, {"LC_CTYPE", "de_DE.UTF-8"}}, false},     // locale German
        {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "ru_RU.UTF-8"}}, true},
        {{{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "en:ru"}}, false},
        {{{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru:en"}}, true},
        {{{"LANG", "en_GB.UTF-8"}, {"LANGUAGE", "ru"}}, false},  // locale is not Russian
        {{{"LANG", "rue_UA.UTF-8"}}, false},                     // Rusyn is not Russian
        {{{"LANG", "ru_UA.UTF-8"}}, true},
    };
    // A new QProcessEnvironment for each case means no variable carries over from one case to the
    // next. The label joins the pairs so that a failure names its case.
    for (const Case& c : cases) {
        QProcessEnvironment env;
        std::string label;
        for (auto [k, v] : c.env) {
            env.insert(k, v);
            label += std::string(k) + "=" + v + " ";
        }
        // For example, LANG=ru_RU.UTF-8 with LANGUAGE=en:ru must give false: the locale is
        // Russian, but English is the first message language.
        EXPECT_EQ(RussianInterface(env), c.russian) << label;
    }
}

TEST(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
    char dir[] = "/tmp/tvlockXXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so afterwards dir holds the created folder. A null
    // result means no folder was made.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // This is set before any lock is constructed, because the lock's path comes from it, as the
    // Path check below confirms.
    setenv("XDG_RUNTIME_DIR", dir, 1);
    {
        SingleInstanceLock first(QStringLiteral("Tessavel3"));
        ASSERT_TRUE(first.TryLock());
        EXPECT_EQ(first.Path(), QString(dir) + "/Tessavel3.lock");
        // Same name while the first holder lives: refused. The lock below, under a different name,
        // is independent.
        SingleInstanceLock second(QStringLiteral("Tessavel3"));
        EXPECT_FALSE(second.TryLock());
        SingleInstanceLock other(QStringLiteral("Other"));
        EXPECT_TRUE(other.TryLock());
    }
    // The closing brace destroyed first, second and other. A new holder of the same name succeeds
    // whether or not their file is still on disk.
    SingleInstanceLock again(QStringLiteral("Tessavel3"));
    EXPECT_TRUE(again.TryLock());  // a lock file left behind blocks nothing
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
}

// A lock that cannot be made is no running copy: the caller learns why and may start.
TEST(SingleInstanceTest, ALockThatCannotBeMadeIsNotARunningCopy) {
    char dir[] = "/tmp/tvlockXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    // The lock file's place is taken by a folder: it cannot be opened, not even by root.
    fs::create_directory(std::string(dir) + "/Tessavel3.lock");
    // The place of Tessavel3.lock is a directory here, so the lock file cannot be opened at all.
    SingleInstanceLock lock(QStringLiteral("Tessavel3"));
    QString why;
    // Acquire tells Acquired, HeldByOther and Unavailable apart, and it fills why with the reason
    // when it fails.
    EXPECT_EQ(lock.Acquire(&why), SingleInstanceLock::Result::Unavailable);
    EXPECT_TRUE(why.startsWith(QStringLiteral("cannot create the lock file ") + dir))
        << why.toStdString();
    // TryLock gives only a yes or no, so Unavailable and held-by-another both read as false here.
    EXPECT_FALSE(lock.TryLock());
    // Held by another holder is told apart.
    SingleInstanceLock first(QStringLiteral("Other"));
    ASSERT_EQ(first.Acquire(), SingleInstanceLock::Result::Acquired);
    SingleInstanceLock second(QStringLiteral("Other"));
    EXPECT_EQ(second.Acquire(&why), SingleInstanceLock::Result::HeldByOther);
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
}

TEST(PowerOffTest, OverrideCommandRunsInsteadOfLogind) {
    char dir[] = "/tmp/tvpowerXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/powered-off";
    setenv("TESSAVEL_POWEROFF_COMMAND", ("/usr/bin/touch " + marker).c_str(), 1);
    // The override is split on spaces into program and arguments. The marker path has no spaces,
    // because the mkdtemp template has none.
    EXPECT_EQ(PowerOffOverride(), (QStringList{"/usr/bin/touch", QString::fromStdString(marker)}));
    // The result is polled for up to 200 × 10 ms = 2 s.
    PowerOff();
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));

    // The words go to the program as they are: no shell sees them.
    const std::string injected = std::string(dir) + "/injected";
    // With no shell involved, ";touch" and the path reach /usr/bin/true as plain arguments.
    setenv("TESSAVEL_POWEROFF_COMMAND", ("/usr/bin/true ;touch " + injected).c_str(), 1);
    PowerOff();
    // The absence of a file cannot be polled for, so the test waits a fixed 200 ms before
    // checking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(injected));
    unsetenv("TESSAVEL_POWEROFF_COMMAND");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tv
