#pragma once
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "player/MediaPlayer.h"
#include "player/Rate.h"
#include "window/Services.h"
#include "window/UpDown.h"

// The program's one window, and all of its logic. GUI thread only: every handler runs from
// the event loop, one at a time, and commands call each other directly.
//
// Playback state lives only in the enabled flags of Command1 (open), Command2 (play),
// Command4 (quit) and Command5 (stop):
//   idle      open on,  play off, stop off, quit on   (after Load)
//   playing   open off, play off, stop on,  quit off  (Timer1 running)
//   stopped   open on,  play on,  stop off, quit on
class Form1 : public QWidget {
    Q_OBJECT
public:
    Form1(MediaPlayer& player, FileDialog& dialog, MessageBoxes& boxes, Launcher& launcher,
        Terminator& terminator, QWidget* parent = nullptr);

    // Start-up: the start-up message, then Play and Stop disabled, then the window shown
    // centred on the screen.
    void Load();

    // Command procedures.
    void openCommand();
    void playCommand();
    void stopCommand();
    void speedResetCommand();
    void volumeCommand();
    void quitCommand();

    // Handlers, named after their control and event.
    void Command1_Click();
    void Command2_Click();
    void Command5_Click();
    void Command1_Drop(const QStringList& files); // also Command2's drops
    void Form1_KeyDown(int keyCode);
    void UD_UpClick();
    void UD_DownClick();
    void Timer1_Timer();
    void Timer15_Timer();

    // The window's texts.
    static const QString kCaption;
    static const QString kStartupMessage;
    static const QString kFilter;

    static constexpr int kTimer1IntervalMs = 1000;
    // Timer15 pushes the rate text to the player. At a 1 ms interval the event loop wakes a
    // thousand times a second, over 1% of a core for a window that sits idle all day (each
    // wake-up costs the event loop about 100 us). So the tick follows the state: 10 ms while
    // playing, where a new speed must be heard at once and the engine's own buffer is tens
    // of milliseconds anyway; 100 ms otherwise, where nothing sounds and the next Play puts
    // the rate itself.
    static constexpr int kTimer15PlayingMs = 10;
    static constexpr int kTimer15IdleMs = 100;

    // Geometry in twips; 15 twips make one pixel at 96 dots per inch.
    static constexpr int kTwipsPerPixel = 15;

    // The controls and members. Form1 owns them all for its whole life.
    QPushButton* Command1;
    QPushButton* Command2;
    QPushButton* Command3;
    QPushButton* Command4;
    QPushButton* Command5;
    QPushButton* Command6;
    QLineEdit* Text1;
    UpDown* UD;
    QTimer Timer1;
    QTimer Timer15;
    QString CurrentFile;
    int FileLoaded = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QPushButton* makeButton(const QString& caption, int left, int top, const char* colour);
    void putFileName(const QString& path);
    // Open and drop alike: CurrentFile to the player, then Play, Stop, Play.
    void loadCurrentFile();
    void setButtons(bool open, bool play, bool stop, bool quit);
    // Runs a command that the user started where no failure path is armed: a failure shows
    // one warning and the program goes on.
    void runUserCommand(const std::function<void()>& command, const QString& failureText);
    bool acceptsDropAt(const QPoint& pos) const;

    MediaPlayer& mp1;
    FileDialog& cd1;
    MessageBoxes& m_boxes;
    Launcher& m_launcher;
    Terminator& m_terminator;
};
