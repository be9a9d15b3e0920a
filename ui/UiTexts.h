#pragma once

#include <QString>

namespace tv {

// The runtime texts of the interface and the x offsets of the boxes that stand over the
// main window, in one language.
struct UiTexts {
    QString TxtStart;
    QString TxtIdle;
    QString TxtDone;
    QString TxtSelectFile;
    int OffSelectFile = 0;
    QString TxtVideo;
    QString ModeName1;
    QString ModeName2;
    QString ModeName3;
    QString TxtPass;
    QString TxtOf;
    QString TxtHalt;
    QString TxtAudio;
    QString TxtMuxing;
    QString TxtHaltQuit;
    int OffHaltQuit = 0;
    QString TxtPrevSettings;
    QString TxtStdSettings;
    QString TxtExit;
    QString TxtHelpError;
    int OffHelpError = 0;
    QString TxtNeedAviSynth;
};

UiTexts RussianTexts();
UiTexts EnglishTexts();

}  // namespace tv
