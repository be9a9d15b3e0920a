// The workers on their own, with small shell programs in place of the tools, so that every
// outcome (progress, failure, no output, a program that cannot start, abort) is certain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "WorkersTestSupport.h"
#include "workers/StageRun.h"
#include "workers/duThreadAudio.h"
#include "workers/duThreadMuxer.h"
#include "workers/duThreadVideo.h"

namespace tv {
namespace {

using namespace tv::test;

// Each test gets its own TempDir, NotifySink and abort flag; Target() hands a worker the sink and
// the flag by address, so setting abort from the test thread is what the worker sees.
class WorkersTest : public ::testing::Test {
  protected:
    // App() runs before every test, ahead of any worker the test constructs.
    void SetUp() override { App(); }
    WorkerTarget Target() { return {&sink, 7, &abort}; }
    // Polls sink.Done() for up to ms milliseconds and returns false on timeout, which the tests
    // turn into a failed ASSERT.
    bool WaitDone(int ms = 10000) {
        return RunUntil([&] { return sink.Done(); }, ms);
    }
    // Waits until a process mentioning text runs; its process group.
    pid_t WaitForGroup(const std::string& text) {
        // Stays -1 when no matching process shows up within 5000 ms; RunUntil's result is ignored
        // here, so callers must check for a positive group.
        pid_t group = -1;
        RunUntil(
            [&] {
                // Only the first matching pid is used; the shell scripts put their children in
                // that same group.
                auto pids = ProcessesMentioning(text);
                if (!pids.empty())
                    group = GroupOf(pids.front());
                return group > 0;
            },
            5000);
        return group;
    }

    TempDir dir;
    NotifySink sink;
    std::atomic<bool> abort{false};
};

// The "\r" rewrites keep progress fragments from counting as lines, and blank or whitespace-only
// trailing lines and a trailing "\r" are dropped. An empty tail gives "". LastLineStartingWith
// returns the latest line with the prefix, even when a later line such as "wavi: Broken pipe"
// follows, and returns "" when no line matches.
TEST(OutputTailTest, LastLineSkipsBlankEndsAndProgressRewrites) {
    OutputTail t;
    std::string s = "[10.0%] 1/10 frames\r[100.0%] 10/10 frames\r\nencoded 10 frames, 5 fps\n\n";
    t.Append(s.data(), s.size());
    EXPECT_EQ(t.LastLine(), "encoded 10 frames, 5 fps");
    OutputTail e;
    std::string err = "x264 [error]: could not open input file `a.avs'\r\n   \r\n";
    e.Append(err.data(), err.size());
    EXPECT_EQ(e.LastLine(), "x264 [error]: could not open input file `a.avs'");
    EXPECT_EQ(OutputTail().LastLine(), "");
    OutputTail b;
    std::string batch = "batch: Snd.cmd, line 1: cannot start nero\nwavi: Broken pipe\n";
    b.Append(batch.data(), batch.size());
    EXPECT_EQ(b.LastLineStartingWith("batch: "), "batch: Snd.cmd, line 1: cannot start nero");
    EXPECT_EQ(b.LastLineStartingWith("x264"), "");
}

// The script writes two progress lines ending in "\r", then the stream to its first argument, then
// a closing line on stderr.
TEST_F(WorkersTest, VideoWorkerPostsProgressThenASuccessfulCompletion) {
    const std::string tool = dir / "x264";
    WriteScript(tool,
                "printf '[10.5%%] 1/10 frames\\r'; sleep 0.2\n"
                "printf '[55.0%%] 5/10 frames\\r'; sleep 0.2\n"
                "echo stream > \"$1\"; echo 'encoded 10 frames' >&2");
    // Constructing TVid is enough to start the worker; the test only waits.
    TVid vid({{tool, dir / "video.264"}, dir / "video.264", Target()});
    ASSERT_TRUE(WaitDone());
    // Joined before notes is read, so the worker thread has ended.
    vid.Join();
    ASSERT_GE(sink.notes.size(), 3u);
    // 10.5% arrives as 10: the percentage is posted as a whole number.
    EXPECT_EQ(sink.notes[0].wParam, 10);
    EXPECT_EQ(sink.notes[1].wParam, 55);
    for (const auto& n : sink.notes)
        EXPECT_EQ(n.lParam, kNotifyVideo);
    // The completion is the final note, and its message is the tool's last output line, taken here
    // from stderr.
    const auto* done = sink.Completion();
    EXPECT_TRUE(done->outcome.ok);
    EXPECT_EQ(done->outcome.message, "encoded 10 frames");
    EXPECT_EQ(&sink.notes.back(), done);
}

// A nonzero exit reports the last output line, or the exit code when there is none. Exit 0 with a
// missing or empty stream is still a failure, and the last line, if any, follows a colon.
TEST_F(WorkersTest, VideoWorkerReportsFailures) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"exits with an error", "echo \"x264 [error]: could not open input file\" >&2; exit 1",
         "x264 [error]: could not open input file"},
        {"exits silently with an error", "exit 3", "x264 ended with exit code 3"},
        {"leaves no stream", "echo 'encoded 0 frames'",
         "x264 wrote no video stream: encoded 0 frames"},
        {"leaves an empty stream", ": > \"$1\"", "x264 wrote no video stream"},
    };
    for (const auto& c : cases) {
        // A fresh sink per case, so Done and Completion reflect only this run; each TVid is
        // destroyed at the end of its iteration.
        NotifySink s;
        const std::string tool = dir / "x264";
        WriteScript(tool, c.body);
        TVid vid({{tool, dir / "video.264"}, dir / "video.264", {&s, 1, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 10000)) << c.name;
        EXPECT_FALSE(s.Completion()->outcome.ok) << c.name;
        EXPECT_EQ(s.Completion()->outcome.message, c.message) << c.name;
    }
}

// A program that cannot start must still produce a completion. Video and mux messages name the
// missing path, and the audio worker does not mistake the failure for a clip without sound.
TEST_F(WorkersTest, EveryWorkerReportsAToolThatCannotStart) {
    const std::string missing = dir / "no-such-tool";
    {
        NotifySink s;
        TVid vid({{missing}, dir / "video.264", {&s, 1, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 5000));
        EXPECT_FALSE(s.Completion()->outcome.ok);
        EXPECT_NE(s.Completion()->outcome.message.find(missing), std::string::npos);
    }
    {
        NotifySink s;
        TAud aud(
            {missing, dir / "Snd.cmd", dir / "Snd.m4a", missing, dir / "Vid.avs", {&s, 2, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 5000));
        EXPECT_FALSE(s.Completion()->outcome.ok);
        EXPECT_FALSE(s.Completion()->outcome.noAudio);
    }
    {
        NotifySink s;
        // All three mux commands point at the missing path, so the first one already fails.
        TMux mux({{{{missing}, {missing}, {missing}}}, dir / "out.mp4", true, {&s, 3, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 5000));
        EXPECT_FALSE(s.Completion()->outcome.ok);
        EXPECT_NE(s.Completion()->outcome.message.find(missing), std::string::npos);
    }
}

TEST_F(WorkersTest, VideoWorkerAbortEndsASilentToolWithItsGroup) {
    const std::string tool = dir / "x264";
    // One sleep runs in the background and the script waits on the other, so the group holds the
    // shell and two sleeps, at least three members. Nothing is printed, so abort cannot depend on
    // output.
    WriteScript(tool, "sleep 30 & sleep 31; wait");
    TVid vid({{tool, dir / "mark"}, dir / "video.264", Target()});
    // Matching on the script's full path finds the shell that runs it.
    pid_t group = WaitForGroup(dir.Path() + "/x264");
    ASSERT_GT(group, 0);
    RunUntil([&] { return LiveMembersOfGroup(group) >= 3; }, 3000);
    auto t0 = std::chrono::steady_clock::now();
    abort = true;
    vid.Join();
    // Join returns long before the 30 s sleeps would end, so abort kills rather than waits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // SIGKILL reaches every member of the group at once; they are gone a moment later.
    EXPECT_TRUE(RunUntil([&] { return LiveMembersOfGroup(group) == 0; }, 1000));
    // A short pause gives a late completion time to arrive; an aborted worker must post none.
    RunUntil([] { return false; }, 200);
    EXPECT_EQ(sink.Count(kWorkerDone), 0);
}

TEST_F(WorkersTest, AudioWorkerTicksEvery250MsAndChecksItsOutput) {
    const std::string batch = dir / "Snd.cmd";
    // The batch takes about 1 s before writing Snd.m4a, so at 250 ms per tick about four ticks
    // arrive; 4 to 6 allows for scheduling.
    WriteFile(batch, "sleep 1; echo aac > '" + (dir / "Snd.m4a") + "'\n");
    TAud aud({"/bin/sh", batch, dir / "Snd.m4a", dir / "wavi", dir / "Vid.avs", Target()});
    ASSERT_TRUE(WaitDone());
    const int ticks = sink.Count(1);
    EXPECT_GE(ticks, 4);
    EXPECT_LE(ticks, 6);
    EXPECT_EQ(sink.notes.front().wParam, 1);
    EXPECT_TRUE(sink.Completion()->outcome.ok);
    for (const auto& n : sink.notes)
        EXPECT_EQ(n.lParam, kNotifyAudio);
}

// The batch always fails. The wavi program's answer decides the outcome: its "no audio track"
// message makes noAudio true and becomes the message. Otherwise the batch's error is reported.
TEST_F(WorkersTest, AudioWorkerTellsAClipWithoutSoundFromAFailure) {
    const std::string batch = dir / "Snd.cmd";
    WriteFile(batch, "echo 'neroAacEnc: no input' >&2; exit 1\n");
    const std::string wavi = dir / "wavi";
    struct Case {
        const char* name;
        std::string wavi;
        bool noAudio;
        std::string message;
    } cases[] = {
        {"no sound", "echo 'wavi: Vid.avs: the clip has no audio track' >&2; exit 1", true,
         "wavi: Vid.avs: the clip has no audio track"},
        {"sound there", "printf 'RIFF....WAVEfmt '; sleep 5", false, "neroAacEnc: no input"},
        {"wavi missing", "", false, "neroAacEnc: no input"},
    };
    for (const auto& c : cases) {
        NotifySink s;
        // Removing wavi makes it a program that cannot start.
        if (c.wavi.empty())
            std::filesystem::remove(wavi);
        else
            WriteScript(wavi, c.wavi);
        auto t0 = std::chrono::steady_clock::now();
        TAud aud({"/bin/sh", batch, dir / "Snd.m4a", wavi, dir / "Vid.avs", {&s, 1, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 10000)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << c.name;
        EXPECT_FALSE(s.Completion()->outcome.ok) << c.name;
        EXPECT_EQ(s.Completion()->outcome.noAudio, c.noAudio) << c.name;
        EXPECT_EQ(s.Completion()->outcome.message, c.message) << c.name;
    }
}

TEST_F(WorkersTest, AudioWorkerAbortEndsTheBatchAndEverythingItStarted) {
    const std::string batch = dir / "Snd.cmd";
    // Under /bin/sh the pipeline gives the shell plus two sleeps, which is why three live members
    // are awaited.
    WriteFile(batch, "sleep 40 | sleep 41\n");
    TAud aud({"/bin/sh", batch, dir / "Snd.m4a", dir / "wavi", dir / "Vid.avs", Target()});
    pid_t group = WaitForGroup(batch);
    ASSERT_GT(group, 0);
    RunUntil([&] { return LiveMembersOfGroup(group) >= 3; }, 3000);
    EXPECT_GE(LiveMembersOfGroup(group), 3);
    abort = true;
    auto t0 = std::chrono::steady_clock::now();
    aud.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // SIGKILL reaches every member of the group at once; they are gone a moment later.
    EXPECT_TRUE(RunUntil([&] { return LiveMembersOfGroup(group) == 0; }, 1000));
    RunUntil([] { return false; }, 100);
    EXPECT_EQ(sink.Count(kWorkerDone), 0);
}

// Each script appends its own name to the log, so runs records which commands executed and in what
// order.
TEST_F(WorkersTest, MuxWorkerRunsThreeCommandsAndJudgesThem) {
    const std::string out = dir / "out.mp4";
    const std::string log = dir / "runs";
    auto run = [&](const std::string& name, const std::string& body) {
        WriteScript(dir / name, "echo " + name + " >> '" + log + "'\n" + body);
        return std::vector<std::string>{dir / name};
    };
    struct Case {
        const char* name;
        std::string second;  // body of the second run
        // With audioExpected false, a failing second run is tolerated and the third still runs.
        // With it true, the failure stops the sequence and its stderr line is the message.
        bool audioExpected;
        bool ok;
        std::string message;
        std::string runs;
    } cases[] = {
        {"all three succeed", "echo 'Saving out.mp4: 0.500 secs Interleaving'", true, true,
         "tagged", "one\ntwo\nthree\n"},
        {"no sound: the second run may fail", "echo 'cannot open Snd.m4a' >&2; exit 1", false, true,
         "tagged", "one\ntwo\nthree\n"},
        {"the second run fails", "echo 'cannot open Snd.m4a' >&2; exit 1", true, false,
         "cannot open Snd.m4a", "one\ntwo\n"},
    };
    for (const auto& c : cases) {
        // Clearing out and log keeps one case's output and run record from leaking into the next.
        std::filesystem::remove(out);
        std::filesystem::remove(log);
        NotifySink s;
        TMux mux({{{run("one", "sleep 0.35; echo video > '" + out + "'"), run("two", c.second),
                    run("three", "echo tagged")}},
                  out,
                  c.audioExpected,
                  {&s, 1, &abort}});
        ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 10000)) << c.name;
        EXPECT_EQ(s.Completion()->outcome.ok, c.ok) << c.name;
        EXPECT_EQ(s.Completion()->outcome.message, c.message) << c.name;
        EXPECT_EQ(ReadFile(log), c.runs) << c.name;
        // The first run's 0.35 s gives room for at least four progress ticks.
        EXPECT_GE(s.Count(1), 4) << c.name;  // the first run alone lasts 350 ms
        for (const auto& n : s.notes)
            EXPECT_EQ(n.lParam, kNotifyMux);
    }
    NotifySink s;
    std::filesystem::remove(out);
    // All three runs succeed but none writes out, and a missing output file alone makes the result
    // a failure.
    TMux mux({{{run("one", ""), run("two", ""), run("three", "")}}, out, true, {&s, 1, &abort}});
    ASSERT_TRUE(RunUntil([&] { return s.Done(); }, 10000));
    EXPECT_FALSE(s.Completion()->outcome.ok);
    EXPECT_EQ(s.Completion()->outcome.message, "MP4Box wrote no " + out);
}

}  // namespace
}  // namespace tv
