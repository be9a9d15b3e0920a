#pragma once

#include <string>
#include <vector>

#include "job/Sequencer.h"

namespace tv {

// What the job runner tells a front end, one struct per kind of event. Texts are left to the
// front end: it formats these with the status texts of job/.

// A launcher has chosen the next stage; the progress starts over at 0 without the titles.
struct StageStartedEvent {
    int mode = 0;                   // 1 preview, 2 standard, 3 deluxe
    std::string modeName;           // the mode's name in the job's language
    StageValue stage = kStageNone;  // kStageVideo, kStageAudio or kStageMux
    int pass = 0;                   // video: 1 or 2 in a two-pass mode, 0 in a single-pass one
    int passCount = 0;              // video: 2 in a two-pass mode, else 1; 0 for audio and mux
};

// A mode has ended: its MP4 is made, or the mode was given up.
struct ModeFinishedEvent {
    int mode = 0;
    std::string modeName;
    bool made = false;
    std::string message;  // when given up: the tool's last message, or why
    std::string outFile;  // the mode's MP4, under the name it was given
    // The name chosen at Start; outFile differs when that name was taken meanwhile.
    std::string plannedFile;
    // Damage in the source that was concealed to make the MP4 (one line per damaged track,
    // as the tools reported it); empty when the source was whole.
    std::vector<std::string> warnings = {};
    bool Renamed() const { return made && outFile != plannedFile; }
};

// The job has ended (an aborted job never ends this way). Every mode it worked, in the order
// they were worked.
struct JobFinishedEvent {
    std::vector<ModeFinishedEvent> made;
    std::vector<ModeFinishedEvent> failed;
    bool Ok() const { return failed.empty(); }
};

}  // namespace tv
