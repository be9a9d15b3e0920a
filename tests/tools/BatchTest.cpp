/*
 * Tests the batch tool and the helpers behind it. SplitBatchLine turns a .cmd line into piped
 * commands, PipeFailure picks which program of a pipe to blame, and FailureLine with
 * LastOutputLine form the final message. The batch program itself is run on files in an
 * OddTempDir. Its exit status, its final output line, pipes between real programs and the ending
 * of its whole process group are all checked by running it through RunTool, RunCaptured or
 * Process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"
#include "tools/batch/BatchLine.h"

namespace tv::test {
namespace {

std::string Batch() {
    return ToolsDir() + "batch";
}

// Processes of a group that still run (zombies not counted: nobody may be reaping them here).
int LiveInGroup(pid_t group) {
    int live = 0;
    // Entries of /proc that are not processes have no stat file; ReadFile then gives "" and the
    // check below skips them.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        // The command name in stat sits in parentheses and may itself hold spaces or ')'. The
        // fields are therefore read after the last ')': state, parent pid, process group.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        fields >> state >> ppid >> pgrp;
        // Zombie (Z) and dead (X) entries are left out, since nobody reaps them here.
        if (pgrp == group && state != "Z" && state != "X")
            ++live;
    }
    return live;
}

TEST(BatchLineTest, SplitsLikeTheCommandInterpreter) {
    struct Case {
        const char* line;
        std::vector<BatchCommand> expected;
    };
    // In a line, %% stands for one %. Quotes group words and are dropped, "" gives an empty
    // argument, and an unquoted | splits commands while a quoted one stays. So 50%%%% becomes
    // 50%%, and a blank line gives no commands at all.
    const Case cases[] = {
        {"\"/t/x264\" --frames 1 -o \"/a b/raw.264\" \"/a b/Vid.avs\"",
         {{"/t/x264", "--frames", "1", "-o", "/a b/raw.264", "/a b/Vid.avs"}}},
        {"\"/t/MediaInfo\" \"/w/raw.264\" --Inform=Video;%%FrameRate%% --logfile=\"/w x/fps.txt\"",
         {{"/t/MediaInfo", "/w/raw.264", "--Inform=Video;%FrameRate%", "--logfile=/w x/fps.txt"}}},
        {"\"/t/wavi\" \"/w/Vid.avs\" - | \"/t/neroAacEnc\" -ignorelength -br 51200 -if - -of "
         "\"/w/Snd.m4a\"",
         {{"/t/wavi", "/w/Vid.avs", "-"},
          {"/t/neroAacEnc", "-ignorelength", "-br", "51200", "-if", "-", "-of", "/w/Snd.m4a"}}},
        {"\"/a|b/p\"|\"/c\"  \t x", {{"/a|b/p"}, {"/c", "x"}}},
        {"\"/Тест 'q' 100%%/p\" \"\" 50%%%%", {{"/Тест 'q' 100%/p", "", "50%%"}}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(SplitBatchLine(c.line, &error), c.expected) << c.line;
        EXPECT_EQ(error, "") << c.line;
    }
    // An open quote, or a pipe with an empty side, gives no commands and a non-empty error.
    for (const char* bad : {"\"/a b", "/a |", "| /b", "/a || /b"}) {
        std::string error;
        EXPECT_TRUE(SplitBatchLine(bad, &error).empty()) << bad;
        EXPECT_NE(error, "") << bad;
    }
}

TEST(BatchTest, RunsLinesInOrderWithPipeAndAwkwardPaths) {
    OddTempDir dir;  // its name holds a space, Cyrillic letters, a quote and a percent sign
    // Each % of a path is doubled for the batch line, so "a 1%.txt" becomes "a 1%%.txt"; p steps 2
    // to pass the new pair.
    auto twice = [](std::string s) {
        for (size_t p = 0; (p = s.find('%', p)) != std::string::npos; p += 2)
            s.insert(p, "%");
        return s;
    };
    const std::string a = dir / "a 1%.txt", b = dir / "б.txt";
    // The lines end in CRLF, include one blank line, and end last with a bare LF, so the batch
    // must accept both endings and skip blank lines.
    WriteFile(dir / "run.cmd",
              "\"/usr/bin/touch\" \"" + twice(a) +
                  "\"\r\n"
                  "\r\n"
                  "\"/usr/bin/printf\" \"%%s|%%s\" x \"y z\" | \"/usr/bin/tee\" \"" +
                  twice(b) +
                  "\"\r\n"
                  "\"/usr/bin/true\"\n");
    std::string out;
    // tee copies printf's output both to the file and to standard output, so the captured output
    // and the file must hold the same text.
    EXPECT_EQ(RunTool({Batch(), dir / "run.cmd"}, &out), 0) << out;
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(ReadFile(b), "x|y z");
    EXPECT_EQ(out, "x|y z");
}

TEST(BatchTest, EndsWithTheLastLinesStatus) {
    OddTempDir dir;
    WriteFile(dir / "f.cmd", "\"/usr/bin/false\"\r\n\"/usr/bin/true\"\r\n");
    // false followed by true gives 0: only the last line's status counts.
    EXPECT_EQ(RunTool({Batch(), dir / "f.cmd"}), 0);
    WriteFile(dir / "g.cmd", "\"/usr/bin/true\"\r\n\"/usr/bin/true\" | \"/usr/bin/false\"\r\n");
    EXPECT_EQ(RunTool({Batch(), dir / "g.cmd"}), 1);
    WriteFile(dir / "h.cmd", "\"/usr/bin/true\"\r\n\"" + dir / "missing program" + "\" x\r\n");
    std::string out;
    // A program that cannot start gives 127, and the output names it.
    EXPECT_EQ(RunTool({Batch(), dir / "h.cmd"}, &out), 127);
    EXPECT_NE(out.find("missing program"), std::string::npos) << out;
    EXPECT_NE(RunTool({Batch(), dir / "none.cmd"}, &out), 0);
    EXPECT_NE(out.find("none.cmd"), std::string::npos) << out;
}

TEST(BatchLineTest, AFailureBelongsToTheProgramThatCausedIt) {
    struct Case {
        std::vector<int> statuses;
        std::vector<bool> brokenPipe;
        int failed;
    };
    // failed is the index of the program to blame, or -1 when all succeeded. A failure marked
    // brokenPipe is blamed on its reader when that reader also failed. For {0,1,2} with the middle
    // pipe broken, program 2 is blamed. A reader that ended with 0 leaves the blame with the
    // writer: 141 is 128 plus SIGPIPE's 13.
    const Case cases[] = {
        {{0, 0}, {false, false}, -1},
        {{3, 0}, {false, false}, 0},   // a writer fails, its reader copes
        {{1, 2}, {false, false}, 0},   // both fail on their own: pipe order
        {{0, 2}, {false, false}, 1},   // the reader fails
        {{1, 2}, {true, false}, 1},    // the reader failed first and broke the writer's pipe
        {{141, 0}, {true, false}, 0},  // the reader ended early with success: data cut short
        {{1, 127}, {true, false}, 1},  // the reader never started
        {{0, 1, 2}, {false, true, false}, 2},
        {{5, 1, 2}, {false, true, false}, 0},
    };
    for (const Case& c : cases) {
        std::ostringstream what;
        for (int s : c.statuses)
            what << s << ' ';
        EXPECT_EQ(PipeFailure(c.statuses, c.brokenPipe), c.failed) << what.str();
    }
}

TEST(BatchLineTest, TheFailureLineNamesTheProgramOnce) {
    struct Case {
        const char* program;
        std::string output;
        int status;
        const char* line;
    };
    // The program's base name is put in front of the message unless the message already starts
    // with a name for it, as in the neroAacEnc, nero and x264 cases. LastOutputLine counts \r as a
    // line break and trims spaces, so progress lines give way to "stopped". A blank last line
    // gives "ended with exit code N".
    const Case cases[] = {
        {"/t/neroAacEnc", "neroAacEnc: cannot create a file\n", 1,
         "neroAacEnc: cannot create a file"},
        {"/t/neroAacEnc", "nero: bad\n", 2, "nero: bad"},
        {"/t/neroAacEnc", "Error: bad\n", 2, "neroAacEnc: Error: bad"},
        {"/t/x264", "x264 [error]: could not open input file\n", 1,
         "x264 [error]: could not open input file"},
        {"/bin/sh", "partial\n", 3, "sh: partial"},
        {"/bin/sh", "[ 10%]\r[ 20%]\r  stopped  \r\n\n", 3, "sh: stopped"},
        {"/bin/sh", "", 3, "sh: ended with exit code 3"},
        {"prog", " \n\t\n", 134, "prog: ended with exit code 134"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FailureLine(c.program, LastOutputLine(c.output), c.status), c.line) << c.output;
}

// A path as a batch line spells it: "%" doubled.
std::string Doubled(std::string s) {
    // p steps 2 past the % just doubled, so the same % is never doubled again.
    for (size_t p = 0; (p = s.find('%', p)) != std::string::npos; p += 2)
        s.insert(p, "%");
    return s;
}

TEST(BatchTest, APipeFailsWhenAnyOfItsProgramsFails) {
    OddTempDir dir;
    struct Case {
        std::string line;
        int status;
        std::string lastLine;  // of the batch's output
    };
    // In the yes case the reader fails and yes then dies on its broken pipe, so sh is blamed. In
    // the cat case sh's message comes from the text cat passed on. A program that cannot start
    // gets the batch's own message, naming the file and line.
    const Case cases[] = {
        {"\"/bin/sh\" \"-c\" \"echo partial; exit 3\" | \"/bin/cat\"", 3,
         "sh: ended with exit code 3"},
        {"\"/usr/bin/yes\" | \"/bin/sh\" -c \"read x; echo bad input >&2; exit 4\"", 4,
         "sh: bad input"},
        {"\"/bin/sh\" -c \"echo wrote; exit 0\" | \"/bin/sh\" -c \"cat; exit 5\"", 5, "sh: wrote"},
        {"\"/bin/echo\" fine | \"/bin/cat\"", 0, "fine"},
        {"\"/bin/echo\" fine | \"" + Doubled(dir / "no such program") + "\"", 127,
         "batch: " + dir / "p.cmd" + ", line 1: cannot start " + dir / "no such program" +
             ": No such file or directory"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "p.cmd", c.line + "\r\n");
        const RunOutput r = RunCaptured({Batch(), dir / "p.cmd"});
        EXPECT_EQ(r.exitCode, c.status) << c.line << "\n" << r.output;
        EXPECT_EQ(LastOutputLine(r.output), c.lastLine) << c.line << "\n" << r.output;
    }
    // The success path passes the programs' output through and adds nothing.
    WriteFile(dir / "ok.cmd", "\"/usr/bin/printf\" \"a\\nb\" | \"/bin/cat\"\r\n");
    // printf writes no final newline, and the output must be exactly that text.
    EXPECT_EQ(RunCaptured({Batch(), dir / "ok.cmd"}).output, "a\nb");
}

// The audio line of a job: the encoder that fails is named with its own message, whether it
// failed first and left the extractor with a broken pipe, or got nothing from a failed
// extractor.
TEST(BatchTest, TheAudioLineNamesTheProgramThatFailed) {
    OddTempDir dir;
    ClipSpec spec;
    spec.seconds = 3;  // more sound than a pipe holds
    ASSERT_TRUE(MakeClip(dir / "clip.avi", spec));
    WriteFile(dir / "Vid.avs", "AviSource(\"" + dir / "clip.avi" + "\")\n");
    // Paths are Doubled because the batch reads %% as %, and the OddTempDir name holds a %.
    auto line = [&](const std::string& script, const std::string& out) {
        return "\"" + ToolsDir() + "wavi\" \"" + Doubled(script) + "\" - | \"" + ToolsDir() +
               "neroAacEnc\" -ignorelength -br 51200 -if - -of \"" + Doubled(out) + "\"\r\n";
    };
    WriteFile(dir / "ok.cmd", line(dir / "Vid.avs", dir / "Snd.m4a"));
    RunOutput r = RunCaptured({Batch(), dir / "ok.cmd"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Exists(dir / "Snd.m4a"));

    // The encoder cannot create its output and fails first, leaving the extractor with a broken
    // pipe, yet the encoder is the one named.
    WriteFile(dir / "nero.cmd", line(dir / "Vid.avs", dir / "no folder/Snd.m4a"));
    r = RunCaptured({Batch(), dir / "nero.cmd"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(LastOutputLine(r.output).rfind("neroAacEnc: cannot create a file in ", 0), 0u)
        << r.output;

    // With the script missing the extractor fails, the encoder gets no sound, and no output file
    // may be left.
    WriteFile(dir / "wavi.cmd", line(dir / "missing.avs", dir / "Snd2.m4a"));
    r = RunCaptured({Batch(), dir / "wavi.cmd"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(LastOutputLine(r.output).rfind("wavi: cannot open the script", 0), 0u) << r.output;
    EXPECT_FALSE(Exists(dir / "Snd2.m4a"));
}

TEST(BatchTest, EndingTheGroupEndsEveryProgram) {
    OddTempDir dir;
    WriteFile(dir / "s.cmd", "\"/usr/bin/sleep\" 30 | \"/usr/bin/sleep\" 31\r\n");
    Process p;
    ProcessOptions options;
    std::string error;
    // Process::Start runs the batch; its pid is used below as the process group id, so the batch
    // leads its own group.
    ASSERT_TRUE(p.Start({Batch(), dir / "s.cmd"}, options, &error)) << error;
    // Wait until the batch and both programs run in the batch's group.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms, for up to 10 s, until the batch and both sleep programs are running in
    // the group.
    while (LiveInGroup(p.Pid()) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(LiveInGroup(p.Pid()), 3);
    const auto start = std::chrono::steady_clock::now();
    p.Terminate();
    // Terminate must return within 5 s even though the two sleep programs would run for 30 and 31
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After a short pause no live process of the group may remain; zombies are not counted.
    EXPECT_EQ(LiveInGroup(p.Pid()), 0);  // nothing of the group is left
}

}  // namespace
}  // namespace tv::test
