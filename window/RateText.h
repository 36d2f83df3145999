#pragma once
#include <QString>

// The two conversions of the rate text. The text form keeps 15 significant digits, so that
// sums of 0.05 steps land exactly on the limits: 0.15 - 0.05 is written "0.1", not
// "0.09999999999999999", and reads back as 0.1 exactly.
namespace RateText {
double toNumber(const QString& text);
QString fromNumber(double value);
}
