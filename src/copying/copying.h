#pragma once

#include "linestore.h"

#include <QByteArray>
#include <QString>

namespace rq54 {

// The massaging pass: empties meDest, then appends one line for each line of meSource with every
// 'a' dropped and every 'n' turned into "X". Leaves sTmp holding the last source line read and
// sTmp2 the last massaged line.
void massageLines(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2);

// The "Do it" action: loads the source file into meSource, runs the pass into meDest, saves meDest
// to the destination file. Throws CopyError; see the README for what each failure leaves behind.
void loadMassageSave(LineStore &meSource, LineStore &meDest, const QString &sPathNNameSource,
                     const QString &sPathNNameDest, QByteArray &sTmp, QByteArray &sTmp2);

} // namespace rq54
