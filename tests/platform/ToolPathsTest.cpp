/*
 * Checks how ToolPaths::For derives every tool, work, help and settings path from an executable
 * folder and an executable name. There are three layouts: beside a writable executable, moved to
 * XDG_CONFIG_HOME and XDG_CACHE_HOME when that folder is read-only, and taken from PREFIX/libexec
 * and PREFIX/share/doc when the executable sits in an installed tree. Each test makes its own
 * mkdtemp folder and removes it at the end. Where the result depends on the XDG variables, they
 * are set first so the expected paths can be spelled out in full.
 */
#include "platform/ToolPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/AsTestUser.h"

namespace tv {
namespace {

TEST(ToolPathsTest, ToolsAndWorkFilesSitBesideTheExecutable) {
    char dir[] = "/tmp/tvpathsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The folder is passed without a trailing slash, yet every expected path has one, so For must
    // add it.
    const std::string d = std::string(dir) + "/";
    ToolPaths t = ToolPaths::For(dir, "Tessavel");
    EXPECT_EQ(t.exeDir, d);
    EXPECT_EQ(t.x264, d + "tools/x264");
    EXPECT_EQ(t.mediaInfo, d + "tools/MediaInfo");
    EXPECT_EQ(t.neroAacEnc, d + "tools/neroAacEnc");
    EXPECT_EQ(t.mp4Box, d + "tools/MP4Box");
    EXPECT_EQ(t.wavi, d + "tools/wavi");
    EXPECT_EQ(t.videoStream, d + "tools/temp/video.264");
    EXPECT_EQ(t.probeStream, d + "tools/temp/raw.264");
    EXPECT_EQ(t.audioBatch, d + "tools/temp/Snd.cmd");
    EXPECT_EQ(t.probeBatch, d + "tools/temp/fps.cmd");
    EXPECT_EQ(t.script, d + "tools/temp/Vid.avs");
    EXPECT_EQ(t.probeResult, d + "tools/temp/fps.txt");
    EXPECT_EQ(t.audioStream, d + "tools/temp/Snd.m4a");
    EXPECT_EQ(t.settingsFile, d + "Tessavel.ini");
    // The mkdtemp folder starts empty, so this only passes if For itself leaves the work folder in
    // place.
    EXPECT_TRUE(std::filesystem::is_directory(t.workDir));
    std::filesystem::remove_all(dir);
}

TEST(ToolPathsTest, ReadOnlyExecutableFolderMovesSettingsAndWorkToXdgFolders) {
    // As root the check is rerun as an ordinary user and this run stops; as an ordinary user the
    // test carries on below.
    if (test::RerunAsTestUser())
        return;  // root writes everywhere: checked as an ordinary user
    char dir[] = "/tmp/tvpathsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char home[] = "/tmp/tvhomeXXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    ::chmod(dir, 0555);
    ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (std::string(home) + "/cache").c_str(), 1);
    // With the folder at 0555 nothing can be written beside the executable, so the settings and
    // work paths move under the XDG folders.
    ToolPaths t = ToolPaths::For(dir, "Tessavel");
    EXPECT_EQ(t.settingsFile, std::string(home) + "/config/Tessavel/Tessavel.ini");
    // The folder under XDG_CONFIG_HOME keeps one fixed name; only the .ini file follows the
    // executable, so Foo.bin gives Foo.ini in that same folder.
    EXPECT_EQ(ToolPaths::For(dir, "Foo.bin").settingsFile,
              std::string(home) + "/config/Tessavel/Foo.ini");
    EXPECT_EQ(t.workDir, std::string(home) + "/cache/Tessavel/temp/");
    // Tools are still read from beside the executable; only the files the program writes move.
    EXPECT_EQ(t.x264, std::string(dir) + "/tools/x264");
    ::chmod(dir, 0755);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(home);
}

// An installed program (PREFIX/bin/Tessavel) takes its tools from PREFIX/libexec/tessavel/tools
// and its help from PREFIX/share/doc/tessavel; its settings and work files go to the XDG folders
// even where the process could write beside the executable (root). A tools folder beside the
// executable always wins: that is a portable copy.
TEST(ToolPathsTest, InstalledLayoutTakesToolsAndHelpFromThePrefix) {
    namespace fs = std::filesystem;
    // installed is the expected answer. It is true only when the prefix holds
    // libexec/tessavel/tools and no tools folder sits beside bin.
    struct Case {
        const char* name;
        bool toolsBeside;
        bool installedTools;
        bool installed;
    } cases[] = {
        {"installed", false, true, true},
        {"portable beside an installed tree", true, true, false},
        {"portable", true, false, false},
        {"nothing at all", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh prefix, so folders made by one case cannot change the layout
        // chosen for the next.
        char root[] = "/tmp/tvprefixXXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        const std::string prefix = root;
        const std::string bin = prefix + "/bin/";
        fs::create_directories(bin);
        if (c.toolsBeside)
            fs::create_directories(bin + "tools");
        if (c.installedTools)
            fs::create_directories(prefix + "/libexec/tessavel/tools");
        ::setenv("XDG_CONFIG_HOME", (prefix + "/config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (prefix + "/cache").c_str(), 1);

        const ToolPaths t = ToolPaths::For(bin, "Tessavel");
        EXPECT_EQ(t.installed, c.installed);
        // LayoutFor must reach the same installed decision from the folder alone as For does.
        EXPECT_EQ(LayoutFor(bin).installed, c.installed);
        if (c.installed) {
            const std::string tools = prefix + "/libexec/tessavel/tools/";
            EXPECT_EQ(t.toolsDir, tools);
            EXPECT_EQ(t.x264, tools + "x264");
            EXPECT_EQ(t.mediaInfo, tools + "MediaInfo");
            EXPECT_EQ(t.batch, tools + "batch");
            EXPECT_EQ(t.helpFile, prefix + "/share/doc/tessavel/Help.chm");
            EXPECT_EQ(t.helpIndex, prefix + "/share/doc/tessavel/help/index.html");
            EXPECT_EQ(t.settingsFile, prefix + "/config/Tessavel/Tessavel.ini");
            EXPECT_EQ(t.workDir, prefix + "/cache/Tessavel/temp/");
            // Nothing was made beside the executable.
            EXPECT_FALSE(fs::exists(bin + "tools"));
        } else {
            // This also covers "nothing at all": with neither tools folder present, the portable
            // layout is still chosen and its paths point beside bin.
            EXPECT_EQ(t.toolsDir, bin + "tools/");
            EXPECT_EQ(t.x264, bin + "tools/x264");
            EXPECT_EQ(t.helpFile, bin + "Help.chm");
            EXPECT_EQ(t.helpIndex, bin + "help/index.html");
            EXPECT_EQ(t.settingsFile, bin + "Tessavel.ini");
            EXPECT_EQ(t.workDir, bin + "tools/temp/");
        }
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        fs::remove_all(prefix);
    }
}

// The settings file is named after the executable, its extension replaced by ".ini".
TEST(ToolPathsTest, TheSettingsFileIsNamedAfterTheExecutable) {
    // Only the part after the last dot is replaced ("my.app.x" gives "my.app.ini"); a name without
    // a dot just gains ".ini"; spaces and non-ASCII letters pass through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"Tessavel", "Tessavel.ini"}, {"Foo", "Foo.ini"},       {"Foo.bin", "Foo.ini"},
        {"my.app.x", "my.app.ini"},   {"Тест 1", "Тест 1.ini"},
    };
    char dir[] = "/tmp/tvpathsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (auto [exe, ini] : cases) {
        EXPECT_EQ(SettingsFileName(exe), ini) << exe;
        // In a writable folder, For puts the settings file beside the executable under the same
        // name SettingsFileName gives.
        EXPECT_EQ(ToolPaths::For(dir, exe).settingsFile, std::string(dir) + "/" + ini) << exe;
    }
    // The running program: this test program.
    EXPECT_EQ(ExeName(), "platform_tests");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tv
