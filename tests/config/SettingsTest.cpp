/*
 * Tests for reading and writing an INI settings file: integer and string parsing, in-place edits
 * that preserve the rest of the file, and failed writes that leave the old file untouched. Each
 * test works in its own temporary folder. Put lays down raw file bytes, and a SettingsFile on
 * path_ then reads or writes through ReadInteger/WriteString or the LoadSettings, SaveJobInputs
 * and SaveModeSettings layer. Contents reads the bytes back so they can be compared exactly.
 */
#include "config/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/AsTestUser.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/tviniXXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        // The trailing slash lets every test build paths as dir_ plus a plain name.
        dir_ = std::string(t) + "/";
        path_ = dir_ + "Tessavel.ini";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing when removal fails.
        fs::remove_all(dir_, ec);
    }
    // Binary mode keeps "\r\n" and embedded NUL bytes as given. The temporary stream closes at the
    // end of the statement, so the file is complete before any SettingsFile opens it.
    void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Contents() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_, path_;
};

struct IntCase {
    const char* text;
    int value;
};

TEST_F(SettingsTest, IntegerForms) {
    // Hex comes as 0x, $ or a bare x, and is taken as a 32-bit pattern, so "$FFFFFFFF" gives -1.
    // "$100000000" needs 33 bits and falls back to the default, as does any value that is out of
    // int range or not wholly consumed.
    const IntCase cases[] = {
        {"40", 40},
        {"0x28", 40},
        {"$28", 40},
        {"x28", 40},
        {"X28", 40},
        {"0X28", 40},
        {"  40", 40},
        {"+7", 7},
        {"-1", -1},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        // Anything else gives the default (99).
        {"2147483648", 99},
        {"-2147483649", 99},
        {"$100000000", 99},
        {"", 99},
        {"yes", 99},
        {"4O", 99},
        {"$", 99},
        {"0x", 99},
        {"1.5", 99},
        {"-", 99},
    };
    for (const IntCase& c : cases) {
        // Each case rewrites the whole file, so no earlier case can leak into the next.
        Put(std::string("[Settings]\nPL=") + c.text + "\n");
        SettingsFile f(path_);
        EXPECT_EQ(f.ReadInteger("Settings", "PL", 99), c.value) << "'" << c.text << "'";
    }
}

TEST_F(SettingsTest, HandEditedValuesLandInTheByteFields) {
    Put("[Settings]\nPL=0x28\nPB=$2\nPR=300\nSL=-1\nSB=x10\nSR=abc\n"
        "[Flags]\nPRM=2\nSRM=0\nDLX=yes\nPrev=1\nStd=-5\nDX=no\n");
    WorkModes wm;
    SetDefaults(wm);
    SettingsFile f(path_);
    const StoredInputs in = LoadSettings(f, wm);
    EXPECT_EQ(wm[kPreview].SizeRate, 40);
    EXPECT_EQ(wm[kPreview].Balance, 2);
    // 300 is 0x12C, and its low byte 0x2C is 44.
    EXPECT_EQ(wm[kPreview].ResIndex, 44);    // 300, low 8 bits
    EXPECT_EQ(wm[kPreview].ResizeOn, 1);     // 2 reads as true
    // -1 stored into a byte field becomes 255.
    EXPECT_EQ(wm[kStandard].SizeRate, 255);  // -1
    EXPECT_EQ(wm[kStandard].Balance, 16);
    // "abc" is no integer, so the value set by SetDefaults stays.
    EXPECT_EQ(wm[kStandard].ResIndex, 1);  // default
    EXPECT_EQ(wm[kStandard].ResizeOn, 0);
    EXPECT_EQ(wm[kStandard].CrfOn, 0);  // "yes" is no integer: default
    EXPECT_TRUE(in.Ticks.Prev);
    // Std=-5 is nonzero and so reads as true. DX=no is no integer and gives the default false.
    EXPECT_TRUE(in.Ticks.Std);
    EXPECT_FALSE(in.Ticks.DX);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndTheFirstWriteCreatesIt) {
    WorkModes wm;
    SetDefaults(wm);
    // With no file, LoadSettings still rewrites the modes' fields, as the expected 40 below shows.
    wm[kPreview].SizeRate = 7;  // LoadSettings puts the defaults back
    SettingsFile f(path_);
    const StoredInputs in = LoadSettings(f, wm);
    EXPECT_EQ(in.Author, "");
    EXPECT_EQ(in.Clip, "");
    EXPECT_EQ(in.Path, "");
    EXPECT_FALSE(in.Ticks.Prev || in.Ticks.Std || in.Ticks.DX);
    EXPECT_EQ(wm[kPreview].SizeRate, 40);
    EXPECT_EQ(wm[kPreview].Balance, 3);
    EXPECT_EQ(wm[kPreview].ResIndex, 1);
    EXPECT_EQ(wm[kPreview].ResizeOn, 1);
    EXPECT_EQ(wm[kStandard].SizeRate, 15);
    EXPECT_EQ(wm[kStandard].Balance, 3);
    EXPECT_EQ(wm[kStandard].ResIndex, 1);
    EXPECT_EQ(wm[kStandard].ResizeOn, 1);
    EXPECT_EQ(wm[kStandard].CrfOn, 0);
    // Reading alone never creates the file.
    EXPECT_FALSE(fs::exists(path_));

    // Start with no source still writes Meta and Flags, in this order.
    SaveJobInputs(f, StoredInputs{"", "", "", ModeTicks{}});
    // A section added after another is preceded by two blank lines, and Meta is written before
    // Flags.
    EXPECT_EQ(Contents(), "[Meta]\nAuthor=\nClip=\nPath=\n\n\n[Flags]\nPrev=0\nStd=0\nDX=0\n");
}

TEST_F(SettingsTest, ParentFolderIsCreated) {
    const std::string nested = dir_ + "config/Tessavel/Tessavel.ini";
    SettingsFile f(nested);
    // The write makes the missing folders config/Tessavel first.
    f.WriteInteger("Settings", "PL", 25);
    // A fresh SettingsFile shows the value reached the disk.
    EXPECT_EQ(SettingsFile(nested).ReadInteger("Settings", "PL", 0), 25);
}

TEST_F(SettingsTest, AuthorAndClipShowTheirFirst50Characters) {
    const std::string sixty(60, 'a');
    std::string cyrillic;
    // "Ж" is two bytes in UTF-8, so the cut at 50 characters keeps 100 bytes, not 50.
    for (int i = 0; i < 60; ++i)
        cyrillic += "Ж";
    Put("[Meta]\nAuthor=" + sixty + "\nClip=" + cyrillic + "\nPath=/v/clip.avi\n");
    WorkModes wm;
    SetDefaults(wm);
    const StoredInputs in = LoadSettings(SettingsFile(path_), wm);
    EXPECT_EQ(in.Author, std::string(50, 'a'));
    EXPECT_EQ(in.Clip, cyrillic.substr(0, 100));  // 50 two-byte characters
    EXPECT_EQ(in.Path, "/v/clip.avi");
}

TEST_F(SettingsTest, LongValuesAreCutTo2047Characters) {
    Put("[Meta]\nPath=" + std::string(5000, 'p') + "\n");
    // 5000 characters are read back as exactly 2047.
    EXPECT_EQ(SettingsFile(path_).ReadString("Meta", "Path", ""), std::string(2047, 'p'));
}

TEST_F(SettingsTest, WritesKeepOrderCommentsAndOtherKeys) {
    Put("; Tessavel settings\n[Meta]\n; who made it\nAuthor=Old\nClip=c\n\n"
        "[Settings]\nPL=20\nCustom=keep me\n; last words\n");
    SettingsFile f(path_);
    f.WriteString("Meta", "Author", "New one");
    f.WriteInteger("Settings", "PL", 30);
    // Flags does not exist yet, so it is appended after Settings, as checked further down.
    f.WriteBool("Flags", "DLX", true);
    const std::string text = Contents();
    EXPECT_NE(text.find("; Tessavel settings"), std::string::npos) << text;
    EXPECT_NE(text.find("; who made it\nAuthor=New one\nClip=c\n"), std::string::npos) << text;
    EXPECT_NE(text.find("PL=30\nCustom=keep me\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; last words"), std::string::npos) << text;
    EXPECT_LT(text.find("[Meta]"), text.find("[Settings]"));
    EXPECT_LT(text.find("[Settings]"), text.find("[Flags]"));
    EXPECT_EQ(f.ReadString("Settings", "Custom", ""), "keep me");
    EXPECT_TRUE(f.ReadBool("Flags", "DLX", false));
    // Writing again changes nothing else.
    f.WriteInteger("Settings", "PL", 30);
    EXPECT_EQ(Contents(), text);
}

// A file edited by hand: what the reader ignores stays, quotes come off, a Start changes only
// its own keys' lines, and the next Start leaves the file as it is.
TEST_F(SettingsTest, AStartEditsAHandMadeFileKeyByKey) {
    using namespace std::string_literals;
    // The input mixes CRLF endings, a junk line, a line with an empty key, quoted values, an
    // unclosed "[Odd" header and a NUL byte. The s suffix keeps the NUL in the string.
    Put("; made by hand\r\njunk line\r\n=x\r\n[Meta]\r\nAuthor=\"Ann\"\r\n[Odd\r\n"
        "[Settings]\r\nPL=\"30\"\r\nNote=a\0b\r\n"s);
    // Mode 0644 is set explicitly so the check after the save can confirm the rewrite keeps the
    // file's permissions.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    WorkModes wm;
    SetDefaults(wm);
    SettingsFile f(path_);
    StoredInputs in = LoadSettings(f, wm);
    EXPECT_EQ(in.Author, "Ann");
    // PL="30" loses its quotes when read.
    EXPECT_EQ(wm[kPreview].SizeRate, 30);
    in.Clip = "Holiday";
    in.Ticks.DX = true;
    SaveJobInputs(f, in);
    // Author is rewritten unquoted, Clip and Path are inserted after it inside Meta, and the
    // Settings lines stay byte for byte. The new Flags section takes the file's CRLF endings.
    const std::string expected =
        "; made by hand\r\njunk line\r\n=x\r\n[Meta]\r\nAuthor=Ann\r\nClip=Holiday\r\nPath=\r\n"
        "[Odd\r\n[Settings]\r\nPL=\"30\"\r\nNote=a\0b\r\n\r\n\r\n[Flags]\r\nPrev=0\r\nStd=0\r\n"
        "DX=1\r\n"s;
    EXPECT_EQ(Contents(), expected);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Loading and saving again without changes must rewrite nothing.
    SaveJobInputs(f, LoadSettings(f, wm));
    EXPECT_EQ(Contents(), expected);
}

TEST_F(SettingsTest, ALineBreakInAValueCannotAddAKey) {
    SettingsFile f(path_);
    f.WriteInteger("Settings", "PL", 40);
    // Only "/v/odd" survives the read, and PL and DX keep their values, so text after a line break
    // never becomes a key or a section.
    f.WriteString("Meta", "Path", "/v/odd\nPL=0\n[Flags]\nDX=1.avi");
    EXPECT_EQ(f.ReadInteger("Settings", "PL", 0), 40);
    EXPECT_FALSE(f.ReadBool("Flags", "DX", false));
    EXPECT_EQ(f.ReadString("Meta", "Path", ""), "/v/odd");
}

TEST_F(SettingsTest, SaveModeSettingsWritesTheModesKeys) {
    WorkModes wm;
    SetDefaults(wm);
    wm[kPreview].SizeRate = 10;
    wm[kPreview].Balance = 1;
    wm[kPreview].ResIndex = 255;  // a list left without selection
    wm[kPreview].ResizeOn = 0;
    wm[kStandard].SizeRate = 50;
    wm[kStandard].Balance = 5;
    wm[kStandard].ResIndex = 3;
    wm[kStandard].ResizeOn = 1;
    wm[kStandard].CrfOn = 1;
    SettingsFile f(path_);
    SaveModeSettings(f, kPreview, wm[kPreview]);
    // A Preview save writes PL, PB, PR and PRM only, with no CrfOn key.
    EXPECT_EQ(Contents(), "[Settings]\nPL=10\nPB=1\nPR=255\n\n\n[Flags]\nPRM=0\n");
    SaveModeSettings(f, kStandard, wm[kStandard]);

    WorkModes back;
    SetDefaults(back);
    LoadSettings(f, back);
    // After both saves, every field of both modes reads back as written.
    for (int m : {kPreview, kStandard}) {
        EXPECT_EQ(back[m].SizeRate, wm[m].SizeRate);
        EXPECT_EQ(back[m].Balance, wm[m].Balance);
        EXPECT_EQ(back[m].ResIndex, wm[m].ResIndex);
        EXPECT_EQ(back[m].ResizeOn, wm[m].ResizeOn);
        EXPECT_EQ(back[m].CrfOn, wm[m].CrfOn);
    }
}

TEST_F(SettingsTest, JobInputsRoundTrip) {
    SettingsFile f(path_);
    // The inner quotes, the colon, the percent sign and the ";" survive the round trip. Only the
    // outer spaces are lost.
    SaveJobInputs(f, StoredInputs{"  Bob: \"the\" 100%", "Clip ; title", "/v/my clip.avi",
                                  ModeTicks{true, false, true}});
    WorkModes wm;
    SetDefaults(wm);
    const StoredInputs in = LoadSettings(f, wm);
    EXPECT_EQ(in.Author, "Bob: \"the\" 100%");  // an INI value loses its outer spaces
    EXPECT_EQ(in.Clip, "Clip ; title");
    EXPECT_EQ(in.Path, "/v/my clip.avi");
    EXPECT_TRUE(in.Ticks.Prev);
    EXPECT_FALSE(in.Ticks.Std);
    EXPECT_TRUE(in.Ticks.DX);
}

// Root writes through file modes, so unwritable places are made of the wrong kind of entry.
TEST_F(SettingsTest, FailedWriteNamesThePathAndKeepsTheOldFile) {
    // The settings path's parent is a regular file.
    {
        // A regular file named blocker makes the folder blocker/ impossible to create.
        std::ofstream(dir_ + "blocker") << "not a folder";
        const std::string path = dir_ + "blocker/Tessavel.ini";
        SettingsFile f(path);
        try {
            f.WriteString("Meta", "Author", "x");
            ADD_FAILURE() << "write succeeded";
        } catch (const SettingsWriteError& e) {
            // The message names the full settings path.
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
        }
        // After a failed write, reads still fall back to the default.
        EXPECT_EQ(f.ReadInteger("Settings", "PL", 40), 40);
    }
    // The settings path is a folder.
    {
        // With a folder at the settings path, replacing it must fail, and the folder and its
        // contents must remain.
        fs::create_directory(path_);
        std::ofstream(path_ + "/inside") << "keep";
        SettingsFile f(path_);
        EXPECT_THROW(f.WriteInteger("Settings", "PL", 1), SettingsWriteError);
        EXPECT_TRUE(fs::is_directory(path_));
        fs::remove_all(path_);
    }
}

TEST_F(SettingsTest, ReadOnlyFileIsNotReplaced) {
    if (test::RerunAsTestUser())
        return;  // root writes to read-only files: checked as an ordinary user
    Put("[Settings]\nPL=20\n");
    // The file is left readable by its owner only.
    fs::permissions(path_, fs::perms::owner_read);
    SettingsFile f(path_);
    EXPECT_THROW(f.WriteInteger("Settings", "PL", 30), SettingsWriteError);
    EXPECT_EQ(Contents(), "[Settings]\nPL=20\n");
}

// A write that fails half-way (here: the file size limit, as a full disk would) leaves the old
// file whole, leaves no temporary file and stops the save at that key.
TEST_F(SettingsTest, SaveStopsAtTheFailingKeyAndKeepsTheOldFile) {
    Put("[Meta]\nAuthor=Old\n");
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // "[Meta]\nAuthor=New\n" is 18 bytes and fits within 64. Adding Clip with 100 characters
    // passes the limit, so the save fails at Clip.
    small.rlim_cur = 64;
    // SIGXFSZ ends the process by default when a write passes the size limit. Ignoring it makes
    // the write fail with an error instead.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    SettingsFile f(path_);
    std::string error;
    try {
        SaveJobInputs(
            f, StoredInputs{"New", std::string(100, 'c'), "/p", ModeTicks{true, true, true}});
    } catch (const SettingsWriteError& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(error, "Unable to write to " + path_);
    // Author was written, Clip failed, nothing after it was tried.
    EXPECT_EQ(Contents(), "[Meta]\nAuthor=New\n");
    // The settings file should be the only entry in the folder, which shows no temporary file was
    // left behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace tv
