// ぽにゃぽにゃメディアプレーヤー: plays one sound file, or a video's sound, in an endless
// loop at a speed from 0.1x to 10x.
#include <QApplication>
#include <malloc.h>
#include <vector>

#include "player/EnginePlayer.h"
#include "player/engine/output/SystemOutput.h"
#include "window/Form1.h"
#include "window/QtServices.h"

namespace {
// The window is a palette centred on the screen, and only an X11 client may place its own
// window: a native Wayland client is placed by the compositor, and Qt's Wayland decorations
// would add the buttons the frame must not have. So where a Wayland session offers XWayland
// (DISPLAY is set), the program goes through it, even where Qt's Wayland plugin is installed
// and would be Qt's choice. Should that X server not answer, Qt goes on to native Wayland
// rather than giving up. QT_QPA_PLATFORM, or -platform, still choose otherwise.
bool preferX11()
{
    return qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY");
}
}

int main(int argc, char** argv)
{
    // Blocks of 128 KiB and more (a stretcher's buffers, a file's decoded start) each get
    // pages of their own: what is reserved and never written costs no memory, and what is
    // freed goes back to the system. glibc would otherwise raise this bound as large
    // blocks are freed and serve the next ones from the heap, where freed pages stay resident.
    // No thread with a deadline allocates, so the system calls this adds are not on one.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Qt keeps argc and argv for the application's life. The platform goes right after the
    // program's name, so that a -platform given on the command line comes later and wins.
    static char platformOption[] = "-platform";
    static char x11ThenWayland[] = "xcb;wayland";
    std::vector<char*> arguments(argv, argv + argc);
    if (preferX11())
        arguments.insert(arguments.begin() + 1, {platformOption, x11ThenWayland});
    arguments.push_back(nullptr);
    int count = int(arguments.size()) - 1;
    QApplication app(count, arguments.data());

    EnginePlayer player(std::make_unique<SystemOutput>());
    QtFileDialog dialog;
    QtMessageBoxes boxes;
    QtLauncher launcher;
    QtTerminator terminator;

    Form1 form(player, dialog, boxes, launcher, terminator);
    form.Load();
    return app.exec();
}
