/*
 * Checks the builders of the job's tool commands against fixed tool and work folders. Each builder
 * returns a Command that is compared both as rendered text, quoted for a batch script, and as an
 * argv list, so the two forms must stay in step. The tests also cover the probe's script and batch
 * lines, the doubling of percent signs in batch lines, and when a finished AAC beside the source
 * is reused. They also cover the parsing of the encoder's progress records, including one run
 * against a real x264 when it and ffmpeg are installed.
 */
#include "job/Commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/Process.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// Tools under /opt/E/tools/ and work files under its temp folder; every expected string below is
// spelled out from these folders, so changing them means changing each expectation.
ToolPaths OptE() {
    return ToolPaths::WithWorkDir("/opt/E/", "Tessavel", "/opt/E/tools/temp/");
}

// The records SetDefaults gives, filled for the source at 23.976 fps; tests pick wm[kPreview],
// wm[kStandard] or wm[kDeluxe] from the result.
WorkModes FilledDefaults(const std::string& source, ModeTicks ticks = ModeTicks{true, true, true}) {
    WorkModes wm;
    SetDefaults(wm);
    FillWM(wm, ticks, source, "23.976");
    return wm;
}

TEST(VideoCommandTest, PreviewFirstPassRendersTheFullTemplate) {
    const WorkModes wm = FilledDefaults("/nonexistent/v/clip.avi");
    // Frame rate 24, pass 1. In these tests --keyint is ten times the rate and --min-keyint the
    // rate itself: 24 gives 240 and 24 here, and 30 gives 300 and 30 below.
    const Command c = VideoCommand(OptE(), wm[kPreview], 24, 1);
    EXPECT_EQ(
        c.Render(),
        "\"/opt/E/tools/x264\" --slow-firstpass --ref 4 --trellis 2 --b-adapt 2 --direct auto "
        "--partitions all --no-psy --keyint 240 --min-keyint 24 --ratetol 100.0 --level 4.1 "
        "--subme 10 --bitrate 481 --stats \"/opt/E/tools/temp/stats.log\" --pass 1 -o "
        "\"/opt/E/tools/temp/video.264\" \"/opt/E/tools/temp/Vid.avs\"");
    // Argv holds the same tokens without quotes: 32 entries, with the stats path at 26 just after
    // --stats and the script last at 31.
    const std::vector<std::string> argv = c.Argv();
    ASSERT_EQ(argv.size(), 32u);
    EXPECT_EQ(argv[0], "/opt/E/tools/x264");
    EXPECT_EQ(argv[26], "/opt/E/tools/temp/stats.log");
    EXPECT_EQ(argv[31], "/opt/E/tools/temp/Vid.avs");
}

TEST(VideoCommandTest, SinglePassHasNoStatisticsOptions) {
    const WorkModes wm = FilledDefaults("/nonexistent/v/clip.avi");
    EXPECT_FALSE(IsTwoPass(kDeluxe, wm[kDeluxe]));
    EXPECT_TRUE(IsTwoPass(kPreview, wm[kPreview]));
    EXPECT_TRUE(IsTwoPass(kStandard, wm[kStandard]));
    // A copy of the two-pass standard record with CrfOn set is single-pass, so CrfOn alone decides
    // it here.
    WMR crf = wm[kStandard];
    crf.CrfOn = 1;
    EXPECT_FALSE(IsTwoPass(kStandard, crf));
    // The single-pass deluxe command carries kCrfOpts where the two-pass form has --ratetol
    // through --pass; pass 0 adds no --stats or --pass.
    EXPECT_EQ(
        VideoCommand(OptE(), wm[kDeluxe], 30, 0).Render(),
        "\"/opt/E/tools/x264\" --slow-firstpass --ref 4 --trellis 2 --b-adapt 2 --direct auto "
        "--partitions all --no-psy --keyint 300 --min-keyint 30 " +
            std::string(kCrfOpts) +
            " -o \"/opt/E/tools/temp/video.264\" \"/opt/E/tools/temp/Vid.avs\"");
    // Pass 2 of the standard mode names the same stats file as pass 1 and puts --pass 2 just
    // before -o.
    EXPECT_NE(VideoCommand(OptE(), wm[kStandard], 24, 2)
                  .Render()
                  .find("--stats \"/opt/E/tools/temp/stats.log\" --pass 2 -o"),
              std::string::npos);
}

TEST(ProbeTest, ScriptAndBatchLines) {
    EXPECT_EQ(ProbeScriptLines("/v/clip.avi"),
              (std::vector<std::string>{"AviSource(\"/v/clip.avi\")"}));
    EXPECT_EQ(ProbeBatchLines(OptE()),
              (std::vector<std::string>{
                  "\"/opt/E/tools/x264\" --frames 1 --preset ultrafast --no-psy -o "
                  "\"/opt/E/tools/temp/raw.264\" \"/opt/E/tools/temp/Vid.avs\"",
                  "\"/opt/E/tools/MediaInfo\" \"/opt/E/tools/temp/raw.264\" "
                  "--Inform=Video;%%FrameRate%% --logfile=\"/opt/E/tools/temp/fps.txt\""}));
    // Run directly, the MediaInfo command has single percent signs and no quotes around the
    // logfile path, unlike its batch line above, where the percent signs are doubled.
    EXPECT_EQ(ProbeMediaInfoCommand(OptE()).Argv(),
              (std::vector<std::string>{"/opt/E/tools/MediaInfo", "/opt/E/tools/temp/raw.264",
                                        "--Inform=Video;%FrameRate%",
                                        "--logfile=/opt/E/tools/temp/fps.txt"}));
}

TEST(BatchLineTest, PercentSignsFromValuesAreDoubled) {
    // A work folder whose name holds "100% " shows that percent signs taken from paths are doubled
    // as well, not only those in the fixed templates.
    const ToolPaths p =
        ToolPaths::WithWorkDir("/opt/100% E/", "Tessavel", "/opt/100% E/tools/temp/");
    EXPECT_EQ(ProbeBatchLines(p)[0],
              "\"/opt/100%% E/tools/x264\" --frames 1 --preset ultrafast --no-psy -o "
              "\"/opt/100%% E/tools/temp/raw.264\" \"/opt/100%% E/tools/temp/Vid.avs\"");
    Command c;
    // Quoted wraps its argument in double quotes and Plain adds it bare; BatchLine doubles each
    // percent sign and leaves the pipe sign inside the quotes as it is.
    c.Quoted("a|b %PATH%").Plain("x");
    EXPECT_EQ(BatchLine(c), "\"a|b %%PATH%%\" x");
}

TEST(AudioBatchLineTest, StandardDefaultsAndConstantQuality) {
    const WorkModes wm = FilledDefaults("/nonexistent/v/clip.avi");
    // In the standard mode wavi reads the script and pipes into neroAacEnc at the fixed -br
    // 133120; the "-" arguments join the two ends of the pipe.
    EXPECT_EQ(AudioBatchLine(OptE(), wm[kStandard]),
              "\"/opt/E/tools/wavi\" \"/opt/E/tools/temp/Vid.avs\" - | \"/opt/E/tools/neroAacEnc\" "
              "-ignorelength -br 133120 -if - -of \"/opt/E/tools/temp/Snd.m4a\"");
    // The deluxe record gives -q 0.8 in place of the bitrate.
    EXPECT_EQ(AacCommand(OptE(), wm[kDeluxe]).Argv(),
              (std::vector<std::string>{"/opt/E/tools/neroAacEnc", "-ignorelength", "-q", "0.8",
                                        "-if", "-", "-of", "/opt/E/tools/temp/Snd.m4a"}));
    EXPECT_EQ(WaviCommand(OptE()).Argv(),
              (std::vector<std::string>{"/opt/E/tools/wavi", "/opt/E/tools/temp/Vid.avs", "-"}));
}

TEST(MuxCommandsTest, TheThreeRunsRenderTheTemplates) {
    const WorkModes wm = FilledDefaults("/nonexistent/v/clip.avi");
    const WMR& dx = wm[kDeluxe];
    // The output is the source's folder and stem plus the mode's suffix: clip.avi becomes
    // clip_deluxe.mp4.
    EXPECT_EQ(MuxVideoCommand(OptE(), dx).Render(),
              "\"/opt/E/tools/MP4Box\" -add \"/opt/E/tools/temp/video.264\" -new "
              "\"/nonexistent/v/clip_deluxe.mp4\"");
    EXPECT_EQ(MuxCommand(OptE(), dx, "/opt/E/tools/temp/Snd.m4a").Render(),
              "\"/opt/E/tools/MP4Box\" -add \"/opt/E/tools/temp/video.264\" -add "
              "\"/opt/E/tools/temp/Snd.m4a\" -new \"/nonexistent/v/clip_deluxe.mp4\"");
    // The empty title becomes "Unknown"; the tool tag is "Tessavel GUI " plus the version plus the
    // suffix, and -name holds "1=Tessavel " plus the version. Rendered, each tag value is quoted
    // inside the one argument; in Argv the values are bare.
    const Command tags = MuxTagsCommand(OptE(), dx, "Someone", "", "3.6", false);
    EXPECT_EQ(tags.Render(),
              "\"/opt/E/tools/MP4Box\" -itags "
              "artist=\"Someone\":name=\"Unknown\":tool=\"Tessavel GUI 3.6_deluxe\" -name "
              "1=\"Tessavel 3.6\" \"/nonexistent/v/clip_deluxe.mp4\"");
    EXPECT_EQ(tags.Argv(), (std::vector<std::string>{
                               "/opt/E/tools/MP4Box", "-itags",
                               "artist=Someone:name=Unknown:tool=Tessavel GUI 3.6_deluxe", "-name",
                               "1=Tessavel 3.6", "/nonexistent/v/clip_deluxe.mp4"}));
    // With the last argument true, the tags command keeps only the MP4, dropping -itags, -name,
    // author and title.
    EXPECT_EQ(MuxTagsCommand(OptE(), dx, "Someone", "T", "3.6", true).Render(),
              "\"/opt/E/tools/MP4Box\" \"/nonexistent/v/clip_deluxe.mp4\"");
}

TEST(MuxCommandsTest, TagTextsCannotChangeArgumentsOrTags) {
    const WorkModes wm = FilledDefaults("/nonexistent/v/clip.avi");
    struct Case {
        std::string author, title, itags;
    };
    // Whitespace-only texts become "Unknown", other spaces are kept, a double quote stays inside
    // the one argument, a colon is escaped with a backslash so it cannot start another tag,
    // backslashes are doubled, and percent signs are left single.
    const Case cases[] = {
        {"   ", "\t\r\n", "artist=Unknown:name=Unknown:tool=Tessavel GUI 3.6_standard"},
        {"  Bob  ", "x", "artist=  Bob  :name=x:tool=Tessavel GUI 3.6_standard"},
        {"a\" -add \"/etc/passwd", "b",
         "artist=a\" -add \"/etc/passwd:name=b:tool=Tessavel GUI 3.6_standard"},
        {"x:tool=Evil", "y:name=z",
         "artist=x\\:tool=Evil:name=y\\:name=z:tool=Tessavel GUI 3.6_standard"},
        {"back\\slash\\:", "100% %PATH%",
         "artist=back\\\\slash\\\\\\::name=100% %PATH%:tool=Tessavel GUI 3.6_standard"},
    };
    // For every case argv keeps six entries with the fixed tokens at fixed indices, so no text can
    // add or move an argument.
    for (const Case& c : cases) {
        const std::vector<std::string> argv =
            MuxTagsCommand(OptE(), wm[kStandard], c.author, c.title, "3.6", false).Argv();
        ASSERT_EQ(argv.size(), 6u) << c.author;
        EXPECT_EQ(argv[1], "-itags");
        EXPECT_EQ(argv[2], c.itags);
        EXPECT_EQ(argv[3], "-name");
        EXPECT_EQ(argv[5], "/nonexistent/v/clip_standard.mp4");
    }
    // Rendered, the spaces around Bob stay inside the quotes.
    EXPECT_NE(MuxTagsCommand(OptE(), wm[kStandard], "  Bob  ", "", "3.6", false)
                  .Render()
                  .find("artist=\"  Bob  \":name=\"Unknown\""),
              std::string::npos);
}

TEST(ReadyAacTest, UsedOnlyForDeluxeOrConstantQualityWhenTheFileExists) {
    // mkdtemp makes a fresh folder, so clip.m4a does not exist until it is written below.
    char t[] = "/tmp/tvaacXXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    const std::string dir = std::string(t) + "/";
    const std::string src = dir + "clip.avi";
    EXPECT_EQ(ReadyAacFile(src), dir + "clip.m4a");
    // A dot in a folder name is not an extension: "/v.d/clip" gets ".m4a" appended.
    EXPECT_EQ(ReadyAacFile("/v.d/clip"), "/v.d/clip.m4a");
    WorkModes wm = FilledDefaults(src);
    // The ready AAC is used only once the file exists, and then for deluxe or for a standard
    // record with CrfOn, never for the default preview or standard records.
    EXPECT_FALSE(UsesReadyAac(kDeluxe, wm[kDeluxe], src));
    std::ofstream(dir + "clip.m4a") << "aac";
    EXPECT_TRUE(UsesReadyAac(kDeluxe, wm[kDeluxe], src));
    EXPECT_FALSE(UsesReadyAac(kPreview, wm[kPreview], src));
    EXPECT_FALSE(UsesReadyAac(kStandard, wm[kStandard], src));
    wm[kStandard].CrfOn = 1;
    EXPECT_TRUE(UsesReadyAac(kStandard, wm[kStandard], src));
    fs::remove_all(t);
}

// One row of the progress table: a chunk as read from the encoder, whether a percentage should be
// found, and the value expected.
struct ChunkCase {
    const char* chunk;
    bool found;
    int percent;
};
// Makes gtest print a failing row as its chunk text.
void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.chunk));
}

class ProgressChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ProgressChunks, GiveTheIntegerPartOfTheFirstRecord) {
    // -7 checks that a chunk without a valid record leaves the output untouched.
    int percent = -7;
    EXPECT_EQ(ParseProgressChunk(GetParam().chunk, &percent), GetParam().found);
    EXPECT_EQ(percent, GetParam().found ? GetParam().percent : -7);
}

// Only the first record counts, and it needs exactly one decimal digit; the integer part is kept
// without rounding (45.2 gives 45, 99.9 gives 99). A chunk cut before the opening bracket still
// parses, but a cut record with no decimal digit fails even though a whole record follows. Text
// before the record, non-digits and a value too large to hold also fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressChunks,
    ::testing::Values(ChunkCase{"[45.2%] 1234/2730 frames", true, 45},
                      ChunkCase{"[100.0%] 2730/2730 frames", true, 100},
                      ChunkCase{"[5.0%] 136/2730 frames", true, 5},
                      ChunkCase{"[99.9%] 2727/2730 frames", true, 99},
                      ChunkCase{"[45%] 1234/2730 frames", false, 0},
                      ChunkCase{"[45.25%] 1234/2730 frames", false, 0},
                      ChunkCase{"2%] 1234/2730 frames, 12 fps\r[45.3%] 1237/2730", false, 0},
                      ChunkCase{"45.2%] 1234/2730 frames", true, 45},
                      ChunkCase{"encoded 2730 frames, 45.12 fps", false, 0},
                      ChunkCase{"", false, 0},
                      ChunkCase{"[12.3%] 1/9 frames\r[13.4%] 2/9 frames\r", true, 12},
                      ChunkCase{"x264 [info]: profile High\n[1.7%] 1/60 frames", false, 0},
                      ChunkCase{"[ab.c%]", false, 0}, ChunkCase{"[99999999999.9%]", false, 0}));

// Debian's x264 on a real clip: every record it prints in a chunk of its own yields a
// percentage, and the percentages never go back.
TEST(ProgressChunksTest, RealX264OutputGivesRisingPercentages) {
    // Skips unless both tools are found on PATH by the shell.
    if (::system("command -v x264 >/dev/null && command -v ffmpeg >/dev/null") != 0)
        GTEST_SKIP() << "x264 or ffmpeg missing";
    char t[] = "/tmp/tvx264XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    const std::string dir = t;
    // ffmpeg writes 150 frames of a test pattern at 320x240 into a y4m file for x264 to read.
    ASSERT_EQ(RunProcess({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc=size=320x240:rate=25", "-frames:v", "150", "-pix_fmt", "yuv420p",
                          dir + "/clip.y4m"},
                         ProcessOptions{}),
              0);
    Process x264;
    ProcessOptions o;
    o.captureOutput = true;
    ASSERT_TRUE(
        x264.Start({"x264", "--preset", "slow", "-o", dir + "/out.264", dir + "/clip.y4m"}, o));
    std::string all;
    std::vector<int> seen;
    char buf[256];
    // Reads 256 bytes at a time until Read returns zero or less, parsing each chunk alone; a
    // record split across two reads can yield nothing, so only the presence of some percentage is
    // required.
    for (ssize_t n; (n = x264.Read(buf, sizeof buf)) > 0;) {
        const std::string chunk(buf, static_cast<size_t>(n));
        all += chunk;
        int p = 0;
        if (ParseProgressChunk(chunk, &p))
            seen.push_back(p);
    }
    x264.Wait();
    fs::remove_all(dir);
    // No "%]" in the whole output means x264 printed no record, which is a skip rather than a
    // failure.
    if (all.find("%]") == std::string::npos)
        GTEST_SKIP() << "x264 finished before its first record";
    ASSERT_FALSE(seen.empty()) << all;
    // Each percentage lies in 0..100 and none is lower than the one before.
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_GE(seen[i], 0);
        EXPECT_LE(seen[i], 100);
        if (i > 0) {
            EXPECT_GE(seen[i], seen[i - 1]);
        }
    }
}

}  // namespace
}  // namespace tv
