#include "copyerror.h"

namespace rq54 {

CopyError CopyError::unableToOpen(const QString &path)
{
    return CopyError(QStringLiteral("Unable to open file \"%1\"").arg(path));
}

CopyError CopyError::unableToCreate(const QString &path)
{
    return CopyError(QStringLiteral("Unable to create file \"%1\"").arg(path));
}

CopyError CopyError::streamWrite()
{
    return CopyError(QStringLiteral("Stream write error"));
}

CopyError CopyError::streamRead()
{
    return CopyError(QStringLiteral("Stream read error"));
}

CopyError CopyError::outOfMemory()
{
    return CopyError(QStringLiteral("Out of memory"));
}

} // namespace rq54
