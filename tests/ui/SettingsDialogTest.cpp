/*
 * Tests the mode settings dialog TForm2, first alone through the Dialog fixture, which owns a set
 * of records and points the form at one entry, then opened from a real main window through
 * MainWithDialog, where a ModalWatcher callback works the dialog while it is modal. The checks
 * cover the figures shown for each mode, the ranges and clamping of hand-edited records, the
 * enable and visibility rules, the translated texts, the centring arithmetic, and that Accept
 * stores, saves and ticks the mode while Cancel leaves the record and the file untouched.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "ui/duMain.h"
#include "ui/duSettings.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using test::App;
using test::ModalWatcher;
using test::TempDir;

// A dialog editing a record without a main window.
struct Dialog {
    // SetDefaults fills wm before EditedRecord points into it; the pointer stays valid because wm
    // lives exactly as long as the form.
    explicit Dialog(int mode, bool russian = false) : form(russian) {
        SetDefaults(wm);
        form.EditedMode = mode;
        form.EditedRecord = &wm[mode];
    }
    // Size figure, then video, audio and total bitrate, as the dialog shows them.
    QStringList Figures() const {
        return {form.Edit1->text(), form.BRvid->text(), form.BRaud->text(), form.BRtot->text()};
    }
    // Members are built in declaration order, so the QApplication exists before TForm2 is
    // constructed.
    QApplication& app = App();  // before the dialog
    WorkModes wm;
    TForm2 form;
};

TEST(SettingsDialogTest, FiguresOfTheDefaultsAndTheRanges) {
    Dialog prev(1);
    // BtDefClick(true) loads the defaults into the record and the controls; with false the record
    // is shown as it is.
    prev.form.BtDefClick(true);
    EXPECT_EQ(prev.Figures(), (QStringList{"4.0", "481", "50", "546"}));
    Dialog std(2);
    std.form.BtDefClick(true);
    EXPECT_EQ(std.Figures(), (QStringList{"15", "1903", "130", "2048"}));

    // Preview runs 1.0 .. 5.0, standard 5 .. 50; the arrows stop at the ends.
    for (int i = 0; i < 60; ++i)
        prev.form.UpDown1->DownButton()->click();
    EXPECT_EQ(prev.form.Edit1->text(), "1.0");
    prev.form.TrackBar1->setValue(1);
    // The audio figure follows the slider: preview gives 40 at 1 and 60 at 5, standard 90 at 1 and
    // 170 at 5.
    EXPECT_EQ(prev.Figures(), (QStringList{"1.0", "82", "40", "137"}));
    for (int i = 0; i < 60; ++i)
        prev.form.UpDown1->UpButton()->click();
    prev.form.TrackBar1->setValue(5);
    EXPECT_EQ(prev.form.Edit1->text(), "5.0");
    EXPECT_EQ(prev.form.BRaud->text(), "60");

    for (int i = 0; i < 60; ++i)
        std.form.UpDown1->DownButton()->click();
    EXPECT_EQ(std.form.Edit1->text(), "5");
    for (int i = 0; i < 60; ++i)
        std.form.UpDown1->UpButton()->click();
    std.form.TrackBar1->setValue(9);  // clamped to 5
    EXPECT_EQ(std.Figures(), (QStringList{"50", "6642", "170", "6827"}));
    std.form.TrackBar1->setValue(1);
    EXPECT_EQ(std.form.BRaud->text(), "90");
}

TEST(SettingsDialogTest, EnableAndVisibilityRules) {
    Dialog d(2);
    d.form.BtDefClick(true);
    // Defaults in standard leave the new width unticked: list and SD deluxe greyed.
    EXPECT_FALSE(d.form.NewResMode->isChecked());
    EXPECT_FALSE(d.form.NewRes->isEnabled());
    EXPECT_FALSE(d.form.DlxMode->isEnabled());
    EXPECT_FALSE(d.form.DlxMode->isHidden());
    EXPECT_EQ(d.form.NewRes->currentText(), "768");

    d.form.NewResMode->setChecked(true);
    EXPECT_TRUE(d.form.NewRes->isEnabled());
    EXPECT_TRUE(d.form.DlxMode->isEnabled());
    d.form.DlxMode->setChecked(true);
    for (QGroupBox* g : {d.form.GroupBox1, d.form.GroupBox2, d.form.GroupBox3})
        EXPECT_TRUE(g->isHidden());
    d.form.NewResMode->setChecked(false);
    EXPECT_FALSE(d.form.DlxMode->isChecked());
    EXPECT_FALSE(d.form.DlxMode->isEnabled());
    for (QGroupBox* g : {d.form.GroupBox1, d.form.GroupBox2, d.form.GroupBox3})
        EXPECT_FALSE(g->isHidden());

    // The preview dialog after the standard one with SD deluxe ticked.
    d.form.NewResMode->setChecked(true);
    d.form.DlxMode->setChecked(true);
    d.form.EditedMode = 1;
    d.form.EditedRecord = &d.wm[1];
    d.form.BtDefClick(false);
    EXPECT_TRUE(d.form.DlxMode->isHidden());
    EXPECT_FALSE(d.form.DlxMode->isChecked());
    EXPECT_FALSE(d.form.GroupBox3->isHidden());
    EXPECT_EQ(d.form.NewRes->count(), 2);
    EXPECT_EQ(d.form.NewRes->currentText(), "480");
    EXPECT_FALSE(d.form.GroupBox3->isEnabled());
    EXPECT_FALSE(d.form.Edit1->isEnabled());
}

TEST(SettingsDialogTest, HandEditedRecordsAreShownClampedAndConsistent) {
    struct Case {
        int mode;
        uint8_t sizeRate, balance, resIndex, resizeOn, crfOn;
        QString edit1;
        int trackBar;
        int comboIndex;
        bool dlx;
    } cases[] = {
        {1, 255, 9, 0, 1, 0, "5.0", 5, 0, false},
        {1, 3, 0, 1, 1, 0, "1.0", 1, 1, false},
        {2, 1, 3, 3, 1, 1, "5", 3, 3, true},
        {2, 99, 3, 1, 0, 1, "50", 3, 1, false},  // CrfOn without ResizeOn: unticked, greyed
        {2, 15, 3, 200, 1, 0, "15", 3, -1, false},
    };
    for (const Case& c : cases) {
        Dialog d(c.mode);
        WMR& r = d.wm[c.mode];
        r.SizeRate = c.sizeRate;
        r.Balance = c.balance;
        r.ResIndex = c.resIndex;
        r.ResizeOn = c.resizeOn;
        r.CrfOn = c.crfOn;
        d.form.BtDefClick(false);
        EXPECT_EQ(d.form.Edit1->text(), c.edit1);
        EXPECT_EQ(d.form.TrackBar1->value(), c.trackBar);
        EXPECT_EQ(d.form.NewRes->currentIndex(), c.comboIndex);
        EXPECT_EQ(d.form.DlxMode->isChecked(), c.dlx);
        if (c.mode == 2) {
            EXPECT_EQ(d.form.DlxMode->isEnabled(), c.resizeOn != 0);
        }
        // A copy, so StoreInto writes the displayed state back without touching r.
        WMR stored = r;
        d.form.StoreInto(stored);
        EXPECT_EQ(stored.Balance, c.trackBar);
        // The shown index is stored back, so -1 becomes 255 as uint8_t.
        EXPECT_EQ(stored.ResIndex, uint8_t(c.comboIndex));
        if (c.mode == 2) {
            EXPECT_EQ(stored.CrfOn, c.dlx ? 1 : 0);
        }
    }
}

TEST(SettingsDialogTest, EnglishAndRussianTexts) {
    Dialog en(2, false);
    EXPECT_EQ(en.form.BtOk->text(), "Accept");
    EXPECT_EQ(en.form.btCancel->text(), "Cancel");
    EXPECT_EQ(en.form.BtDef->text(), "Defaults");
    EXPECT_EQ(en.form.GroupBox3->title(), "Individual bitrates, Kbit/sec");
    EXPECT_EQ(en.form.DlxMode->text(), "SD deluxe mode");
    EXPECT_EQ(en.form.Label1->text(), "MB/min");
    Dialog ru(2, true);
    EXPECT_EQ(ru.form.BtOk->text(), "Принять");
    EXPECT_EQ(ru.form.GroupBox4->title(), "Изменение разрешения");
    EXPECT_EQ(ru.form.NewResMode->text(), "Новая горизонталь");
    EXPECT_EQ(ru.form.Label7->text(), "пикс.");
    EXPECT_EQ(ru.form.size(), QSize(273, 331));
    EXPECT_EQ(ru.form.BtDef->geometry(), QRect(185, 288, 75, 25));
    EXPECT_EQ(ru.form.font().pixelSize(), 11);
}

TEST(SettingsDialogTest, CentringRoundsHalvesToEven) {
    // main 400 wide at 100, dialog 273 wide: 200 + 100 - 136.5 = 163.5 -> 164;
    // main 397 high at 47, dialog 330 high: 198.5 + 47 - 165 = 80.5 -> 80.
    EXPECT_EQ(TForm2::CentredPosition(QRect(100, 47, 400, 397), QSize(273, 330)), QPoint(164, 80));
    EXPECT_EQ(TForm2::CentredPosition(QRect(101, 0, 330, 397), QSize(273, 331)),
              QPoint(130, 33));  // 129.5 -> 130, 33 exactly
}

// ---- Opening from the main window ----

struct MainWithDialog {
    // Clears the locale variables and sets LANG to en_US so the UI comes up English, then links
    // the real tools into the temp folder so the frame-server check passes; requestTerminate does
    // nothing.
    MainWithDialog() {
        App();
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"})
            unsetenv(v);
        setenv("LANG", "en_US.UTF-8", 1);
        fs::create_directories(dir / "tools");
        for (const char* t : {"x264", "wavi", "libavisynth.so"})
            fs::create_symlink(test::ToolsDir() + t, dir / (std::string("tools/") + t));
        StartupOptions o;
        o.exeDir = QString::fromStdString(dir.Path());
        o.requestTerminate = [] {};
        form = std::make_unique<TForm1>(o);
        // The form is the dialog's Qt parent and deletes it; SetSettingsDialog makes the form open
        // this dialog.
        dialog = new TForm2(form->RussianUI, form.get());
        form->SetSettingsDialog(dialog);
    }
    // Reads the settings file in the temp folder; the cancel case expects it to read as empty
    // because nothing was saved.
    std::string Ini() const { return test::ReadFile(dir / "Tessavel.ini"); }
    TempDir dir;
    std::unique_ptr<TForm1> form;
    TForm2* dialog = nullptr;
};

TEST(SettingsDialogTest, AcceptStoresSavesAndTicksCancelLeavesEverything) {
    MainWithDialog m;
    m.form->show();
    m.form->move(300, 200);
    QString caption;
    QPoint pos;
    {
        // Changes made in the dialog before Cancel must not reach the record, the tick or the
        // file.
        ModalWatcher cancel([&](QWidget* w) {
            caption = w->windowTitle();
            pos = w->frameGeometry().topLeft();
            m.dialog->UpDown1->UpButton()->click();
            m.dialog->TrackBar1->setValue(5);
            m.dialog->btCancel->click();
        });
        m.form->SetStdClick();
        EXPECT_EQ(cancel.dialogs, 1);
        EXPECT_EQ(caption, "Standard mode settings");
        const QRect mf = m.form->frameGeometry();
        // The dialog is centred on the main window's frame with CentredPosition.
        EXPECT_EQ(pos, TForm2::CentredPosition(mf, m.dialog->frameGeometry().size()));
        EXPECT_EQ(m.form->WM[kStandard].SizeRate, 15);
        EXPECT_EQ(m.form->WM[kStandard].Balance, 3);
        EXPECT_FALSE(test::Find<QCheckBox>(m.form.get(), "ModeStd")->isChecked());
        EXPECT_EQ(m.Ini(), "");
    }

    {
        ModalWatcher accept([&](QWidget* w) {
            caption = w->windowTitle();
            m.dialog->UpDown1->DownButton()->click();
            m.dialog->TrackBar1->setValue(1);
            m.dialog->NewRes->setCurrentIndex(2);
            m.dialog->DlxMode->setChecked(true);
            m.dialog->BtOk->click();
        });
        m.form->SetStdClick();
    }
    // One arrow step down from 15 gives 14; the slider, list and SD deluxe choices are stored as
    // well, and Accept ticks the mode.
    EXPECT_EQ(m.form->WM[kStandard].SizeRate, 14);
    EXPECT_EQ(m.form->WM[kStandard].Balance, 1);
    EXPECT_EQ(m.form->WM[kStandard].ResIndex, 2);
    EXPECT_EQ(m.form->WM[kStandard].ResizeOn, 1);
    EXPECT_EQ(m.form->WM[kStandard].CrfOn, 1);
    EXPECT_TRUE(test::Find<QCheckBox>(m.form.get(), "ModeStd")->isChecked());
    const std::string ini = m.Ini();
    for (const char* kv : {"SL=14", "SB=1", "SR=2", "SRM=1", "DLX=1"})
        EXPECT_NE(ini.find(kv), std::string::npos) << kv << " in " << ini;
    EXPECT_EQ(ini.find("Std="), std::string::npos);  // the tick is stored by Start only

    // Defaults then accept, preview.
    ModalWatcher defaults([&](QWidget* w) {
        caption = w->windowTitle();
        m.dialog->BtDef->click();
        m.dialog->BtOk->click();
    });
    // A changed preview rate shows Defaults then Accept restores 40, ticks Prev and saves PL=40.
    m.form->WM[kPreview].SizeRate = 22;
    m.form->SetPrevClick();
    EXPECT_EQ(caption, "Preview mode settings");
    EXPECT_EQ(m.form->WM[kPreview].SizeRate, 40);
    EXPECT_TRUE(test::Find<QCheckBox>(m.form.get(), "ModePrev")->isChecked());
    EXPECT_NE(m.Ini().find("PL=40"), std::string::npos);
}

TEST(SettingsDialogTest, FailedSaveKeepsTheModeUnticked) {
    MainWithDialog m;
    // A directory at the settings path makes the save fail.
    fs::create_directories(m.dir / "Tessavel.ini");
    ModalWatcher watch([&](QWidget*) { m.dialog->BtOk->click(); });
    m.form->SetPrevClick();
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].text.toStdString(),
              "Unable to write to " + (m.dir / "Tessavel.ini") + ".");
    // The mode stays unticked when saving fails after Accept.
    EXPECT_FALSE(test::Find<QCheckBox>(m.form.get(), "ModePrev")->isChecked());
}

}  // namespace
}  // namespace tv
