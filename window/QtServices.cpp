/*
 * Implements the window's services with Qt: the open-file dialog, modal message boxes, detached
 * program starts and ending the event loop. The file dialog keeps the filter from setFilter until
 * showOpen builds the dialog, and keeps the chosen path for fileName. Boxes and the dialog take
 * the active window as parent, so they are modal over it.
 */
#include "window/QtServices.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>

#include "player/Failure.h"

const QString QtMessageBoxes::kTitle = QStringLiteral(u"ぽにゃぽにゃ");

QString QtFileDialog::toQtFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList entries;
    // Parts are read in pairs, so a trailing description without patterns is dropped:
    // "A|*.wav;*.*" gives "A (*.wav *)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            patterns << (pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
        entries << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return entries.join(QStringLiteral(";;"));
}

void QtFileDialog::setFilter(const QString& filter)
{
    m_filter = filter;
}

void QtFileDialog::showOpen()
{
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(toQtFilter(m_filter));
    // Cancelling throws and leaves the previous file name in place.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        throw Failure("the open dialog was cancelled");
    m_fileName = dialog.selectedFiles().first();
}

void QtMessageBoxes::show(const QString& text, BoxIcon icon)
{
    // Carriage returns become line feeds, so multi-line texts break in the box.
    QMessageBox box(icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Information, kTitle,
        QString(text).replace(QLatin1Char('\r'), QLatin1Char('\n')), QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void QtLauncher::start(const QString& program, const QStringList& arguments)
{
    if (!QProcess::startDetached(program, arguments))
        throw Failure("cannot start " + program.toStdString());
}

void QtTerminator::terminate(int status)
{
    QApplication::exit(status);
}
