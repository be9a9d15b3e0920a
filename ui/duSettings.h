#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>

#include "job/Wmr.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;

namespace tv {

// Up and down arrows that step a bounded position. Setting the position or the minimum from
// code runs no handler, and a new minimum does not move the position; a click on an arrow that
// changes the position runs onClick.
class TUpDown : public QWidget {
  public:
    explicit TUpDown(QWidget* parent = nullptr);
    int Position() const { return position_; }
    void SetPosition(int p);  // clamped to Min..Max
    int Min() const { return min_; }
    int Max() const { return max_; }
    void SetMin(int m) { min_ = m; }
    void SetMax(int m) { max_ = m; }
    // A user step: +1 or -1.
    void Step(int delta);
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }

    // Runs when a user click changes the position.
    std::function<void()> onClick;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QToolButton* up_;
    QToolButton* down_;
    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
};

// The mode settings dialog: size rate, balance, new width and, for standard, SD deluxe, with
// the bitrates they give.
class TForm2 : public QDialog {
  public:
    explicit TForm2(bool russianUI, QWidget* parent = nullptr);

    // The opening sequence for mode 1 (preview) or 2 (standard): caption, centring over the
    // main window, loading from the record, showing modally. On OK the shown values are stored
    // into wm[mode] and true is returned; otherwise the record is left as it was.
    bool Open(int mode, const QString& caption, WorkModes& wm, QWidget* mainWindow);

    // Centres the dialog over a window with outer sizes; an exact half goes to the even side.
    void CentreOver(const QWidget* mainWindow);
    static QPoint CentredPosition(const QRect& mainFrame, const QSize& dialogFrame);

    // Loads the controls: the defaults when fromDefaults (the Defaults button), else the values
    // of the record being edited.
    void BtDefClick(bool fromDefaults);
    void CalcVals();
    void NewResModeClick();
    void DlxModeClick();
    // Stores the shown values into a record of the edited mode.
    void StoreInto(WMR& mode) const;

    // Used while the dialog is open; set by Open (tests may set them to drive the dialog).
    int EditedMode = 1;
    const WMR* EditedRecord = nullptr;

    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QGroupBox* GroupBox4 = nullptr;
    QLineEdit* Edit1 = nullptr;
    TUpDown* UpDown1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label3 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* BRvid = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* BRaud = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* BRtot = nullptr;
    QCheckBox* NewResMode = nullptr;
    QComboBox* NewRes = nullptr;
    QLabel* Label7 = nullptr;
    QCheckBox* DlxMode = nullptr;
    QPushButton* BtOk = nullptr;
    QPushButton* btCancel = nullptr;
    QPushButton* BtDef = nullptr;

  private:
    void FormCreate(bool russianUI);
    void ApplyEnglishTexts();
    void FitNewWidthText();
};

}  // namespace tv
