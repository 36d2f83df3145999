#include "window/RateText.h"

namespace RateText {

double toNumber(const QString& text)
{
    // QString::toDouble reads the C locale's form whatever the user's locale is.
    return text.toDouble();
}

QString fromNumber(double value)
{
    return QString::number(value, 'g', 15);
}

}
