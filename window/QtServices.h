#pragma once
#include <QWidget>

#include "window/Services.h"

// The window's services on Qt. GUI thread only.

class QtFileDialog : public FileDialog {
public:
    void setFilter(const QString& filter) override;
    void showOpen() override;
    QString fileName() const override { return m_fileName; }

    // "desc|pat;pat|desc|pat" to Qt's "desc (pat pat);;desc (pat)". "*.*" means every file,
    // also one without a dot; empty patterns are dropped.
    static QString toQtFilter(const QString& filter);

private:
    QString m_filter;
    QString m_fileName;
};

class QtMessageBoxes : public MessageBoxes {
public:
    void show(const QString& text, BoxIcon icon) override;
    static const QString kTitle;
};

class QtLauncher : public Launcher {
public:
    void start(const QString& program, const QStringList& arguments) override;
};

class QtTerminator : public Terminator {
public:
    void terminate(int status) override;
};
