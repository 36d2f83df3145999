// ぽにゃぽにゃメディアプレーヤー: plays one sound file, or a video's sound, in an endless
// loop at a speed from 0.1x to 10x.
#include <QApplication>

#include "player/EnginePlayer.h"
#include "player/engine/SystemOutput.h"
#include "window/Form1.h"
#include "window/QtServices.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);

    EnginePlayer player(std::make_unique<SystemOutput>());
    QtFileDialog dialog;
    QtMessageBoxes boxes;
    QtLauncher launcher;
    QtTerminator terminator;

    Form1 form(player, dialog, boxes, launcher, terminator);
    form.Load();
    return app.exec();
}
