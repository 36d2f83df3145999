// Form1: the program's one window. Builds its controls, holds the rate text and the two
// timers, and runs every command: open, play, stop, speed, volume, quit, drops and the K key.
#include "window/Form1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QUrl>

#include "player/Failure.h"
#include "window/Icon.h"
#include "window/RateText.h"

// The last character of the caption is U+FF0D; the start-up message's "ー" is U+30FC.
const QString Form1::kCaption = QStringLiteral(u"ぽにゃぽにゃメディアプレーヤ\uFF0D");
const QString Form1::kStartupMessage
    = QStringLiteral(u"ぽにゃぽにゃメディアプレーヤー 2.1") + QChar(u'\r') + QStringLiteral(u"作\uFF1AQuillmo");
const QString Form1::kFilter = QStringLiteral(
    u"音楽・音声ファイル|*.wav;*.mid;*.mp3;*.au;*.mpa|動画ファイル（音声のみ）|*.avi;*.mov;*.mpg|全てのファイル|*.*;");

namespace {
const QString kChooseFile = QStringLiteral(u"ファイルを決めてください。");
const QString kSetAgain = QStringLiteral(u"を再設定しました。");
const QString kUnplayable = QStringLiteral(u"このファイルは再生不可能です。");
const QString kCannotRaise = QStringLiteral(u"これ以上上げられません");
const QString kCannotLower = QStringLiteral(u"これ以上下げられません");
const QString kThanks = QStringLiteral(u"ご利用ありがとうございました。");

// Our own texts, for failures where no failure path is armed.
const QString kOpenFailed = QStringLiteral(u"ファイルを開けませんでした。");
const QString kPlayFailed = QStringLiteral(u"再生を始められませんでした。");
const QString kStopFailed = QStringLiteral(u"停止できませんでした。");
const QString kDropFailed = QStringLiteral(u"ドロップされたファイルを開けませんでした。");
const QString kVolumeFailed = QStringLiteral(u"音量調節を起動できませんでした。");


// Mixers tried in order by the volume command; the first that starts wins.
struct Mixer {
    const char* program;
    QStringList arguments;
};
const Mixer kMixers[] = {
    {"pavucontrol", {}},
    {"pavucontrol-qt", {}},
    {"gnome-control-center", {"sound"}},
    {"mate-volume-control", {}},
    {"xfce4-mixer", {}},
    {"kmix", {}},
    {"x-terminal-emulator", {"-e", "alsamixer"}},
};

int px(int twips) { return twips / Form1::kTwipsPerPixel; }
}

Form1::Form1(MediaPlayer& player, FileDialog& dialog, MessageBoxes& boxes, Launcher& launcher,
    Terminator& terminator, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , mp1(player)
    , cd1(dialog)
    , m_boxes(boxes)
    , m_launcher(launcher)
    , m_terminator(terminator)
{
    setWindowTitle(kCaption);
    setWindowIcon(programIcon());
    setFixedSize(px(720), px(975));
    setAcceptDrops(true); // drops are routed to Command1 and Command2 by position

    Command1 = makeButton(QStringLiteral(u"開"), 0, 0, "#FFFFFF");
    Command2 = makeButton(QStringLiteral(u"再"), 360, 0, "#FFFF00");
    Command6 = makeButton(QStringLiteral(u"速"), 0, 240, "#8080FF");
    Command5 = makeButton(QStringLiteral(u"停"), 360, 240, "#00FFFF");
    Command3 = makeButton(QStringLiteral(u"量"), 0, 480, "#FF8080");
    Command4 = makeButton(QStringLiteral(u"終"), 360, 480, "#00FF00");

    // The rate text: the only store of the playback rate. Its last pixel row lies below the
    // client area on purpose.
    Text1 = new QLineEdit(QStringLiteral("1"), this);
    Text1->setGeometry(px(0), px(720), px(465), px(270));
    Text1->setEnabled(false);
    Text1->setReadOnly(true);

    UD = new UpDown(this);
    UD->setGeometry(px(480), px(720), px(240), px(255));

    setTabOrder(UD, Command4);
    setTabOrder(Command4, Command5);
    setTabOrder(Command5, Text1);
    setTabOrder(Text1, Command2);
    setTabOrder(Command2, Command1);
    setTabOrder(Command1, Command3);
    setTabOrder(Command3, Command6);
    UD->setFocus();

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command5, &QPushButton::clicked, this, &Form1::Command5_Click);
    connect(Command6, &QPushButton::clicked, this, &Form1::speedResetCommand);
    connect(Command3, &QPushButton::clicked, this, [this] { runUserCommand([this] { volumeCommand(); }, kVolumeFailed); });
    connect(Command4, &QPushButton::clicked, this, &Form1::quitCommand);
    connect(UD, &UpDown::UpClick, this, &Form1::UD_UpClick);
    connect(UD, &UpDown::DownClick, this, &Form1::UD_DownClick);

    Timer1.setInterval(kTimer1IntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
    Timer15.setInterval(kTimer15IdleMs);
    connect(&Timer15, &QTimer::timeout, this, &Form1::Timer15_Timer);
    Timer15.start();
}

QPushButton* Form1::makeButton(const QString& caption, int left, int top, const char* colour)
{
    auto* button = new QPushButton(caption, this);
    button->setGeometry(px(left), px(top), px(375), px(255));
    button->setAutoDefault(false);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: black; border: 1px solid #404040;"
                                         " padding: 0px; }"
                                         "QPushButton:pressed { border: 2px inset #404040; }"
                                         "QPushButton:focus { border: 1px dotted #000000; }"
                                         "QPushButton:disabled { color: #9a9a9a; }")
                              .arg(QLatin1String(colour)));
    return button;
}

void Form1::Load()
{
    m_boxes.show(kStartupMessage, BoxIcon::Information);
    Command2->setEnabled(false);
    Command5->setEnabled(false);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    show();
}

void Form1::putFileName(const QString& path)
{
    mp1.setFileName(QFile::encodeName(path).toStdString());
}

void Form1::setButtons(bool open, bool play, bool stop, bool quit)
{
    Command1->setEnabled(open);
    Command2->setEnabled(play);
    Command5->setEnabled(stop);
    Command4->setEnabled(quit);
}

void Form1::runUserCommand(const std::function<void()>& command, const QString& failureText)
{
    try {
        command();
    } catch (const Failure&) {
        m_boxes.show(failureText, BoxIcon::Warning);
    }
}

void Form1::playCommand()
{
    FileLoaded = 1;
    mp1.setRepeatCount(kEndlessRepeat);
    mp1.setRate(RateText::toNumber(Text1->text()));
    if (mp1.errorIndicator() != 0) {
        m_boxes.show(kUnplayable, BoxIcon::Warning);
        return;
    }
    setButtons(false, false, true, false);
    // From here on a failing step is skipped and the next one runs.
    try {
        mp1.play();
    } catch (const Failure&) {
    }
    Timer1.start();
    Timer15.setInterval(kTimer15PlayingMs);
}

void Form1::stopCommand()
{
    Timer1.stop();
    Timer15.setInterval(kTimer15IdleMs);
    mp1.stop();
    putFileName(CurrentFile); // reloads, so the next play starts from the beginning
    setButtons(true, true, false, true);
}

void Form1::loadCurrentFile()
{
    // The name goes to the player before the first Play, so that Play judges this file and
    // not whatever was loaded before.
    putFileName(CurrentFile);
    playCommand();
    stopCommand();
    playCommand();
    FileLoaded = 1;
}

void Form1::openCommand()
{
    try {
        cd1.setFilter(kFilter);
        cd1.showOpen();
        CurrentFile = cd1.fileName();
        loadCurrentFile();
    } catch (const Failure&) {
        // The interrupted sequence is abandoned; buttons and player stay as they are.
        if (FileLoaded == 0) {
            m_boxes.show(kChooseFile, BoxIcon::Warning);
            return;
        }
        m_boxes.show(CurrentFile + kSetAgain, BoxIcon::Warning);
        putFileName(CurrentFile);
    }
}

void Form1::speedResetCommand()
{
    Text1->setText(QStringLiteral("1"));
}

void Form1::volumeCommand()
{
    for (const Mixer& mixer : kMixers) {
        try {
            m_launcher.start(QString::fromLatin1(mixer.program), mixer.arguments);
            return;
        } catch (const Failure&) {
        }
    }
    throw Failure("no volume control could be started");
}

void Form1::quitCommand()
{
    m_boxes.show(kThanks, BoxIcon::Information);
    Timer1.stop();
    Timer15.stop();
    hide();
    m_terminator.terminate(0);
}

void Form1::Command1_Click()
{
    runUserCommand([this] { openCommand(); }, kOpenFailed);
}

void Form1::Command2_Click()
{
    runUserCommand([this] { playCommand(); }, kPlayFailed);
}

void Form1::Command5_Click()
{
    runUserCommand([this] { stopCommand(); }, kStopFailed);
}

void Form1::Command1_Drop(const QStringList& files)
{
    if (files.isEmpty())
        return;
    runUserCommand(
        [this, &files] {
            CurrentFile = files.first();
            loadCurrentFile();
        },
        kDropFailed);
}

void Form1::Form1_KeyDown(int keyCode)
{
    if (keyCode == Qt::Key_K && Command1->isEnabled())
        Command1_Click();
}

void Form1::UD_UpClick()
{
    const double x = RateText::toNumber(Text1->text());
    if (x == kMaxRate) {
        m_boxes.show(kCannotRaise, BoxIcon::Warning);
        return;
    }
    Text1->setText(RateText::fromNumber(x + kRateStep));
}

void Form1::UD_DownClick()
{
    const double x = RateText::toNumber(Text1->text());
    if (x == kMinRate) {
        m_boxes.show(kCannotLower, BoxIcon::Warning);
        return;
    }
    Text1->setText(RateText::fromNumber(x - kRateStep));
}

void Form1::Timer1_Timer()
{
    try {
        mp1.setRepeatCount(kEndlessRepeat);
    } catch (const Failure&) {
        // The next tick tries again.
    }
}

void Form1::Timer15_Timer()
{
    try {
        mp1.setRate(RateText::toNumber(Text1->text()));
    } catch (const Failure&) {
        // The next tick tries again.
    }
}

void Form1::keyPressEvent(QKeyEvent* event)
{
    // Keys that the focused control does not use arrive here; only the key code counts,
    // whatever the modifiers. A key held down acts once: its repeats would reopen the dialog
    // as soon as the user has closed it.
    if (event->isAutoRepeat())
        return;
    Form1_KeyDown(event->key());
}

void Form1::closeEvent(QCloseEvent* event)
{
    // The frame has no close button; the quit command is the way out.
    event->ignore();
}

bool Form1::acceptsDropAt(const QPoint& pos) const
{
    // Disabled buttons take no events of their own, so the window receives every drop and
    // hands those over Command1 or Command2 on, in every state. While a modal box or the
    // dialog is open, a drop would start a second command inside the first one's box.
    if (QApplication::activeModalWidget())
        return false;
    return Command1->geometry().contains(pos) || Command2->geometry().contains(pos);
}

namespace {
QStringList localFiles(const QMimeData* data)
{
    QStringList files;
    if (!data)
        return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files << url.toLocalFile();
    return files;
}
}

void Form1::dragEnterEvent(QDragEnterEvent* event)
{
    // Taken while it carries a local file, wherever it enters: the moves decide whether it
    // is over a button that takes it.
    if (!localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void Form1::dragMoveEvent(QDragMoveEvent* event)
{
    if (acceptsDropAt(event->position().toPoint()) && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void Form1::dropEvent(QDropEvent* event)
{
    if (!acceptsDropAt(event->position().toPoint()))
        return;
    const QStringList files = localFiles(event->mimeData());
    if (files.isEmpty())
        return;
    event->acceptProposedAction();
    Command1_Drop(files);
}
