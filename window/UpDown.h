#pragma once
#include <QTimer>
#include <QWidget>

// A small up/down spinner: the top half steps up, the bottom half steps down. It keeps no
// value of its own; each step is one UpClick or DownClick. Holding an arrow repeats, first
// after a pause, then steadily, as platform spinners do. With the focus, the Up and Down
// keys step too.
//
// A step may open a modal box (a limit message), and a modal box runs its own event loop:
// the mouse release and the key release then go to the box, never here. So the spinner lets
// go of a held arrow as soon as it loses the mouse (a modal window opens, the window is
// blocked, hidden or disabled, the focus leaves, the left button is no longer down), and a
// key held down steps again only after a fresh press. One click past a limit gives one box.
class UpDown : public QWidget {
    Q_OBJECT
public:
    explicit UpDown(QWidget* parent = nullptr);

    static constexpr int kRepeatDelayMs = 400;
    static constexpr int kRepeatIntervalMs = 80;

    // True while an arrow is held and repeating.
    bool repeating() const { return m_repeat.isActive(); }

signals:
    void UpClick();
    void DownClick();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void hideEvent(QHideEvent*) override;
    void changeEvent(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Arrow { None, Up, Down };
    // Emits the step. Returns false when the spinner lost the mouse meanwhile (the step
    // opened a modal box, say), so that the caller must not go on repeating.
    bool step(Arrow arrow);
    void repeatStep();
    // Lets go of the held arrow: no more repeats until the next press.
    void letGo();
    bool stillHeld() const;

    Arrow m_held = Arrow::None;
    QTimer m_repeat;
    // Bumped by every letGo(), so that a step can tell whether it lost the mouse.
    unsigned m_holdGeneration = 0;
    // A key step was interrupted: auto-repeats of that key are ignored until a fresh press.
    bool m_keyInterrupted = false;
};
