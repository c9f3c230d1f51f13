#include "copying.h"

namespace rq54 {

void massageLines(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    meDest.Clear();
    const qint64 count = meSource.Count();
    for (qint64 wWhatLine = 0; wWhatLine < count; ++wWhatLine) {
        sTmp = meSource[wWhatLine].toByteArray();
        sTmp2.clear();
        for (qsizetype c1 = 0; c1 < sTmp.size(); ++c1) {
            const char c = sTmp[c1];
            if (c == 'n')
                sTmp2.append('X');
            else if (c != 'a')
                sTmp2.append(c);
        }
        meDest.Add(sTmp2);
    }
}

void loadMassageSave(LineStore &meSource, LineStore &meDest, const QString &sPathNNameSource,
                     const QString &sPathNNameDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    meSource.LoadFromFile(sPathNNameSource);
    massageLines(meSource, meDest, sTmp, sTmp2);
    meDest.SaveToFile(sPathNNameDest);
}

} // namespace rq54
