/*
 * Fills UiTexts with one of two fixed language columns and composes the end-of-job status strings
 * from it. FinalStatusText gives TxtDone or a list of the failed modes. ConcealedStatusText takes
 * a final status, such as that one, and appends the modes whose sources had concealed damage.
 * SavedAsText builds a separate line for an output that got another name.
 */
#include "job/UiTexts.h"

namespace tv {

UiTexts MakeUiTexts(bool russian) {
    UiTexts t;
    // Both branches set every field. ModeNames keeps index 0 empty so that kPreview, kStandard and
    // kDeluxe index it directly, as they index WorkModes.
    if (russian) {
        t.TxtStart = "Старт";
        t.TxtIdle = "Ожидание";
        t.TxtDone = "Готово!";
        t.TxtSelectFile = "Выберите файл для обработки!";
        t.OffSelectFile = 50;
        t.TxtVideo = "Видео ";
        t.ModeNames = {"", "превью", "стандартная", "делюкс"};
        t.TxtPass = " проход ";
        t.TxtOf = " из ";
        t.TxtHalt = "Прервать";
        t.TxtAudio = "Аудио ";
        t.TxtMuxing = "Муксинг ";
        t.TxtHaltQuit = "Кодирование в процессе. Прервать и выйти?";
        t.OffHaltQuit = 12;
        t.TxtPrevSettings = "Настройки превью";
        t.TxtStdSettings = "Настройки стандартной";
        t.TxtExit = "Выход";
        t.TxtHelpError = "Не удалось загрузить файл справки.";
        t.OffHelpError = 33;
        t.TxtNeedAviSynth = "Для запуска программы необходимо установить AviSynth.";
        t.TxtFailed = "Ошибка: ";
        t.TxtFailedList = "Не удалось выполнить режимы:";
        t.TxtSavedAs = " сохранено как ";
        t.TxtConcealed = ": повреждения источника скрыты";
    } else {
        t.TxtStart = "Start";
        t.TxtIdle = "Standby";
        t.TxtDone = "Done!";
        t.TxtSelectFile = "Select a file to encode!";
        t.OffSelectFile = 75;
        t.TxtVideo = "Video ";
        t.ModeNames = {"", "preview", "standard", "deluxe"};
        t.TxtPass = " pass ";
        t.TxtOf = " of ";
        t.TxtHalt = "Halt";
        t.TxtAudio = "Audio ";
        t.TxtMuxing = "Muxing ";
        t.TxtHaltQuit = "Encoding in progress. Halt and quit?";
        t.OffHaltQuit = 45;
        t.TxtPrevSettings = "Preview mode settings";
        t.TxtStdSettings = "Standard mode settings";
        t.TxtExit = "Exit";
        t.TxtHelpError = "Error loading help file.";
        t.OffHelpError = 80;
        t.TxtNeedAviSynth = "You need to install AviSynth to run this program.";
        t.TxtFailed = "Failed: ";
        t.TxtFailedList = "These modes failed:";
        t.TxtSavedAs = " saved as ";
        t.TxtConcealed = ": damaged source concealed";
    }
    return t;
}

std::string FinalStatusText(const UiTexts& texts, const std::vector<std::string>& failedModeNames) {
    if (failedModeNames.empty())
        return texts.TxtDone;
    std::string s = texts.TxtFailed;
    // A separator goes before every name but the first, so {"preview", "deluxe"} in English gives
    // "Failed: preview, deluxe".
    for (size_t i = 0; i < failedModeNames.size(); ++i) {
        if (i)
            s += ", ";
        s += failedModeNames[i];
    }
    return s;
}

std::string SavedAsText(const UiTexts& texts, const std::string& modeName,
                        const std::string& fileName) {
    return modeName + texts.TxtSavedAs + fileName;
}

std::string ConcealedStatusText(const UiTexts& texts, const std::string& finalStatus,
                                const std::vector<std::string>& concealedModeNames) {
    if (concealedModeNames.empty())
        return finalStatus;
    // For "Done!" with {"standard", "deluxe"} this yields "Done! (standard, deluxe: damaged source
    // concealed)". TxtConcealed follows only the last name, inside the parenthesis.
    std::string s = finalStatus + " (";
    for (size_t i = 0; i < concealedModeNames.size(); ++i)
        s += (i ? ", " : "") + concealedModeNames[i];
    return s + texts.TxtConcealed + ")";
}

}  // namespace tv
