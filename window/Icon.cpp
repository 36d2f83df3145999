/*
 * Builds the program's window icon from the XPM image compiled in.
 */
#include "window/Icon.h"

#include <QPixmap>

#include "window/ponyaponya.xpm"

QIcon programIcon()
{
    return QIcon(QPixmap(ponyaponya_xpm));
}
