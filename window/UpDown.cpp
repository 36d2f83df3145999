#include "window/UpDown.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

UpDown::UpDown(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    m_repeat.setSingleShot(false);
    connect(&m_repeat, &QTimer::timeout, this, [this] {
        m_repeat.setInterval(kRepeatIntervalMs);
        step(m_held);
    });
}

void UpDown::step(Arrow arrow)
{
    if (arrow == Arrow::Up)
        emit UpClick();
    else if (arrow == Arrow::Down)
        emit DownClick();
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
    m_held = event->position().y() < height() / 2.0 ? Arrow::Up : Arrow::Down;
    update();
    step(m_held);
    m_repeat.start(kRepeatDelayMs);
}

void UpDown::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_repeat.stop();
    m_held = Arrow::None;
    update();
}

void UpDown::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Up)
        step(Arrow::Up);
    else if (event->key() == Qt::Key_Down)
        step(Arrow::Down);
    else
        QWidget::keyPressEvent(event); // passes it on to the window
}
