/*
 * Tests the batch tool: how it splits command lines, how it runs them in order, which exit status
 * it reports, and whether its programs end with it. SplitBatchLine is called directly and its
 * argument vectors are compared. The other tests write small command files and run the built tool
 * on them. LiveInGroup reads /proc to count the running members of a process group, and the last
 * test uses it to check that ending the batch's group also ends the pipeline the batch started.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/Process.h"
#include "tools/batch/BatchLine.h"

namespace tv::test {
namespace {

std::string Batch() {
    // ToolsDir() is joined to the name without a separator, so it must already end with one.
    return ToolsDir() + "batch";
}

// Processes of a group that still run (zombies not counted: nobody may be reaping them here).
int LiveInGroup(pid_t group) {
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = ReadFile(entry.path().string() + "/stat");
        // The command name in stat sits in parentheses and may itself hold spaces or ')', so
        // fields are read only after the last ')'. Entries with no ')' or no room for fields after
        // it are skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        // After ") " the fields are state, parent pid and group id, in that order.
        fields >> state >> ppid >> pgrp;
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
    // A line splits into commands at unquoted '|' and into arguments at spaces or tabs. Quotes are
    // dropped and "%%" becomes "%", so "50%%%%" gives "50%%". A quoted "" stays as an empty
    // argument, and a blank line gives no commands and no error.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(SplitBatchLine(c.line, &error), c.expected) << c.line;
        EXPECT_EQ(error, "") << c.line;
    }
    // An unclosed quote, or a pipe with nothing on one side, must give no commands and a non-empty
    // error.
    for (const char* bad : {"\"/a b", "/a |", "| /b", "/a || /b"}) {
        std::string error;
        EXPECT_TRUE(SplitBatchLine(bad, &error).empty()) << bad;
        EXPECT_NE(error, "") << bad;
    }
}

TEST(BatchTest, RunsLinesInOrderWithPipeAndAwkwardPaths) {
    OddTempDir dir;  // its name holds a space, Cyrillic letters, a quote and a percent sign
    auto twice = [](std::string s) {
        // Doubles each '%' and steps past the new pair, so "a 1%.txt" becomes "a 1%%.txt", which
        // the batch reads back as the real path.
        for (size_t p = 0; (p = s.find('%', p)) != std::string::npos; p += 2)
            s.insert(p, "%");
        return s;
    };
    const std::string a = dir / "a 1%.txt", b = dir / "б.txt";
    // The file mixes CRLF and bare LF endings and holds an empty line. printf gets "%s|%s" and
    // writes "x|y z", which tee copies both into b and onto the batch's output.
    WriteFile(dir / "run.cmd",
              "\"/usr/bin/touch\" \"" + twice(a) +
                  "\"\r\n"
                  "\r\n"
                  "\"/usr/bin/printf\" \"%%s|%%s\" x \"y z\" | \"/usr/bin/tee\" \"" +
                  twice(b) +
                  "\"\r\n"
                  "\"/usr/bin/true\"\n");
    std::string out;
    EXPECT_EQ(RunTool({Batch(), dir / "run.cmd"}, &out), 0) << out;
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(ReadFile(b), "x|y z");
    EXPECT_EQ(out, "x|y z");
}

TEST(BatchTest, EndsWithTheLastLinesStatus) {
    OddTempDir dir;
    WriteFile(dir / "f.cmd", "\"/usr/bin/false\"\r\n\"/usr/bin/true\"\r\n");
    // Only the last line's status counts, and for a pipeline it is the last program's: false then
    // true gives 0, while true | false gives 1.
    EXPECT_EQ(RunTool({Batch(), dir / "f.cmd"}), 0);
    WriteFile(dir / "g.cmd", "\"/usr/bin/true\"\r\n\"/usr/bin/true\" | \"/usr/bin/false\"\r\n");
    EXPECT_EQ(RunTool({Batch(), dir / "g.cmd"}), 1);
    WriteFile(dir / "h.cmd", "\"/usr/bin/true\"\r\n\"" + dir / "missing program" + "\" x\r\n");
    std::string out;
    // A program that cannot be found ends the batch with 127 and a message naming it. A missing
    // command file gives a nonzero status and names the file.
    EXPECT_EQ(RunTool({Batch(), dir / "h.cmd"}, &out), 127);
    EXPECT_NE(out.find("missing program"), std::string::npos) << out;
    EXPECT_NE(RunTool({Batch(), dir / "none.cmd"}, &out), 0);
    EXPECT_NE(out.find("none.cmd"), std::string::npos) << out;
}

TEST(BatchTest, EndingTheGroupEndsEveryProgram) {
    OddTempDir dir;
    WriteFile(dir / "s.cmd", "\"/usr/bin/sleep\" 30 | \"/usr/bin/sleep\" 31\r\n");
    Process p;
    ProcessOptions options;
    std::string error;
    ASSERT_TRUE(p.Start({Batch(), dir / "s.cmd"}, options, &error)) << error;
    // Wait until the batch and both programs run in the batch's group.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The group id is the batch's pid, so three live members means the batch and both sleeps.
    while (LiveInGroup(p.Pid()) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(LiveInGroup(p.Pid()), 3);
    const auto start = std::chrono::steady_clock::now();
    // Terminate must return long before either sleep would end on its own.
    p.Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A short pause lets the ended processes leave the states LiveInGroup counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LiveInGroup(p.Pid()), 0);  // nothing of the group is left
}

}  // namespace
}  // namespace tv::test
