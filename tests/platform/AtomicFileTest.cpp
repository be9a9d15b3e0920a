/*
 * Tests AtomicFile: Create makes a hidden temporary beside the final name, the caller writes to
 * Fd, and Commit renames it into place, while destruction without Commit removes it. SetFinalPath
 * may change the target between Create and Commit. With noReplace, a commit to a taken name fails
 * with EEXIST and keeps the temporary. The tests also check the name helpers, RenameNoReplace and
 * how the mode follows options and umask.
 */
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FileIo.h"
#include "tests/support/TestSupport.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The names in dir other than the ones given.
std::vector<std::string> OtherNames(const std::string& dir, const std::string& except = "") {
    // With the default empty except, no file name matches it, so every entry is listed.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != except)
            names.push_back(e.path().filename().string());
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 drops the file type bits and keeps permissions plus setuid, setgid and
    // sticky. st is zeroed, so a failed stat reads as 0.
    return st.st_mode & 07777;
}

struct NameCase {
    std::string finalName;
    std::string head;  // the temporary's name up to the unique characters
    std::string tail;  // and after them
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.finalName; }
};

class AtomicFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(AtomicFileNameTest, TemporaryIsHiddenBesideTheFileAndKeepsItsExtension) {
    const NameCase& c = GetParam();
    TempDir dir;
    AtomicFile file;
    std::string error;
    AtomicFileOptions options;
    options.removeOnSignal = false;
    ASSERT_TRUE(file.Create(dir / c.finalName, &error, options)) << error;
    const std::string name = fs::path(file.TempPath()).filename().string();
    EXPECT_EQ(fs::path(file.TempPath()).parent_path(), fs::path(dir.Path()));
    // The temporary is head, six unique characters, then tail. For "video.264" that is 12 + 6 + 4
    // = 22 characters.
    ASSERT_EQ(name.size(), c.head.size() + 6 + c.tail.size()) << name;
    EXPECT_EQ(name.substr(0, c.head.size()), c.head);
    EXPECT_EQ(name.substr(c.head.size() + 6), c.tail);
    EXPECT_TRUE(IsAtomicTempName(name)) << name;
    EXPECT_TRUE(IsAtomicTempNameOf(name, c.finalName)) << name;
    // The length can be known from the final name alone; with 2 it is the length of a temporary
    // made for a temporary.
    EXPECT_EQ(AtomicTempNameLength(c.finalName), name.size());
    // A tool writing that temporary makes a temporary of it in turn.
    EXPECT_EQ(AtomicTempNameLength(c.finalName, 2), AtomicTempNameLength(name));
    EXPECT_TRUE(Exists(file.TempPath()));
    // The final name appears only on Commit.
    EXPECT_FALSE(Exists(dir / c.finalName));
}

INSTANTIATE_TEST_SUITE_P(Names, AtomicFileNameTest,
                         ::testing::Values(NameCase{"clip_preview.mp4", ".clip_preview.part-",
                                                    ".mp4"},
                                           NameCase{"video.264", ".video.part-", ".264"},
                                           NameCase{"Tessavel.ini", ".Tessavel.part-", ".ini"},
                                           NameCase{"a.tar.gz", ".a.tar.part-", ".gz"},
                                           NameCase{"README", ".README.part-", ""},
                                           NameCase{".hidden", "..hidden.part-", ""},
                                           NameCase{"dot.", ".dot..part-", ""}),
                         [](const auto& info) {
                             std::string n;
                             for (char ch : info.param.finalName)
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

TEST(AtomicFileTempNameTest, TellsItsTemporariesFromOtherNames) {
    struct Case {
        const char* name;
        bool ours;
    };
    for (const Case& c : {Case{".clip_preview.part-Ab12Cd.mp4", true},
                          Case{".video.part-zZ09aB.264", true}, Case{".README.part-Ab12Cd", true},
                          Case{"clip_preview.part-Ab12Cd.mp4", false},  // not hidden
                          Case{".clip.part-Ab12C.mp4", false},          // five characters
                          Case{".clip.part-Ab_2Cd.mp4", false},         // not one of mkstemps'
                          Case{".clip.part-Ab12Cd.mp4.x", false},       // two extensions after
                          Case{".clip.part-Ab12Cd.", false}, Case{".part-Ab12Cd.mp4", false},
                          Case{"clip_preview.mp4.part-x", false}, Case{"video.264", false}})
        EXPECT_EQ(IsAtomicTempName(c.name), c.ours) << c.name;
    // The temporary must match both the stem and the extension of the final name.
    EXPECT_TRUE(IsAtomicTempNameOf(".clip_preview.part-Zx81Qa.mp4", "clip_preview.mp4"));
    EXPECT_FALSE(IsAtomicTempNameOf(".clip_preview.part-Zx81Qa.mp4", "clip_deluxe.mp4"));
    EXPECT_FALSE(IsAtomicTempNameOf(".clip_preview.part-Zx81Qa.m4a", "clip_preview.mp4"));
    EXPECT_FALSE(IsAtomicTempNameOf(".clip.part-Zx81Qa.mp4", "clip_preview.mp4"));
}

TEST(AtomicFileTest, CommitReplacesTheFileAndDiscardKeepsTheOldOne) {
    TempDir dir;
    const std::string target = dir / "out.m4a";
    WriteFile(target, "old");
    std::string error;
    {
        AtomicFile file;
        ASSERT_TRUE(file.Create(target, &error)) << error;
        ASSERT_TRUE(WriteAll(file.Fd(), "half", 4));
        // Going away uncommitted: the old file stays, the temporary goes.
    }
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(OtherNames(dir.Path(), "out.m4a").size(), 0u);

    AtomicFile file;
    ASSERT_TRUE(file.Create(target, &error)) << error;
    ASSERT_TRUE(WriteAll(file.Fd(), "new", 3));
    ASSERT_TRUE(file.Commit(&error)) << error;
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(OtherNames(dir.Path(), "out.m4a").size(), 0u);
}

TEST(AtomicFileTest, NoReplaceCommitLeavesATakenNameAloneAndKeepsTheFileForAnotherName) {
    TempDir dir;
    AtomicFileOptions options;
    options.removeOnSignal = false;
    options.noReplace = true;
    AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Create(dir / "out.mp4", &error, options)) << error;
    ASSERT_TRUE(WriteAll(file.Fd(), "new", 3));
    // Taken after Create, by a file or by a folder: neither is replaced.
    WriteFile(dir / "out.mp4", "theirs");
    fs::create_directory(dir / "out1.mp4");
    for (const char* taken : {"out.mp4", "out1.mp4"}) {
        // The same temporary can be tried against several names after a refusal.
        file.SetFinalPath(dir / taken);
        EXPECT_FALSE(file.Commit());
        EXPECT_EQ(errno, EEXIST) << taken;
        EXPECT_TRUE(Exists(file.TempPath())) << taken;
    }
    EXPECT_EQ(ReadFile(dir / "out.mp4"), "theirs");
    EXPECT_TRUE(fs::is_empty(dir / "out1.mp4"));
    file.SetFinalPath(dir / "out2.mp4");
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFile(dir / "out2.mp4"), "new");
    // Only out.mp4, the folder out1.mp4 and out2.mp4 remain; no temporary is left behind.
    EXPECT_EQ(OtherNames(dir.Path()).size(), 3u);

    // Any other failure removes the temporary file as before.
    AtomicFile gone;
    ASSERT_TRUE(gone.Create(dir / "x.mp4", &error, options)) << error;
    const std::string temp = gone.TempPath();
    gone.SetFinalPath(dir / "no/such/folder.mp4");
    EXPECT_FALSE(gone.Commit());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(temp));
}

TEST(AtomicFileTest, RenameNoReplaceMovesOnlyToAFreeName) {
    TempDir dir;
    WriteFile(dir / "a", "a");
    WriteFile(dir / "b", "b");
    EXPECT_FALSE(RenameNoReplace(dir / "a", dir / "b"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(dir / "b"), "b");
    EXPECT_TRUE(RenameNoReplace(dir / "a", dir / "c"));
    EXPECT_FALSE(Exists(dir / "a"));
    EXPECT_EQ(ReadFile(dir / "c"), "a");
}

TEST(AtomicFileTest, RefusesAFinalNameThatIsNoRegularFile) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    // A folder, a path ending in a slash and an empty path are all refused before any temporary is
    // made.
    for (const std::string& target : {dir / "sub", dir / "sub/", std::string()}) {
        AtomicFile file;
        std::string error;
        EXPECT_FALSE(file.Create(target, &error)) << target;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(OtherNames(dir.Path(), "sub").size(), 0u);
    AtomicFile file;
    std::string error;
    EXPECT_FALSE(file.Create(dir / "missing/out.mp4", &error));
    EXPECT_NE(error.find("cannot create a file in " + dir / "missing"), std::string::npos) << error;
}

TEST(AtomicFileTest, ModeIsTheNewFilesOrTheReplacedOnes) {
    TempDir dir;
    // umask both sets and returns the old mask, so the test saves it here and puts it back at the
    // end.
    const mode_t mask = umask(022);
    std::string error;
    struct Case {
        std::string name;
        bool existing;
        mode_t existingMode;
        AtomicFileOptions options;
        mode_t umask;
        mode_t expected;
    };
    AtomicFileOptions plain, wav, keep;
    wav.newMode = 0644;
    keep.keepReplacedMode = true;
    for (const Case& c :
         {Case{"new.mp4", false, 0, plain, 022, 0644}, Case{"new.wav", false, 0, wav, 022, 0644},
          Case{"over.mp4", true, 0600, plain, 022, 0644},
          Case{"kept.ini", true, 0640, keep, 022, 0640},
          Case{"fresh.ini", false, 0, keep, 022, 0644},
          Case{"group.mp4", false, 0, plain, 027, 0640},
          Case{"private.ini", false, 0, keep, 077, 0600}}) {
        umask(c.umask);
        const std::string target = dir / c.name;
        if (c.existing) {
            WriteFile(target, "old");
            ASSERT_EQ(chmod(target.c_str(), c.existingMode), 0);
        }
        AtomicFile file;
        ASSERT_TRUE(file.Create(target, &error, c.options)) << error;
        EXPECT_EQ(ModeOf(file.TempPath()), c.expected) << c.name;
        ASSERT_TRUE(file.Commit(&error)) << error;
        EXPECT_EQ(ModeOf(target), c.expected) << c.name;
        // Setting the same mask again returns the current one, which shows Create and Commit left
        // it unchanged.
        EXPECT_EQ(umask(c.umask), c.umask) << c.name;  // left as it was
    }
    umask(mask);
}

}  // namespace
}  // namespace tv
