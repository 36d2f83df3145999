#pragma once
#include <QTimer>
#include <QWidget>

// A small up/down spinner: the top half steps up, the bottom half steps down. It keeps no
// value of its own; each step is one UpClick or DownClick. Holding an arrow repeats, first
// after a pause, then steadily, as platform spinners do. With the focus, the Up and Down
// keys step too.
class UpDown : public QWidget {
    Q_OBJECT
public:
    explicit UpDown(QWidget* parent = nullptr);

    static constexpr int kRepeatDelayMs = 400;
    static constexpr int kRepeatIntervalMs = 80;

signals:
    void UpClick();
    void DownClick();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    enum class Arrow { None, Up, Down };
    void step(Arrow arrow);

    Arrow m_held = Arrow::None;
    QTimer m_repeat;
};
