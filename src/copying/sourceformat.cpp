// Placeholder: being replaced by the real source and destination formats.
#include "sourceformat.h"

#include "copyerror.h"

#include <QFile>
#include <QSaveFile>

namespace rq54 {

QByteArray decodeSourceText(QByteArray raw)
{
    const qsizetype nul = raw.indexOf('\0');
    if (nul >= 0)
        raw.truncate(nul);
    return raw;
}

QByteArray readSourceFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw CopyError::unableToOpen(path);
    return f.readAll();
}

QByteArray readSourceStream(int fd)
{
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly))
        throw CopyError::streamRead();
    return f.readAll();
}

void writeDestinationFile(const QString &path, QByteArrayView bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw CopyError::unableToCreate(path);
    if (f.write(bytes.data(), bytes.size()) != bytes.size() || !f.commit())
        throw CopyError::streamWrite();
}

void writeDestinationStream(int fd, QByteArrayView bytes)
{
    QFile f;
    if (!f.open(fd, QIODevice::WriteOnly) || f.write(bytes.data(), bytes.size()) != bytes.size() || !f.flush())
        throw CopyError::streamWrite();
}

} // namespace rq54
