// Form1 against recording stand-ins for the player, the dialog, the message boxes, the
// launcher and the terminator, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "player/Failure.h"
#include "window/Form1.h"
#include "window/QtServices.h"

namespace {

// Every call, in order, as "name" or "name:value".
using Log = std::vector<std::string>;

// Calls made by a tick of the running Timer15 carry this prefix in the log.
const std::string kTick = "tick:";

struct RecordingPlayer : MediaPlayer {
    Log* log;
    std::map<std::string, std::int32_t> errors; // by file name; 0 where absent
    std::string failing;                         // this call throws on occurrence `failOn`
    int failOn = 1;
    std::string loaded;
    std::map<std::string, int> seen;

    bool ticking = false; // inside a tick of the running Timer15

    void record(const std::string& name, const std::string& value = {})
    {
        log->push_back((ticking ? kTick : std::string()) + (value.empty() ? name : name + ":" + value));
        if (name == failing && ++seen[name] == failOn)
            throw Failure("stand-in failure");
    }
    void setFileName(const std::string& path) override
    {
        record("file", path);
        loaded = path;
    }
    void setRate(double rate) override { record("rate", QString::number(rate, 'g', 15).toStdString()); }
    void setRepeatCount(std::int32_t count) override { record("repeat", std::to_string(count)); }
    std::int32_t errorIndicator() override
    {
        record("error");
        auto it = errors.find(loaded);
        return it == errors.end() ? 0 : it->second;
    }
    void play() override { record("play"); }
    void stop() override { record("stop"); }
};


struct ScriptedDialog : FileDialog {
    Log* log;
    std::deque<QString> answers; // an empty string cancels
    QString chosen;
    void setFilter(const QString& filter) override { log->push_back("filter:" + filter.toStdString()); }
    void showOpen() override
    {
        log->push_back("showOpen");
        const QString answer = answers.empty() ? QString() : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (answer.isEmpty())
            throw Failure("cancelled");
        chosen = answer;
    }
    QString fileName() const override { return chosen; }
};

struct Box {
    QString text;
    BoxIcon icon;
    bool windowVisible;
};

struct RecordingBoxes : MessageBoxes {
    std::vector<Box> shown;
    QWidget* window = nullptr;
    void show(const QString& text, BoxIcon icon) override { shown.push_back({text, icon, window && window->isVisible()}); }
};

struct RecordingLauncher : Launcher {
    std::set<QString> missing;
    std::vector<QStringList> started;
    void start(const QString& program, const QStringList& arguments) override
    {
        if (missing.count(program))
            throw Failure("not installed");
        started.push_back(QStringList {program} + arguments);
    }
};

struct RecordingTerminator : Terminator {
    std::vector<int> statuses;
    void terminate(int status) override { statuses.push_back(status); }
};

// The enabled flags of open, play, stop and quit: the playback state.
std::array<bool, 4> buttonStates(const Form1& form)
{
    return {form.Command1->isEnabled(), form.Command2->isEnabled(), form.Command5->isEnabled(),
        form.Command4->isEnabled()};
}
constexpr std::array<bool, 4> kIdle {true, false, false, true};
constexpr std::array<bool, 4> kPlaying {false, false, true, false};
constexpr std::array<bool, 4> kStopped {true, true, false, true};

const QString kChooseFile = QStringLiteral(u"ファイルを決めてください。");
const QString kUnplayable = QStringLiteral(u"このファイルは再生不可能です。");

class Window : public testing::Test {
protected:
    void SetUp() override
    {
        player.log = &log;
        dialog.log = &log;
        form = std::make_unique<Form1>(player, dialog, boxes, launcher, terminator);
        boxes.window = form.get();
        // The running Timer15's calls are marked, so that calls() can leave them out.
        QObject::disconnect(&form->Timer15, &QTimer::timeout, form.get(), nullptr);
        QObject::connect(&form->Timer15, &QTimer::timeout, form.get(), [this] {
            player.ticking = true;
            form->Timer15_Timer();
            player.ticking = false;
        });
        form->Load();
        boxes.shown.clear();
        log.clear();
    }

    // The calls that matter for a command: everything but the rate pushes of the running
    // Timer15, which land whenever the event loop runs.
    Log calls() const
    {
        Log result;
        for (const auto& entry : log)
            if (entry.rfind(kTick, 0) != 0)
                result.push_back(entry);
        return result;
    }

    std::array<bool, 4> buttons() const { return buttonStates(*form); }

    void openFile(const QString& path)
    {
        dialog.answers.push_back(path);
        form->Command1_Click();
    }

    void drop(QWidget* onto, const QList<QUrl>& urls)
    {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = onto->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
    }

    Log log;
    RecordingPlayer player;
    ScriptedDialog dialog;
    RecordingBoxes boxes;
    RecordingLauncher launcher;
    RecordingTerminator terminator;
    std::unique_ptr<Form1> form;
};

// The repeat count the window must send: the endless one, renewed every second.
const std::string kRepeatEndless = "repeat:999999";
const Log kPlay {kRepeatEndless, "rate:1", "error", "play"};

Log concat(std::initializer_list<Log> parts)
{
    Log all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}

TEST(Texts, AreTheProgramsOwnCharacterForCharacter)
{
    EXPECT_EQ(Form1::kCaption, QString::fromUtf8("\xE3\x81\xBD\xE3\x81\xAB\xE3\x82\x83\xE3\x81\xBD\xE3\x81\xAB\xE3\x82\x83"
                                                 "\xE3\x83\xA1\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAC"
                                                 "\xE3\x83\xBC\xE3\x83\xA4\xEF\xBC\x8D"));
    EXPECT_EQ(Form1::kCaption.back(), QChar(0xFF0D));
    EXPECT_EQ(Form1::kStartupMessage,
        QStringLiteral(u"ぽにゃぽにゃメディアプレーヤ\u30FC 2.1\r作\uFF1AQuillmo"));
    EXPECT_FALSE(Form1::kStartupMessage.contains(QLatin1Char('\n')));
    EXPECT_EQ(QtFileDialog::toQtFilter(Form1::kFilter),
        QStringLiteral(u"音楽・音声ファイル (*.wav *.mid *.mp3 *.au *.mpa);;動画ファイル（音声のみ） (*.avi *.mov *.mpg);;"
                       u"全てのファイル (*)"));
}

TEST(Startup, MessageComesFirstThenTheIdleWindow)
{
    RecordingPlayer player;
    Log log;
    player.log = &log;
    ScriptedDialog dialog;
    RecordingBoxes boxes;
    RecordingLauncher launcher;
    RecordingTerminator terminator;
    Form1 form(player, dialog, boxes, launcher, terminator);
    boxes.window = &form;
    EXPECT_TRUE(form.Timer15.isActive());
    EXPECT_FALSE(form.isVisible());
    form.Load();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, Form1::kStartupMessage);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Information);
    EXPECT_FALSE(boxes.shown[0].windowVisible);
    EXPECT_TRUE(form.isVisible());

    EXPECT_EQ(form.windowTitle(), Form1::kCaption);
    EXPECT_EQ(form.size(), QSize(48, 65));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
                     | Qt::WindowSystemMenuHint));
    EXPECT_FALSE(form.windowIcon().isNull());

    // Geometry in pixels: twips / 15, buttons on a 24 x 16 grid but 25 x 17 in size.
    const std::pair<QWidget*, QRect> layout[] = {
        {form.Command1, {0, 0, 25, 17}}, {form.Command2, {24, 0, 25, 17}}, {form.Command6, {0, 16, 25, 17}},
        {form.Command5, {24, 16, 25, 17}}, {form.Command3, {0, 32, 25, 17}}, {form.Command4, {24, 32, 25, 17}},
        {form.Text1, {0, 48, 31, 18}}, {form.UD, {32, 48, 16, 17}}};
    for (const auto& [widget, rect] : layout)
        EXPECT_EQ(widget->geometry(), rect) << widget->metaObject()->className();

    // Captions and colours, read back from the window's own pixels next to each corner.
    const QImage image = form.grab().toImage();
    const std::tuple<QPushButton*, QString, QRgb> buttons[] = {
        {form.Command1, QStringLiteral(u"開"), 0xFFFFFF}, {form.Command2, QStringLiteral(u"再"), 0xFFFF00},
        {form.Command6, QStringLiteral(u"速"), 0x8080FF}, {form.Command5, QStringLiteral(u"停"), 0x00FFFF},
        {form.Command3, QStringLiteral(u"量"), 0xFF8080}, {form.Command4, QStringLiteral(u"終"), 0x00FF00}};
    for (const auto& [button, caption, colour] : buttons) {
        EXPECT_EQ(button->text(), caption);
        const QPoint inside = button->geometry().topLeft() + QPoint(3, 3);
        EXPECT_EQ(image.pixel(inside) & 0xFFFFFF, colour) << caption.toStdString();
    }

    EXPECT_EQ(buttonStates(form), kIdle);
    EXPECT_TRUE(form.Command3->isEnabled() && form.Command6->isEnabled() && form.UD->isEnabled());
    EXPECT_FALSE(form.Text1->isEnabled());
    EXPECT_EQ(form.Text1->text(), "1");
    EXPECT_FALSE(form.Timer1.isActive());

    // Tab order, and the focus on its first control that can take it.
    const QWidget* order[] = {form.UD, form.Command4, form.Command5, form.Text1, form.Command2, form.Command1,
        form.Command3, form.Command6};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        const QWidget* next = order[i]->nextInFocusChain();
        if (next == &form) // the window itself stands in Qt's chain too
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << i;
    }
    EXPECT_EQ(form.focusWidget(), form.UD);
}

TEST_F(Window, OpenWithAPlayableFilePlaysIt)
{
    openFile("/music/a.wav");
    EXPECT_EQ(calls(), concat({{"filter:" + Form1::kFilter.toStdString(), "showOpen", "file:/music/a.wav"}, kPlay,
                           {"stop", "file:/music/a.wav"}, kPlay}));
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(buttons(), kPlaying);
    EXPECT_EQ(form->FileLoaded, 1);
    EXPECT_EQ(form->CurrentFile, "/music/a.wav");
    EXPECT_TRUE(form->Timer1.isActive());
    EXPECT_EQ(form->Timer1.interval(), 1000);
    EXPECT_EQ(form->Timer15.interval(), Form1::kTimer15PlayingMs);
    form->Command5_Click();
    EXPECT_EQ(form->Timer15.interval(), Form1::kTimer15IdleMs);
    EXPECT_TRUE(form->Timer15.isActive());
}

TEST_F(Window, OpenWithAnUnplayableFileSaysSoTwiceAndEndsStopped)
{
    player.errors["/bad.wav"] = 5;
    openFile("/bad.wav");
    ASSERT_EQ(boxes.shown.size(), 2u);
    for (const Box& box : boxes.shown) {
        EXPECT_EQ(box.text, kUnplayable);
        EXPECT_EQ(box.icon, BoxIcon::Warning);
    }
    EXPECT_EQ(calls(), (Log {"filter:" + Form1::kFilter.toStdString(), "showOpen", "file:/bad.wav", kRepeatEndless,
                           "rate:1", "error", "stop", "file:/bad.wav", kRepeatEndless, "rate:1", "error"}));
    EXPECT_EQ(buttons(), kStopped);
    EXPECT_FALSE(form->Timer1.isActive());
    EXPECT_EQ(form->FileLoaded, 1);
}

TEST_F(Window, CancelledOpenBeforeAnyFileAsksForOne)
{
    form->Command1_Click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kChooseFile);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(buttons(), kIdle);
    EXPECT_EQ(form->FileLoaded, 0);
    EXPECT_TRUE(form->CurrentFile.isEmpty());
    EXPECT_EQ(calls(), (Log {"filter:" + Form1::kFilter.toStdString(), "showOpen"}));
}

TEST_F(Window, CancelledOpenAfterAFileSetsThatFileAgain)
{
    openFile(QStringLiteral(u"/音/a.wav"));
    form->Command5_Click();
    log.clear();
    form->Command1_Click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral(u"/音/a.wavを再設定しました。"));
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(calls().back(), "file:/\xE9\x9F\xB3/a.wav");
    EXPECT_EQ(buttons(), kStopped);
}

// A failure anywhere in Open abandons the rest: the message depends on whether Play had
// already set FileLoaded, and the state is whatever the interrupted sequence had reached.
TEST_F(Window, AFailureAtEachStepOfOpenTakesTheFailurePath)
{
    struct Case {
        const char* name;
        std::string failing;
        int occurrence;
        bool expectSetAgain;
        long filePuts; // the failing one counted
        std::array<bool, 4> state;
    };
    const Case cases[] = {
        {"first file put", "file", 1, false, 1, kIdle},
        {"first repeat put", "repeat", 1, true, 2, kIdle},
        {"first rate put", "rate", 1, true, 2, kIdle},
        {"first error read", "error", 1, true, 2, kIdle},
        {"stop", "stop", 1, true, 2, kPlaying},
        {"file put in stop", "file", 2, true, 3, kPlaying},
        {"second repeat put", "repeat", 2, true, 3, kStopped},
        {"second error read", "error", 2, true, 3, kStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlayer failing;
        Log failingLog;
        failing.log = &failingLog;
        failing.failing = c.failing;
        failing.failOn = c.occurrence;
        RecordingBoxes shown;
        Form1 f(failing, dialog, shown, launcher, terminator);
        f.Timer15.stop(); // its rate puts would count as occurrences
        f.Load();
        shown.shown.clear();
        dialog.answers = {"/x.wav"};
        f.Command1_Click();
        ASSERT_EQ(shown.shown.size(), 1u);
        EXPECT_EQ(shown.shown[0].text, c.expectSetAgain ? QStringLiteral(u"/x.wavを再設定しました。") : kChooseFile);
        // The failure path puts the file once more, after the failing call, and only once a
        // Play has set FileLoaded.
        EXPECT_EQ(failingLog.back(), "file:/x.wav");
        EXPECT_EQ(std::count(failingLog.begin(), failingLog.end(), "file:/x.wav"), c.filePuts);
        EXPECT_EQ(buttonStates(f), c.state);
    }
}

TEST_F(Window, StopRewindsAndPlayStartsTheSameFileAgain)
{
    openFile("/a.wav");
    log.clear();
    form->Command5_Click();
    EXPECT_EQ(calls(), (Log {"stop", "file:/a.wav"}));
    EXPECT_EQ(buttons(), kStopped);
    EXPECT_FALSE(form->Timer1.isActive());
    log.clear();
    form->Command2_Click();
    EXPECT_EQ(calls(), kPlay);
    EXPECT_EQ(buttons(), kPlaying);
    EXPECT_TRUE(form->Timer1.isActive());
}

TEST_F(Window, TimersPutRepeatWhilePlayingAndTheRateAlways)
{
    form->Timer15_Timer();
    EXPECT_EQ(calls(), (Log {"rate:1"}));
    openFile("/a.wav");
    log.clear();
    form->Timer1_Timer();
    EXPECT_EQ(calls(), (Log {kRepeatEndless}));
    // The real timers run on their own: rate pushes arrive within a few ticks.
    log.clear();
    QTest::qWait(5 * Form1::kTimer15PlayingMs);
    EXPECT_NE(std::find(log.begin(), log.end(), kTick + "rate:1"), log.end());
    EXPECT_TRUE(calls().empty());
}

TEST_F(Window, PlayFailuresAreSkippedOnlyAfterTheErrorCheck)
{
    openFile("/a.wav");
    form->Command5_Click();
    player.failing = "play";
    form->Command2_Click();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(buttons(), kPlaying);
    EXPECT_TRUE(form->Timer1.isActive());

    form->Command5_Click();
    player.failing = "repeat";
    player.seen.clear();
    form->Command2_Click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(buttons(), kStopped);
    EXPECT_EQ(form->FileLoaded, 1);
}

TEST_F(Window, PlayThatStopsAtTheErrorCheckStillSetsFileLoaded)
{
    player.errors[""] = 1;
    form->Command2->setEnabled(true);
    form->Command2_Click();
    EXPECT_EQ(form->FileLoaded, 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, kUnplayable);
}

namespace {
// The rate text for k steps of 0.05: the shortest decimal form of k / 20.
QString stepsText(int k)
{
    const int hundredths = 5 * k;
    QString text = QString::number(hundredths / 100);
    if (hundredths % 100)
        text += "." + QString::number(hundredths % 100).rightJustified(2, '0');
    while (text.contains('.') && text.endsWith('0'))
        text.chop(1);
    return text;
}
}

TEST_F(Window, SpinnerStepsTheRateTextUpToTenAndDownToATenth)
{
    for (int k = 21; k <= 200; ++k) {
        emit form->UD->UpClick();
        ASSERT_EQ(form->Text1->text(), stepsText(k)) << "up to " << k;
    }
    EXPECT_TRUE(boxes.shown.empty());
    emit form->UD->UpClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral(u"これ以上上げられません"));
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(form->Text1->text(), "10");

    form->Command6->click();
    EXPECT_EQ(form->Text1->text(), "1");
    boxes.shown.clear();
    for (int k = 19; k >= 2; --k) {
        emit form->UD->DownClick();
        ASSERT_EQ(form->Text1->text(), stepsText(k)) << "down to " << k;
    }
    EXPECT_TRUE(boxes.shown.empty());
    emit form->UD->DownClick();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral(u"これ以上下げられません"));
    EXPECT_EQ(form->Text1->text(), "0.1");

    form->Timer15_Timer();
    EXPECT_EQ(log.back(), "rate:0.1");
}

TEST_F(Window, SpinnerClicksAndHoldsStepWithTheMouse)
{
    const QPoint up(8, 3), down(8, 14);
    QTest::mouseClick(form->UD, Qt::LeftButton, Qt::NoModifier, up);
    EXPECT_EQ(form->Text1->text(), "1.05");
    QTest::mouseClick(form->UD, Qt::LeftButton, Qt::NoModifier, down);
    QTest::mouseClick(form->UD, Qt::LeftButton, Qt::NoModifier, down);
    EXPECT_EQ(form->Text1->text(), "0.95");
    // Held: one step at once, more after the repeat delay.
    QTest::mousePress(form->UD, Qt::LeftButton, Qt::NoModifier, up);
    QTest::qWait(UpDown::kRepeatDelayMs + 4 * UpDown::kRepeatIntervalMs);
    QTest::mouseRelease(form->UD, Qt::LeftButton, Qt::NoModifier, up);
    EXPECT_GT(form->Text1->text().toDouble(), 1.05);
}

namespace {
// The real message boxes (modal QMessageBox, each with its own event loop), counted. A timer
// plays the user: it dismisses each box with Return after a moment, and may first release
// the mouse button, which then reaches the blocked window the way a real release does.
struct CountedRealBoxes : QtMessageBoxes {
    // Past this many, boxes are only counted: a runaway would otherwise nest boxes for ever
    // and the test would hang instead of failing.
    static constexpr std::size_t kMostReal = 6;
    std::vector<QString> texts;
    void show(const QString& text, BoxIcon icon) override
    {
        texts.push_back(text);
        if (texts.size() <= kMostReal)
            QtMessageBoxes::show(text, icon);
    }
};

// Form1 on recording stand-ins, with boxes of the given kind.
template <class Boxes>
struct Rig {
    Log log;
    RecordingPlayer player;
    ScriptedDialog dialog;
    Boxes boxes;
    RecordingLauncher launcher;
    RecordingTerminator terminator;
    Form1 form {player, dialog, boxes, launcher, terminator};
    Rig()
    {
        player.log = &log;
        dialog.log = &log;
    }
};

class BoxDismisser {
public:
    static constexpr int kLookMs = 20;
    static constexpr int kBoxOpenMs = 150; // how long the user takes to read a box

    explicit BoxDismisser(std::function<void()> beforeEachDismiss = {}) : m_before(std::move(beforeEachDismiss))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { look(); });
        m_timer.start(kLookMs);
    }

private:
    void look()
    {
        QWidget* box = QApplication::activeModalWidget();
        if (!box) {
            m_openFor = 0;
            return;
        }
        if ((m_openFor += kLookMs) < kBoxOpenMs)
            return;
        m_openFor = 0;
        if (m_before)
            m_before();
        QTest::keyClick(box, Qt::Key_Return);
    }

    QTimer m_timer;
    std::function<void()> m_before;
    int m_openFor = 0;
};
}

// One click on an arrow past a limit gives one box, with the release made while the box is
// up (a click) or after it was dismissed (a press held through it); and no box follows
// after it is gone. A stand-in box that returns at once hides this: a real one runs its own
// event loop, in which the spinner's repeat timer fires.
TEST(SpinnerAtALimit, OneClickGivesOneBoxWithARealModalBox)
{
    struct Case {
        const char* name;
        const char* rateText;
        bool up;
        bool releaseWhileBoxIsUp;
        QString message;
    };
    const Case cases[] = {
        {"down-click at a tenth", "0.1", false, true, QStringLiteral(u"これ以上下げられません")},
        {"up-click at ten", "10", true, true, QStringLiteral(u"これ以上上げられません")},
        {"down held through the box at a tenth", "0.1", false, false, QStringLiteral(u"これ以上下げられません")},
        {"up held through the box at ten", "10", true, false, QStringLiteral(u"これ以上上げられません")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<CountedRealBoxes> rig;
        Form1& form = rig.form;
        const auto& boxes = rig.boxes;
        const QPoint arrow = c.up ? QPoint(8, 3) : QPoint(8, 14);
        bool released = false;
        BoxDismisser user([&] {
            if (c.releaseWhileBoxIsUp && !released) {
                QTest::mouseRelease(form.UD, Qt::LeftButton, Qt::NoModifier, arrow);
                released = true;
            }
        });
        form.Load(); // its start-up box is dismissed like any other
        ASSERT_EQ(boxes.texts.size(), 1u);
        form.Text1->setText(QString::fromLatin1(c.rateText));

        QTest::mousePress(form.UD, Qt::LeftButton, Qt::NoModifier, arrow);
        QTest::qWait(1500);
        EXPECT_FALSE(form.UD->repeating());
        if (!released)
            QTest::mouseRelease(form.UD, Qt::LeftButton, Qt::NoModifier, arrow);
        QTest::qWait(200);
        ASSERT_EQ(boxes.texts.size(), 2u);
        EXPECT_EQ(boxes.texts[1], c.message);
        EXPECT_EQ(form.Text1->text(), QString::fromLatin1(c.rateText));

        // The spinner still works normally afterwards: a click steps away from the limit.
        QTest::mouseClick(form.UD, Qt::LeftButton, Qt::NoModifier, c.up ? QPoint(8, 14) : QPoint(8, 3));
        EXPECT_EQ(form.Text1->text(), c.up ? "9.95" : "0.15");
        EXPECT_EQ(boxes.texts.size(), 2u);
    }
}

// An arrow key held at a limit: one box per press, however long the key repeats after it.
TEST(SpinnerAtALimit, AHeldArrowKeyGivesOneBoxPerPress)
{
    Rig<CountedRealBoxes> rig;
    Form1& form = rig.form;
    const auto& boxes = rig.boxes;
    BoxDismisser user;
    form.Load();
    form.Text1->setText("0.1");
    form.UD->setFocus();

    const auto keyDown = [&](bool autoRepeat) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(form.UD, &press);
    };
    keyDown(false);
    for (int i = 0; i < 10; ++i) // the key's repeats, arriving once the box is gone
        keyDown(true);
    QTest::qWait(300);
    EXPECT_EQ(boxes.texts.size(), 2u);
    keyDown(false); // a fresh press
    QTest::qWait(300);
    EXPECT_EQ(boxes.texts.size(), 3u);
}

TEST_F(Window, SpeedResetWhilePlayingOnlyChangesTheRate)
{
    openFile("/a.wav");
    emit form->UD->UpClick();
    emit form->UD->UpClick();
    log.clear();
    form->Command6->click();
    form->Timer15_Timer();
    EXPECT_EQ(calls(), (Log {"rate:1"}));
    EXPECT_EQ(buttons(), kPlaying);
}

TEST_F(Window, KOpensTheDialogFromAnyFocusWithAnyModifierUnlessPlaying)
{
    for (Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier}) {
        log.clear();
        QTest::keyClick(form->UD, Qt::Key_K, modifiers);
        EXPECT_EQ(std::count(log.begin(), log.end(), "showOpen"), 1);
    }
    log.clear();
    QTest::keyClick(form->Command6, Qt::Key_J);
    EXPECT_TRUE(log.empty());

    // K held down: its repeats, which arrive once the dialog is closed, open nothing more.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, QStringLiteral("k"), true);
    QApplication::sendEvent(form->UD, &repeat);
    EXPECT_TRUE(log.empty());

    openFile("/a.wav");
    log.clear();
    QTest::keyClick(form->Command5, Qt::Key_K);
    EXPECT_TRUE(log.empty());

    form->Command5_Click();
    log.clear();
    QTest::keyClick(form->Command2, Qt::Key_K);
    EXPECT_EQ(std::count(log.begin(), log.end(), "showOpen"), 1);
}

TEST_F(Window, DropOpensTheFirstFileOnEitherButtonInEveryState)
{
    drop(form->Command2, {QUrl::fromLocalFile("/d/one.mp3"), QUrl::fromLocalFile("/d/two.mp3")});
    EXPECT_EQ(calls(), concat({{"file:/d/one.mp3"}, kPlay, {"stop", "file:/d/one.mp3"}, kPlay}));
    EXPECT_EQ(buttons(), kPlaying);
    EXPECT_EQ(form->CurrentFile, "/d/one.mp3");
    EXPECT_EQ(form->FileLoaded, 1);

    // While playing both buttons are disabled; the drop still replaces the file.
    log.clear();
    drop(form->Command1, {QUrl::fromLocalFile("/d/three.wav")});
    EXPECT_EQ(calls().front(), "file:/d/three.wav");
    EXPECT_EQ(form->CurrentFile, "/d/three.wav");
    EXPECT_EQ(buttons(), kPlaying);

    // Not a local file, or not on Open or Play: nothing changes.
    log.clear();
    drop(form->Command1, {QUrl("https://example.invalid/a.mp3")});
    drop(form->Command6, {QUrl::fromLocalFile("/d/four.wav")});
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(form->CurrentFile, "/d/three.wav");
}

TEST_F(Window, DroppedUnplayableFileIsJudgedItself)
{
    openFile("/good.wav");
    form->Command5_Click();
    player.errors["/bad.wav"] = 5;
    boxes.shown.clear();
    drop(form->Command1, {QUrl::fromLocalFile("/bad.wav")});
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].text, kUnplayable);
    EXPECT_EQ(buttons(), kStopped);
}

TEST_F(Window, VolumeStartsAMixerAndLeavesPlaybackAlone)
{
    openFile("/a.wav");
    log.clear();
    form->Command3->click();
    form->Command3->click();
    ASSERT_EQ(launcher.started.size(), 2u);
    EXPECT_EQ(launcher.started[0], QStringList {"pavucontrol"});
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(buttons(), kPlaying);

    launcher.started.clear();
    launcher.missing = {"pavucontrol"};
    form->Command3->click();
    ASSERT_EQ(launcher.started.size(), 1u);
    EXPECT_EQ(launcher.started[0], QStringList {"pavucontrol-qt"});

    launcher.missing = {"pavucontrol", "pavucontrol-qt", "gnome-control-center", "mate-volume-control", "xfce4-mixer",
        "kmix", "x-terminal-emulator"};
    form->Command3->click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral(u"音量調節を起動できませんでした。"));
    EXPECT_EQ(buttons(), kPlaying);
}

TEST_F(Window, QuitThanksAndEndsWithStatusZero)
{
    form->Command4->click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral(u"ご利用ありがとうございました。"));
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Information);
    EXPECT_EQ(terminator.statuses, std::vector<int> {0});
    EXPECT_FALSE(form->Timer15.isActive());
    EXPECT_FALSE(form->isVisible());
}

TEST_F(Window, TheFrameCannotCloseTheWindow)
{
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(terminator.statuses.empty());
}

int main(int argc, char** argv)
{
    // Widget tests draw offscreen, whatever display the machine has.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
