#pragma once

#include "exception.h"

#include <QString>

// A bad Display format typed in the parameters dialog.
class EMaskError : public Exception {
public:
    using Exception::Exception;
};

// Display format "8888.88" -> edit mask "9999\.99": 8 is a digit position,
// 9, 1 and . are fixed characters, everything else is dropped.
QString FormatToEditMask(const QString& format);

// Edit mask -> Display format: "9" gives 8, "." gives ".", "\" gives the character
// after it; everything else is dropped.
QString EditMaskToFormat(const QString& mask);

// The parameters dialog's format check: blanks, 1, 9, 8 and . pass, the empty text
// passes; anything else raises EMaskError("Mask error!").
void CheckDisplayFormat(const QString& format);
