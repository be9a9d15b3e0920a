/*
 * Tests the child process helpers: RunProcess returns the exit code and collects stdout and stderr
 * together. Arguments reach the program without a shell in between, and a missing program fails in
 * Start with a message. Children run at niceness 19, Terminate ends the whole process group, and
 * Wait with a timeout leaves a child running.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tv {
namespace {

TEST(ProcessTest, CapturesOutputAndErrorOnOnePipe) {
    std::string out;
    // Both streams land in out; their order is not checked.
    int code = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, &out);
    EXPECT_EQ(code, 3);
    EXPECT_NE(out.find("out\n"), std::string::npos);
    EXPECT_NE(out.find("err\n"), std::string::npos);
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
    std::string out;
    const std::string tricky = "a \"b\" c:d %e% $(f) ; | g";
    // printf gets tricky as one argument, so quotes, $() and | are printed as they are, not read
    // by a shell.
    ASSERT_EQ(RunProcess({"printf", "%s", tricky}, {}, &out), 0);
    EXPECT_EQ(out, tricky);
}

TEST(ProcessTest, MissingProgramFailsToStart) {
    Process p;
    std::string error;
    EXPECT_FALSE(p.Start({"/nonexistent/program"}, {}, &error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(p.Started());
}

TEST(ProcessTest, RunsAtTheLowestPriority) {
    std::string out;
    // Field 19 of /proc/self/stat is the nice value of cut, which it inherits through sh.
    ASSERT_EQ(RunProcess({"sh", "-c", "cut -d' ' -f19 /proc/self/stat"}, {}, &out), 0);
    EXPECT_EQ(out, "19\n");
}

TEST(ProcessTest, TerminateEndsTheWholeGroup) {
    char dir[] = "/tmp/tvprocXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/child.pid";
    Process p;
    ProcessOptions o;
    // The shell starts sleep in the background, writes its pid and waits. The test polls the pid
    // file for up to 200 times 10 ms.
    ASSERT_TRUE(p.Start({"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, o));
    pid_t child = 0;
    for (int i = 0; i < 200 && child == 0; ++i) {
        std::ifstream f(pidFile);
        f >> child;
        if (child == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0);
    // Terminate must also reach the backgrounded sleep, which is a grandchild.
    p.Terminate();
    EXPECT_FALSE(p.Running());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 only checks whether the process exists; kill fails once it is gone.
        gone = ::kill(child, 0) != 0;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    std::remove(pidFile.c_str());
    ::rmdir(dir);
}

TEST(ProcessTest, WaitWithTimeoutReportsARunningChild) {
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "5"}, {}));
    EXPECT_FALSE(p.Wait(20));
    EXPECT_TRUE(p.Running());
    p.Terminate();
    // 128 + SIGKILL shows that Terminate ended the child with SIGKILL.
    EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tv
