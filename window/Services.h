#pragma once
#include <QString>
#include <QStringList>

// The services Form1 calls besides the media player: the open-file dialog, message boxes,
// the program launcher and the terminator. The program hands Form1 the Qt implementations
// (QtServices.h); tests hand it recording stand-ins. Each call that fails throws Failure
// (player/Failure.h).

// cd1: the open-file dialog.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The filter in its "description|patterns|description|patterns" form.
    virtual void setFilter(const QString& filter) = 0;
    // Shows the modal dialog. Throws Failure when the user cancels it.
    virtual void showOpen() = 0;
    // The path the user chose in the last showOpen().
    virtual QString fileName() const = 0;
};

enum class BoxIcon { Information, Warning };

// Modal message boxes with one OK button and the program's title.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Returns when the user has dismissed the box.
    virtual void show(const QString& text, BoxIcon icon) = 0;
};

// Starts a program without waiting for it. No shell is involved.
class Launcher {
public:
    virtual ~Launcher() = default;
    // Throws Failure when the program cannot be started.
    virtual void start(const QString& program, const QStringList& arguments) = 0;
};

// Ends the program.
class Terminator {
public:
    virtual ~Terminator() = default;
    virtual void terminate(int status) = 0;
};
