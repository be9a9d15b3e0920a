#pragma once

#include <array>
#include <string>
#include <vector>

namespace tv {

// The runtime texts of the interface in one language, and the horizontal offsets of the three
// message boxes that are placed relative to the main window.
struct UiTexts {
    std::string TxtStart;                  // Start button at idle
    std::string TxtIdle;                   // status label at idle
    std::string TxtDone;                   // status and title when a job has finished
    std::string TxtSelectFile;             // error when Start has no source
    int OffSelectFile = 0;                 // X offset of that message
    std::string TxtVideo;                  // video status prefix
    std::array<std::string, 4> ModeNames;  // [1] preview, [2] standard, [3] deluxe; [0] unused
    std::string TxtPass;                   // two-pass status
    std::string TxtOf;                     // two-pass status
    std::string TxtHalt;                   // Start button while encoding
    std::string TxtAudio;                  // audio status prefix
    std::string TxtMuxing;                 // muxing status prefix
    std::string TxtHaltQuit;               // close confirmation
    int OffHaltQuit = 0;                   // X offset of that message
    std::string TxtPrevSettings;           // settings dialog caption, preview
    std::string TxtStdSettings;            // settings dialog caption, standard
    std::string TxtExit;                   // Start button when finished
    std::string TxtHelpError;              // help file missing
    int OffHelpError = 0;                  // X offset of that message
    std::string TxtNeedAviSynth;           // frame server missing

    // A job in which some modes failed ends with TxtFailed followed by their names, joined by
    // ", ", instead of TxtDone.
    std::string TxtFailed;
    // Heading of the list of the failed modes' messages that a front end may show at the end.
    std::string TxtFailedList;
    // Added to the final status for an MP4 that went under another name than the one chosen at
    // Start (that name was taken meanwhile): "preview saved as clip1_preview.mp4".
    std::string TxtSavedAs;
    std::string TxtConcealed;  // after a mode's name: its MP4 was made over damage in the source
};

// The Russian or the English column.
UiTexts MakeUiTexts(bool russian);

// The status that ends a job: TxtDone when no mode failed, otherwise TxtFailed and the names
// of the failed modes in the order they were worked.
std::string FinalStatusText(const UiTexts& texts, const std::vector<std::string>& failedModeNames);

// "preview saved as clip1_preview.mp4": the mode's name and the MP4's file name.
std::string SavedAsText(const UiTexts& texts, const std::string& modeName,
                        const std::string& fileName);

// "Done! (deluxe: damaged source concealed)": the final status with the modes whose MP4 was made
// over concealed damage; the final status alone when there are none.
std::string ConcealedStatusText(const UiTexts& texts, const std::string& finalStatus,
                                const std::vector<std::string>& concealedModeNames);

}  // namespace tv
