/*
 * Fills the runtime text table once per language. Both functions set every field of the struct, so
 * neither table leaves a field at its default.
 */
#include "ui/UiTexts.h"

namespace tv {

UiTexts RussianTexts() {
    UiTexts t;
    t.TxtStart = QStringLiteral("Старт");
    t.TxtIdle = QStringLiteral("Ожидание");
    t.TxtDone = QStringLiteral("Готово!");
    t.TxtSelectFile = QStringLiteral("Выберите файл для обработки!");
    // Each Off value belongs to the message set just before it and differs by language: 50 here
    // and 75 in the English table for the same select-a-file box.
    t.OffSelectFile = 50;
    // The leading and trailing spaces belong to the texts. Pieces joined directly, as "Video " +
    // "standard" + " pass " + "1" + " of " + "2", read "Video standard pass 1 of 2".
    t.TxtVideo = QStringLiteral("Видео ");
    t.ModeName1 = QStringLiteral("превью");
    t.ModeName2 = QStringLiteral("стандартная");
    t.ModeName3 = QStringLiteral("делюкс");
    t.TxtPass = QStringLiteral(" проход ");
    t.TxtOf = QStringLiteral(" из ");
    t.TxtHalt = QStringLiteral("Прервать");
    t.TxtAudio = QStringLiteral("Аудио ");
    t.TxtMuxing = QStringLiteral("Муксинг ");
    t.TxtHaltQuit = QStringLiteral("Кодирование в процессе. Прервать и выйти?");
    t.OffHaltQuit = 12;
    t.TxtPrevSettings = QStringLiteral("Настройки превью");
    t.TxtStdSettings = QStringLiteral("Настройки стандартной");
    t.TxtExit = QStringLiteral("Выход");
    t.TxtHelpError = QStringLiteral("Не удалось загрузить файл справки.");
    t.OffHelpError = 33;
    t.TxtNeedAviSynth = QStringLiteral("Для запуска программы необходимо установить AviSynth.");
    return t;
}

UiTexts EnglishTexts() {
    UiTexts t;
    t.TxtStart = QStringLiteral("Start");
    t.TxtIdle = QStringLiteral("Standby");
    t.TxtDone = QStringLiteral("Done!");
    t.TxtSelectFile = QStringLiteral("Select a file to encode!");
    t.OffSelectFile = 75;
    t.TxtVideo = QStringLiteral("Video ");
    t.ModeName1 = QStringLiteral("preview");
    t.ModeName2 = QStringLiteral("standard");
    t.ModeName3 = QStringLiteral("deluxe");
    t.TxtPass = QStringLiteral(" pass ");
    t.TxtOf = QStringLiteral(" of ");
    t.TxtHalt = QStringLiteral("Halt");
    t.TxtAudio = QStringLiteral("Audio ");
    t.TxtMuxing = QStringLiteral("Muxing ");
    t.TxtHaltQuit = QStringLiteral("Encoding in progress. Halt and quit?");
    t.OffHaltQuit = 45;
    t.TxtPrevSettings = QStringLiteral("Preview mode settings");
    t.TxtStdSettings = QStringLiteral("Standard mode settings");
    t.TxtExit = QStringLiteral("Exit");
    t.TxtHelpError = QStringLiteral("Error loading help file.");
    t.OffHelpError = 80;
    t.TxtNeedAviSynth = QStringLiteral("You need to install AviSynth to run this program.");
    return t;
}

}  // namespace tv
