// SPDX-License-Identifier: MIT
#include "filepath.h"

#include <QFile>

namespace rq54 {

// Fills a FilePath's system bytes and shown bytes separately; for the standard stream the system
// bytes stay empty and "-" serves messages only.
FilePath FilePath::fromString(const QString &path)
{
    FilePath p;
    p.m_native = QFile::encodeName(path);
    p.m_shownUtf8 = path.toUtf8();
    return p;
}

FilePath FilePath::fromNative(QByteArray native)
{
    FilePath p;
    // Copied before the move below, which may empty native.
    p.m_shownUtf8 = native;
    p.m_native = std::move(native);
    return p;
}

FilePath FilePath::standardStream()
{
    FilePath p;
    p.m_shownUtf8 = QByteArrayLiteral("-");
    p.m_stream = true;
    return p;
}

} // namespace rq54
