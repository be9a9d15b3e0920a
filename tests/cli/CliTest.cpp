// tessavel-cli end to end, with the real tools on small clips made by ffmpeg.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "CliTestSupport.h"
#include "platform/Process.h"

namespace tv::test {
namespace {

// Gives each test its own temporary folder, an empty settings file and a cache folder of its own.
// Every tessavel-cli the test starts inherits these, so leftovers and settings are confined to the
// test.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // BinDir() ends with a separator, since the binary name is appended directly. A failed
        // ASSERT here ends the test before its body runs.
        cli_ = BinDir() + "tessavel-cli";
        ASSERT_TRUE(Exists(cli_)) << cli_;
        // Work folders of the runs land here, so that a test sees what is left behind.
        cache_ = dir_ / "cache";
        // The variable set just below is process-wide, so every run started later puts its work
        // folders under cache_.
        std::filesystem::create_directories(cache_);
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        // The file is empty, so runs start from default settings. A test that needs values
        // overwrites it.
        settings_ = dir_ / "Tessavel.ini";
        WriteFile(settings_, "");
    }

    // The caller's vector is taken by value. The binary and --settings are put in front, so every
    // run reads this test's settings file.
    RunOutput RunCli(std::vector<std::string> args) {
        args.insert(args.begin(), {cli_, "--settings", settings_});
        return RunCaptured(args);
    }

    // What is left in the runs' work area: nothing once every run has ended.
    std::vector<std::string> WorkLeftovers() const {
        // Every path under cache_ at any depth is listed.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::recursive_directory_iterator(cache_))
            left.push_back(e.path().string());
        // Only cache_/Tessavel itself is dropped. An empty Tessavel folder counts as clean, but
        // any file or folder inside it is a leftover.
        std::vector<std::string> notDirsOrRoot;
        for (const auto& p : left)
            if (p != cache_ + "/Tessavel")
                notDirsOrRoot.push_back(p);
        return notDirsOrRoot;
    }

    // This is declared first, so it exists before SetUp builds the other paths from it.
    TempDir dir_{"tv_cli_"};
    std::string cli_;
    std::string cache_;
    std::string settings_;
};

// Processes whose command line mentions text (our tools name their work files and sources).
std::vector<int> ProcessesMentioning(const std::string& text) {
    // Lists the processes whose command line contains text, leaving out this process and any
    // tessavel-cli, so that only the tools it started remain.
    std::vector<int> pids;
    DIR* d = ::opendir("/proc");
    if (!d)
        return pids;
    while (dirent* e = ::readdir(d)) {
        // Entries of /proc that are not numbers, such as "self", give 0 from atoi and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes. Turning them into spaces lets one
        // search match the joined command line.
        for (char& c : cmd)
            if (c == '\0')
                c = ' ';
        if (cmd.find(text) != std::string::npos && cmd.find("tessavel-cli") == std::string::npos)
            pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
}

TEST_F(Cli, DeluxeModeMakesAValidMp4AndLeavesNoWorkFiles) {
    MakeClip(dir_ / "clip.avi", 320, 240, 2);
    const RunOutput r =
        RunCli({"--deluxe", "--author", "Me", "--title", "Trip", dir_ / "clip.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The output takes the source's stem plus _deluxe.mp4 and sits next to the source.
    const ProbeInfo p = FfProbe(dir_ / "clip_deluxe.mp4");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.video, "h264");
    EXPECT_EQ(p.audio, "aac");
    EXPECT_EQ(p.width, 320);
    EXPECT_NEAR(p.duration, 2.0, 0.1);
    EXPECT_NE(r.output.find("deluxe -> " + (dir_ / "clip_deluxe.mp4")), std::string::npos)
        << r.output;
    // Only the requested mode is made: no preview file appears.
    EXPECT_FALSE(Exists(dir_ / "clip_preview.mp4"));
    EXPECT_TRUE(WorkLeftovers().empty());
    // The --author and --title values must reach the MP4's format tags.
    const RunOutput tags = RunCaptured(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags", dir_ / "clip_deluxe.mp4"});
    EXPECT_NE(tags.output.find("Me"), std::string::npos) << tags.output;
    EXPECT_NE(tags.output.find("Trip"), std::string::npos) << tags.output;
}

// Width overrides beat the settings file, which keeps its values for everything else.
struct WidthCase {
    const char* name;
    std::vector<std::string> args;
    // The output file name, relative to dir_.
    const char* output;
    int width;
    int height;
};
// This lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

class CliWidth : public Cli, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(CliWidth, OverrideTakesEffect) {
    const WidthCase& c = GetParam();
    // The 640×480 source is 4:3, so the expected heights follow the width. A width of 480 gives
    // 360, 320 gives 240, and none keeps 640×480.
    MakeClip(dir_ / "clip.avi", 640, 480, 1);
    std::vector<std::string> args = c.args;
    args.push_back(dir_ / "clip.avi");
    const RunOutput r = RunCli(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const ProbeInfo p = FfProbe(dir_ / c.output);
    EXPECT_EQ(p.width, c.width) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
}

// gtest test names allow only letters, digits and underscores. The generator maps "preview default
// 480" to "preview_default_480".
INSTANTIATE_TEST_SUITE_P(
    Cases, CliWidth,
    ::testing::Values(
        WidthCase{"preview default 480", {"--preview"}, "clip_preview.mp4", 480, 360},
        WidthCase{
            "preview 320", {"--preview", "--preview-width", "320"}, "clip_preview.mp4", 320, 240},
        WidthCase{
            "preview none", {"--preview", "--preview-width=none"}, "clip_preview.mp4", 640, 480},
        WidthCase{"standard none",
                  {"--standard", "--standard-width", "none"},
                  "clip_standard.mp4",
                  640,
                  480},
        WidthCase{"standard sd deluxe",
                  {"--standard", "--standard-width", "640", "--sd-deluxe"},
                  "clip_standard.mp4",
                  640,
                  480}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// Rates and balances: the settings file is read, options win over it, and the file is never
// written. The debug log and the kept audio batch show the bitrates the job used.
TEST_F(Cli, SettingsFileIsReadAndRateOverridesWin) {
    MakeClip(dir_ / "clip.avi", 320, 240, 1);
    // Preview 2.0 MB/min, balance 5; standard 20 MB/min, balance 1.
    const std::string ini = "[Settings]\r\nPL=20\r\nPB=5\r\nSL=20\r\nSB=1\r\n";
    WriteFile(settings_, ini);
    // --debug keeps the work folder, and the log and the audio batch are then read from it.
    const RunOutput r = RunCli({"--debug", "--preview", "--standard", "--preview-rate", "1.0",
                                "--preview-balance", "1", dir_ / "clip.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The settings file must be byte for byte unchanged after the run.
    EXPECT_EQ(ReadFile(settings_), ini);

    // The debug log of the only source is in the kept work folder.
    std::string log, batch;
    // The work folder's name is not known in advance, so the whole cache is searched by file name.
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache_)) {
        if (e.path().filename() == "DebugInfo.log")
            log = ReadFile(e.path());
        if (e.path().filename() == "Snd.cmd")
            batch = ReadFile(e.path());
    }
    // Preview 1.0 MB/min, balance 1: video 82 kbit/s.
    EXPECT_NE(log.find("--bitrate 82 "), std::string::npos) << log;
    // Standard from the file: total 2731, audio 90, video 2641; audio -br 92160 (last mode).
    EXPECT_NE(log.find("--bitrate 2641 "), std::string::npos) << log;
    EXPECT_NE(batch.find("-br 92160"), std::string::npos) << batch;
    // The run's output must point the user to the log.
    EXPECT_NE(r.output.find("DebugInfo.log"), std::string::npos) << r.output;
}

struct BadCase {
    const char* name;
    // The placeholders "@txt", "@missing" and "@upper" are replaced in the same way at run time.
    std::vector<std::string> args;  // "@" stands for an existing clip
    const char* message;
};
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class CliBad : public Cli, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CliBad, RefusedWithAClearMessage) {
    const BadCase& c = GetParam();
    MakeClip(dir_ / "clip.avi", 160, 120, 1);
    WriteFile(dir_ / "notes.txt", "hello");
    // CLIP.AVI differs from clip.avi only in case, so it shows that the extension check is
    // case-sensitive.
    MakeClip(dir_ / "CLIP.AVI", 160, 120, 1);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@"          ? dir_ / "clip.avi"
                       : a == "@txt"     ? dir_ / "notes.txt"
                       : a == "@missing" ? dir_ / "gone.avi"
                       : a == "@upper"   ? dir_ / "CLIP.AVI"
                                         : a);
    // No run in this table gets past the command-line checks.
    const RunOutput r = RunCli(args);
    // Exit 2 marks a refused command line. Failed jobs exit with 1.
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // A refusal comes before any work starts, so no output is made and no work folder is created.
    EXPECT_FALSE(Exists(dir_ / "clip_preview.mp4"));
    EXPECT_TRUE(WorkLeftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliBad,
    ::testing::Values(
        BadCase{"missing_source", {"--preview", "@missing"}, "gone.avi: no such file"},
        BadCase{"one_of_two_missing", {"--preview", "@", "@missing"}, "no such file"},
        BadCase{"not_a_clip", {"--preview", "@txt"}, "not an .avi clip or an .avs script"},
        // The window's rule: the extension is compared exactly.
        BadCase{"upper_case_extension",
                {"--preview", "@upper"},
                "CLIP.AVI: not an .avi clip or an .avs script"},
        BadCase{"unknown_option", {"--preveiw", "@"}, "unknown option --preveiw"},
        BadCase{"no_mode", {"@"}, "no mode chosen"},
        BadCase{"no_source", {"--deluxe"}, "no source given"},
        BadCase{"missing_value", {"@", "--preview", "--author"}, "--author needs a value"},
        BadCase{"width_not_offered",
                {"--preview", "--preview-width", "500", "@"},
                "width 500 is not offered; choose 320 or 480, or none"},
        BadCase{"rate_out_of_range",
                {"--preview", "--preview-rate", "7", "@"},
                "1.0 to 5.0 MB per minute"},
        BadCase{"rate_two_decimals", {"--preview", "--preview-rate", "2.55", "@"}, "steps of 0.1"},
        BadCase{"balance_out_of_range",
                {"--standard", "--standard-balance", "0", "@"},
                "from 1 (more video) to 5"},
        BadCase{"sd_deluxe_without_width",
                {"--standard", "--sd-deluxe", "--standard-width", "none", "@"},
                "needs a new width"},
        BadCase{"flag_with_value", {"--preview=1", "@"}, "--preview takes no value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, UndecodableSourceFailsAfterTheProbeAndIsListed) {
    // The file is 4096 bytes of 'x' with an .avi name. It gets past the extension check but cannot
    // be decoded.
    WriteFile(dir_ / "broken.avi", std::string(4096, 'x'));
    MakeClip(dir_ / "good.avi", 160, 120, 1);
    const RunOutput r = RunCli({"--preview", dir_ / "broken.avi", dir_ / "good.avi"});
    // One failed source makes the exit code 1. The Failed list numbers each entry as
    // [position/total].
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("frame-rate probe failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed:\n  [1/2] broken.avi:"), std::string::npos) << r.output;
    // The good source after it still runs.
    EXPECT_TRUE(FfProbe(dir_ / "good_preview.mp4").ok) << r.output;
    EXPECT_TRUE(WorkLeftovers().empty());
}

// Sources the frame server refuses: each failure line carries the probe's own message.
TEST_F(Cli, ProbeFailureLinesCarryTheFrameServersMessage) {
    std::string made;
    // An audio-only AVI made from a sine tone, so the probe finds no video track.
    ASSERT_EQ(RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.5",
                       "-c:a", "pcm_s16le", dir_ / "sound.avi"},
                      &made),
              0)
        << made;
    WriteFile(dir_ / "bad.avs", "\r\nNoSuchFilter(1)\r\n");
    const RunOutput r = RunCli({"--deluxe", dir_ / "sound.avi", dir_ / "bad.avs"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const size_t failed = r.output.find("Failed:\n");
    ASSERT_NE(failed, std::string::npos) << r.output;
    const std::string list = r.output.substr(failed);
    EXPECT_NE(list.find("[1/2] sound.avi:"), std::string::npos) << r.output;
    EXPECT_NE(list.find("has no video track"), std::string::npos) << r.output;
    EXPECT_NE(list.find("[2/2] bad.avs:"), std::string::npos) << r.output;
    EXPECT_NE(list.find("bad.avs, line 2: there is no function named 'NoSuchFilter'"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(WorkLeftovers().empty());
}

// Damaged sources through the whole job: one undecodable picture of an mpeg4 AVI, one
// undecodable AC3 frame. The MP4 is made (exit 0), the summary lists the damage under it, and
// its sound is as long as the clean clip's.
struct DamageCase {
    const char* name;
    // The chunk-kind code searched for in the AVI.
    const char* kind;  // the AVI chunk kind damaged
    const char* said;  // in the summary's warning
};

class CliDamage : public Cli, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(CliDamage, TheSummaryNamesTheConcealedDamageAndTheSoundKeepsItsLength) {
    // Two identical clips, so the damaged one can be compared with the clean one.
    const ClipSpec spec{.seconds = 4, .quality = 3, .gop = 12, .audioCodec = "ac3"};
    ASSERT_TRUE(tv::test::MakeClip(dir_ / "clean.avi", spec));
    ASSERT_TRUE(tv::test::MakeClip(dir_ / "clip.avi", spec));
    // The first call, with no chunk indices, gives the count of chunks of that kind. That count is
    // the total in the expected warning.
    const int chunks = DamageAviChunks(dir_ / "clip.avi", GetParam().kind, {});
    // Only the middle chunk is damaged: of 100 chunks, index 50.
    DamageAviChunks(dir_ / "clip.avi", GetParam().kind, {chunks / 2});
    // The clean clip comes first, so its summary line must be followed directly by the "[2/2]"
    // line.
    const RunOutput r = RunCli({"--deluxe", dir_ / "clean.avi", dir_ / "clip.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string made = "deluxe -> " + (dir_ / "clip_deluxe.mp4") + "\n    warning: \"" +
                             (dir_ / "clip.avi") + "\": 1 of " + std::to_string(chunks) + " " +
                             GetParam().said;
    EXPECT_NE(r.output.find(made), std::string::npos) << r.output;
    // The clean clip's summary line has no warning under it.
    EXPECT_NE(r.output.find("deluxe -> " + (dir_ / "clean_deluxe.mp4") + "\n[2/2]"),
              std::string::npos)
        << r.output;
    // Reads the first audio stream's duration. If the output is empty, atof gives 0 and the checks
    // below fail.
    auto soundLength = [](const std::string& file) {
        const RunOutput p =
            RunCaptured({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=duration", "-of", "csv=p=0", file});
        return std::atof(p.output.c_str());
    };
    const double clean = soundLength(dir_ / "clean_deluxe.mp4");
    EXPECT_NEAR(clean, 4.0, 0.05);
    // The damaged clip's sound must match the clean one's to within 1 ms, so the concealed frame
    // kept its length.
    EXPECT_NEAR(soundLength(dir_ / "clip_deluxe.mp4"), clean, 0.001);
    EXPECT_NEAR(FfProbe(dir_ / "clip_deluxe.mp4").duration, 4.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CliDamage,
    ::testing::Values(DamageCase{"picture", "dc", "video frames could not be decoded"},
                      DamageCase{"sound", "wb", "sound packets could not be decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, SourcesRunOneAfterAnother) {
    MakeClip(dir_ / "a.avi", 160, 120, 1);
    MakeClip(dir_ / "b.avi", 320, 240, 1);
    const RunOutput r = RunCli({"--preview", dir_ / "a.avi", dir_ / "b.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(FfProbe(dir_ / "a_preview.mp4").width, 160);
    EXPECT_EQ(FfProbe(dir_ / "b_preview.mp4").width, 320);
    // Every stage of the first source ends before the second one's first.
    const size_t lastA = r.output.rfind("[1/2] a.avi");
    const size_t firstB = r.output.find("[2/2] b.avi");
    ASSERT_NE(lastA, std::string::npos) << r.output;
    ASSERT_NE(firstB, std::string::npos) << r.output;
    EXPECT_LT(lastA, firstB) << r.output;
    EXPECT_TRUE(WorkLeftovers().empty());
}

TEST_F(Cli, ModeThatFailsGivesExitOneAndIsListed) {
    // A ready clip.m4a beside the source replaces the deluxe mode's audio; a broken one makes
    // that mode's muxing fail, while the preview (which encodes its own audio) succeeds.
    MakeClip(dir_ / "clip.avi", 160, 120, 1);
    // These bytes are not a valid m4a, so the deluxe mux fails while the preview does not.
    WriteFile(dir_ / "clip.m4a", "not an m4a");
    const RunOutput r = RunCli({"--preview", "--deluxe", dir_ / "clip.avi"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_TRUE(FfProbe(dir_ / "clip_preview.mp4").ok) << r.output;
    EXPECT_FALSE(Exists(dir_ / "clip_deluxe.mp4"));
    EXPECT_NE(r.output.find("clip.avi  deluxe mux  failed"), std::string::npos) << r.output;
    // The failed mode appears both in its stage line and in the Failed list, and it is given no
    // "->" result line.
    EXPECT_NE(r.output.find("Failed:\n  clip.avi: deluxe: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("preview -> "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("deluxe -> "), std::string::npos) << r.output;
    EXPECT_TRUE(WorkLeftovers().empty());
}

// Reads a started run's output to its end.
std::string Drain(Process& p) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // The output is read until Read returns 0 or less, and only then does it wait. A child blocked
    // on a full pipe would never end otherwise.
    while ((n = p.Read(buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    p.Wait();
    return out;
}

// Two runs share the same settings file and the same cache. Their work must not mix, and both must
// clean up.
TEST_F(Cli, TwoRunsAtOnceDoNotCollide) {
    MakeClip(dir_ / "a.avi", 320, 240, 3);
    MakeClip(dir_ / "b.avi", 160, 120, 3);
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    Process a, b;
    ASSERT_TRUE(
        a.Start({cli_, "--settings", settings_, "--preview", "--deluxe", dir_ / "a.avi"}, o));
    ASSERT_TRUE(
        b.Start({cli_, "--settings", settings_, "--preview", "--deluxe", dir_ / "b.avi"}, o));
    std::string outB;
    // b's output is drained on its own thread while a is read here, so neither run stalls on a
    // full pipe.
    std::thread tb([&] { outB = Drain(b); });
    const std::string outA = Drain(a);
    tb.join();
    EXPECT_EQ(a.ExitCode(), 0) << outA;
    EXPECT_EQ(b.ExitCode(), 0) << outB;
    for (const char* f : {"a_preview.mp4", "a_deluxe.mp4", "b_preview.mp4", "b_deluxe.mp4"}) {
        const ProbeInfo p = FfProbe(dir_ / f);
        EXPECT_TRUE(p.ok) << f;
        EXPECT_NEAR(p.duration, 3.0, 0.1) << f;
    }
    EXPECT_EQ(FfProbe(dir_ / "a_deluxe.mp4").width, 320);
    EXPECT_EQ(FfProbe(dir_ / "b_deluxe.mp4").width, 160);
    EXPECT_TRUE(WorkLeftovers().empty());
}

struct StopCase {
    const char* name;
    int signal;
    // The expected exit code is 128 plus the signal number: 143 for SIGTERM (15), 130 for SIGINT
    // (2).
    int exitCode;
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class CliStop : public Cli, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStop, SignalDuringARunLeavesNothingBehind) {
    const StopCase& c = GetParam();
    // A 20-second 640×480 clip is long enough that the encoder is still working when the signal
    // comes.
    MakeClip(dir_ / "clip.avi", 640, 480, 20);
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    o.newProcessGroup = true;
    Process cli;
    ASSERT_TRUE(
        cli.Start({cli_, "--settings", settings_, "--deluxe", "--preview", dir_ / "clip.avi"}, o));
    // Wait until x264 runs on the deluxe mode (the preview is done by then), or on preview.
    std::string out;
    char buf[4096];
    // Output is read until a "video" stage appears, with each wait allowed up to 60 s.
    while (out.find("video") == std::string::npos) {
        ASSERT_TRUE(cli.WaitOutput(60000)) << out;
        const ssize_t n = cli.Read(buf, sizeof buf);
        ASSERT_GT(n, 0) << out;
        out.append(buf, static_cast<size_t>(n));
    }
    // This gives x264 time to start. The check below confirms that a tool naming the cache is
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_FALSE(ProcessesMentioning(cache_).empty()) << "x264 should be running";
    ::kill(cli.Pid(), c.signal);
    ssize_t n;
    // The rest of the output is read until it ends, so the "stopped by" line is collected before
    // waiting.
    while ((n = cli.Read(buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(cli.Wait(30000));
    EXPECT_EQ(cli.ExitCode(), c.exitCode) << out;
    EXPECT_NE(out.find("stopped by"), std::string::npos) << out;
    EXPECT_TRUE(ProcessesMentioning(cache_).empty());
    // No tool reading the source may outlive the run either.
    EXPECT_TRUE(ProcessesMentioning(dir_ / "clip.avi").empty());
    EXPECT_FALSE(Exists(dir_ / "clip_preview.mp4"));
    EXPECT_FALSE(Exists(dir_ / "clip_deluxe.mp4"));
    EXPECT_TRUE(WorkLeftovers().empty());
    // Nothing else beside the clip: no temporary MP4 of the muxer either.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path()))
        ++files;
    // Only the three entries that existed before the run may remain.
    EXPECT_EQ(files, 3);  // cache/, Tessavel.ini, clip.avi
}

INSTANTIATE_TEST_SUITE_P(Signals, CliStop,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM, 143},
                                           StopCase{"SIGINT", SIGINT, 130}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terminal the stage line is rewritten in place; elsewhere lines are plain.
TEST_F(Cli, LiveLineOnATerminalPlainLinesElsewhere) {
    MakeClip(dir_ / "clip.avi", 320, 240, 2);
    const RunOutput plain = RunCli({"--deluxe", dir_ / "clip.avi"});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    // When the output is not a terminal, no carriage return may appear: every stage gets its own
    // line.
    EXPECT_EQ(plain.output.find('\r'), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("clip.avi  deluxe video  done in"), std::string::npos)
        << plain.output;
    EXPECT_NE(plain.output.find("clip.avi  deluxe mux  done in"), std::string::npos)
        << plain.output;

    // The first MP4 is removed, so the second run writes clip_deluxe.mp4 again instead of taking a
    // new name.
    std::filesystem::remove(dir_ / "clip_deluxe.mp4");
    // script(1) gives the run a pseudo-terminal.
    const std::string cmd = cli_ + " --settings " + settings_ + " --deluxe " + (dir_ / "clip.avi");
    // With -q script prints no banner, -e passes on the command's exit code, -f flushes as output
    // arrives, and /dev/null discards the typescript.
    const RunOutput tty = RunCaptured({"script", "-qefc", cmd, "/dev/null"});
    ASSERT_EQ(tty.exitCode, 0) << tty.output;
    EXPECT_NE(tty.output.find("\rclip.avi  deluxe video"), std::string::npos) << tty.output;
    EXPECT_NE(tty.output.find("ETA"), std::string::npos) << tty.output;
    // "\x1b[K" clears the rest of the terminal line after a rewritten stage line.
    EXPECT_NE(tty.output.find("\x1b[K"), std::string::npos) << tty.output;
}

TEST_F(Cli, HelpDocumentsEveryOption) {
    const RunOutput r = RunCaptured({cli_, "--help"});
    ASSERT_EQ(r.exitCode, 0);
    // Besides every option, the help must explain the exit codes and what SIGTERM does.
    for (const char* opt :
         {"--preview", "--standard", "--deluxe", "--author", "--title", "--debug", "--preview-rate",
          "--preview-balance", "--preview-width", "--standard-rate", "--standard-balance",
          "--standard-width", "--sd-deluxe", "--no-sd-deluxe", "--settings", "--version",
          "Exit status", "SIGTERM"})
        EXPECT_NE(r.output.find(opt), std::string::npos) << opt;
}

// The names in a folder, hidden ones too, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
    // directory_iterator lists names starting with a dot too. std::sort compares bytes, so "."
    // comes before uppercase, and uppercase before lowercase.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Cli, TwoRunsOnOneSourceAtOnceGiveTwoMp4s) {
    MakeClip(dir_ / "clip.avi", 160, 120, 2);
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    Process a, b;
    // Both choose clip_deluxe.mp4 at their start; the later rename goes to the next free name.
    ASSERT_TRUE(a.Start({cli_, "--settings", settings_, "--deluxe", dir_ / "clip.avi"}, o));
    ASSERT_TRUE(b.Start({cli_, "--settings", settings_, "--deluxe", dir_ / "clip.avi"}, o));
    std::string outB;
    std::thread tb([&] { outB = Drain(b); });
    const std::string outA = Drain(a);
    tb.join();
    EXPECT_EQ(a.ExitCode(), 0) << outA;
    EXPECT_EQ(b.ExitCode(), 0) << outB;
    // Exactly one extra name, clip1_deluxe.mp4, shows that the second rename took the next free
    // name and that no temporary file was left.
    EXPECT_EQ(NamesIn(dir_.Path()),
              (std::vector<std::string>{"Tessavel.ini", "cache", "clip.avi", "clip1_deluxe.mp4",
                                        "clip_deluxe.mp4"}));
    for (const char* f : {"clip_deluxe.mp4", "clip1_deluxe.mp4"}) {
        const ProbeInfo p = FfProbe(dir_ / f);
        EXPECT_TRUE(p.ok) << f;
        EXPECT_EQ(p.audio, "aac") << f;
        EXPECT_NEAR(p.duration, 2.0, 0.1) << f;
    }
    // The run that got the other name says so.
    const std::string renamed =
        "deluxe -> " + (dir_ / "clip1_deluxe.mp4") + "  (clip_deluxe.mp4 was taken)";
    EXPECT_NE((outA + outB).find(renamed), std::string::npos) << outA << outB;
    EXPECT_TRUE(WorkLeftovers().empty());
}

// A copy of tessavel-cli in a folder of its own, with the build's tools except those replaced.
class CliOwnTools : public Cli {
  protected:
    // The parent's SetUp runs first, because cli_ must point at the build's binary before it is
    // copied. After that, cli_ and RunCli use the copy.
    void SetUp() override {
        Cli::SetUp();
        std::filesystem::create_directories(exe_ / "tools");
        std::filesystem::copy_file(cli_, exe_ / "tessavel-cli");
        cli_ = exe_ / "tessavel-cli";
        // "temp" is left out, and every other tool is linked, so the copy has the build's tools.
        for (const auto& e : std::filesystem::directory_iterator(BinDir() + "tools"))
            if (e.path().filename() != "temp")
                std::filesystem::create_symlink(e.path(),
                                                exe_ / ("tools/" + e.path().filename().string()));
    }
    void ReplaceTool(const std::string& tool, const std::string& body) {
        const std::string path = exe_ / ("tools/" + tool);
        // The symlink is removed first, because writing through the link would overwrite the
        // build's real tool.
        std::filesystem::remove(path);
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    void RestoreTool(const std::string& tool) {
        std::filesystem::remove(exe_ / ("tools/" + tool));
        std::filesystem::create_symlink(BinDir() + "tools/" + tool, exe_ / ("tools/" + tool));
    }
    TempDir exe_{"tv_cli_exe_"};
};

TEST_F(CliOwnTools, AKilledRunLeavesNoMp4UnderItsNameAndTheNextRunCleansUpAfterIt) {
    MakeClip(dir_ / "clip.avi", 64, 48, 1);
    const std::string marker = dir_ / "tagging";
    // The tagging run (the third) waits: the first two have written the MP4 by then.
    ReplaceTool("MP4Box", "case \"$*\" in *-itags*) : > '" + marker +
                              "'; exec sleep 60 ;; esac\nexec '" + BinDir() +
                              "tools/MP4Box' \"$@\"");
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    Process cli;
    ASSERT_TRUE(cli.Start({cli_, "--settings", settings_, "--deluxe", dir_ / "clip.avi"}, o));
    // The marker is polled for up to 1200 × 100 ms = 120 s.
    for (int i = 0; i < 1200 && !Exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Exists(marker));
    ::kill(cli.Pid(), SIGKILL);
    cli.Wait();
    // Its tools die with it.
    for (int i = 0; i < 100 && !ProcessesMentioning(exe_.Path()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ProcessesMentioning(exe_.Path()).empty());
    std::filesystem::remove(marker);
    // Nothing under the final name; the MP4 so far is a hidden temporary, the work folder stays.
    std::vector<std::string> names = NamesIn(dir_.Path());
    // The four names are the hidden partial MP4, the settings file, the cache folder and the clip.
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    // rfind with start 0 returns 0 only when the name begins with the prefix.
    EXPECT_EQ(names[0].rfind(".clip_deluxe.part-", 0), 0u) << names[0];
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"Tessavel.ini", "cache", "clip.avi"}));
    EXPECT_FALSE(WorkLeftovers().empty());

    // The next run takes the name and removes what the dead run left.
    RestoreTool("MP4Box");
    // This run uses the restored MP4Box, so it tags and finishes normally.
    const RunOutput r = RunCli({"--deluxe", dir_ / "clip.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(NamesIn(dir_.Path()),
              (std::vector<std::string>{"Tessavel.ini", "cache", "clip.avi", "clip_deluxe.mp4"}));
    EXPECT_EQ(FfProbe(dir_ / "clip_deluxe.mp4").audio, "aac");
    EXPECT_TRUE(WorkLeftovers().empty());
}

TEST_F(Cli, ASignalEndsABlockingProbe) {
    // The script's clip is a FIFO nobody writes: opening it blocks the frame-rate probe.
    const std::string fifo = dir_ / "pipe.avi";
    // Nobody ever writes to the FIFO, so opening it blocks indefinitely.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(dir_ / "clip.avs", "AviSource(\"" + fifo + "\")\r\n");
    ProcessOptions o;
    o.captureOutput = true;
    o.niceness = 0;
    o.newProcessGroup = true;
    Process cli;
    ASSERT_TRUE(cli.Start({cli_, "--settings", settings_, "--deluxe", dir_ / "clip.avs"}, o));
    // The probe is polled for up to 600 × 100 ms = 60 s.
    for (int i = 0; i < 600 && ProcessesMentioning(cache_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(ProcessesMentioning(cache_).empty()) << "the probe should be running";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(cli.Pid(), SIGTERM);
    const std::string out = Drain(cli);
    // 143 is 128 plus SIGTERM's 15: even a blocked probe ends the run with the signal's code.
    EXPECT_EQ(cli.ExitCode(), 143) << out;
    EXPECT_NE(out.find("stopped by SIGTERM"), std::string::npos) << out;
    // Killed with their group; a sanitizer build's process may take a moment to be gone.
    bool gone = false;
    // Up to 40 × 50 ms = 2 s are allowed for the killed group to disappear.
    for (int i = 0; i < 40 && !(gone = ProcessesMentioning(cache_).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(WorkLeftovers().empty());
    // Only the script and the FIFO remain beside the settings and cache. No MP4 or partial file is
    // left.
    EXPECT_EQ(NamesIn(dir_.Path()),
              (std::vector<std::string>{"Tessavel.ini", "cache", "clip.avs", "pipe.avi"}));
}

TEST_F(Cli, NamesArePrintedEscapedAndPathsResolvedThroughLinks) {
    // A name with an escape sequence that would turn a terminal red.
    const std::string red = "a\x1b[31mred.avi";
    MakeClip(dir_ / red, 64, 48, 1);
    const RunOutput named = RunCli({"--deluxe", dir_ / red});
    // The job refuses a control character in a source path; the refusal names it escaped.
    EXPECT_EQ(named.exitCode, 1) << named.output;
    EXPECT_EQ(named.output.find('\x1b'), std::string::npos) << named.output;
    // ESC is printed as \x1B with uppercase hex, so the output carries no raw escape byte.
    EXPECT_NE(named.output.find("tessavel-cli: a\\x1B[31mred.avi: The source path cannot be used"),
              std::string::npos)
        << named.output;
    EXPECT_NE(named.output.find("Failed:\n  a\\x1B[31mred.avi: "), std::string::npos)
        << named.output;
    // The name contains ESC and BEL, which would set a terminal title. A missing file is refused
    // before any job, hence exit 2.
    const RunOutput missing = RunCli({"--deluxe", dir_ / "gone\x1b]0;title\x07.avi"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.output.find('\x1b'), std::string::npos) << missing.output;
    EXPECT_NE(missing.output.find("gone\\x1B]0;title\\x07.avi: no such file"), std::string::npos)
        << missing.output;

    // link -> real/sub: link/.. is real, not the folder that holds the link.
    std::filesystem::create_directories(dir_ / "real/sub");
    std::filesystem::create_symlink(dir_ / "real/sub", dir_ / "link");
    MakeClip(dir_ / "real/clip.avi", 64, 48, 1);
    // The path resolves through the link: link/.. is real, so the source is real/clip.avi and the
    // MP4 is written next to it.
    const RunOutput linked = RunCli({"--deluxe", dir_ / "link/../clip.avi"});
    ASSERT_EQ(linked.exitCode, 0) << linked.output;
    EXPECT_TRUE(FfProbe(dir_ / "real/clip_deluxe.mp4").ok);
    EXPECT_FALSE(Exists(dir_ / "clip_deluxe.mp4"));
}

}  // namespace
}  // namespace tv::test
