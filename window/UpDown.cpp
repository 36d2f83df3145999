#include "window/UpDown.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

UpDown::UpDown(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    m_repeat.setSingleShot(false);
    connect(&m_repeat, &QTimer::timeout, this, &UpDown::repeatStep);
    // A modal window blocks the top-level window, not its children: that is where we hear it.
    if (parent)
        parent->window()->installEventFilter(this);
}

bool UpDown::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::WindowBlocked)
        letGo();
    return QWidget::eventFilter(watched, event);
}

bool UpDown::stillHeld() const
{
    const QWidget* modal = QApplication::activeModalWidget();
    return m_held != Arrow::None && isVisible() && isEnabled() && (modal == nullptr || modal == window())
        && (QGuiApplication::mouseButtons() & Qt::LeftButton);
}

void UpDown::letGo()
{
    ++m_holdGeneration;
    m_repeat.stop();
    if (m_held != Arrow::None) {
        m_held = Arrow::None;
        update();
    }
}

bool UpDown::step(Arrow arrow)
{
    // A box opened by the step shows and closes before emit returns; the blocking it caused
    // has let go of the arrow by then.
    const unsigned generation = m_holdGeneration;
    if (arrow == Arrow::Up)
        emit UpClick();
    else if (arrow == Arrow::Down)
        emit DownClick();
    return generation == m_holdGeneration;
}

void UpDown::repeatStep()
{
    if (!stillHeld()) {
        letGo();
        return;
    }
    m_repeat.setInterval(kRepeatIntervalMs);
    if (!step(m_held))
        letGo();
}

void UpDown::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int w = width();
    const int half = height() / 2;
    const QRect halves[2] = {QRect(0, 0, w, half), QRect(0, half, w, height() - half)};
    for (int i = 0; i < 2; ++i) {
        const QRect r = halves[i];
        const bool sunken = (i == 0 && m_held == Arrow::Up) || (i == 1 && m_held == Arrow::Down);
        p.fillRect(r, palette().button());
        p.setPen(sunken ? palette().dark().color() : palette().light().color());
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(sunken ? palette().light().color() : palette().dark().color());
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());

        // A small filled triangle, pointing up in the top half and down in the bottom one.
        const QPoint c = r.center();
        const int s = std::max(2, std::min(r.width(), r.height()) / 3);
        QPolygon tri;
        if (i == 0)
            tri << QPoint(c.x() - s, c.y() + s / 2) << QPoint(c.x() + s, c.y() + s / 2) << QPoint(c.x(), c.y() - s / 2 - 1);
        else
            tri << QPoint(c.x() - s, c.y() - s / 2) << QPoint(c.x() + s, c.y() - s / 2) << QPoint(c.x(), c.y() + s / 2 + 1);
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? palette().buttonText() : palette().mid());
        p.drawPolygon(tri);
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().highlight().color(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

void UpDown::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    letGo();
    m_held = event->position().y() < height() / 2.0 ? Arrow::Up : Arrow::Down;
    update();
    // The repeat starts only if the first step kept the mouse: after a limit message the
    // release went to the box, and repeating would open box after box.
    if (step(m_held) && stillHeld())
        m_repeat.start(kRepeatDelayMs);
    else
        letGo();
}

void UpDown::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    letGo();
}

void UpDown::keyPressEvent(QKeyEvent* event)
{
    Arrow arrow = Arrow::None;
    if (event->key() == Qt::Key_Up)
        arrow = Arrow::Up;
    else if (event->key() == Qt::Key_Down)
        arrow = Arrow::Down;
    if (arrow == Arrow::None) {
        QWidget::keyPressEvent(event); // passes it on to the window
        return;
    }
    if (!event->isAutoRepeat())
        m_keyInterrupted = false;
    else if (m_keyInterrupted)
        return; // still the same press that a box interrupted
    if (!step(arrow))
        m_keyInterrupted = true;
}

void UpDown::focusOutEvent(QFocusEvent* event)
{
    letGo();
    QWidget::focusOutEvent(event);
}

void UpDown::hideEvent(QHideEvent* event)
{
    letGo();
    QWidget::hideEvent(event);
}

void UpDown::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        letGo();
    QWidget::changeEvent(event);
}
