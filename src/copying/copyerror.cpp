/*
 * Builds the messages of copying failures, quoting the path where a file is at fault, and returns
 * them for the caller to throw or print.
 */
#include "copyerror.h"

#include "filepath.h"

namespace rq54 {

namespace {

// The caller's text must end with the opening quote, since only the closing one is added here.
CopyError withPath(const char *before, const FilePath &path)
{
    QByteArray bytes(before);
    bytes += path.shownUtf8();
    bytes += '"';
    return CopyError(std::move(bytes));
}

} // namespace

CopyError CopyError::unableToOpen(const QString &path)
{
    return unableToOpen(FilePath::fromString(path));
}

CopyError CopyError::unableToOpen(const FilePath &path)
{
    return withPath("Unable to open file \"", path);
}

CopyError CopyError::unableToCreate(const QString &path)
{
    return unableToCreate(FilePath::fromString(path));
}

CopyError CopyError::unableToCreate(const FilePath &path)
{
    return withPath("Unable to create file \"", path);
}

CopyError CopyError::streamWrite()
{
    return CopyError(QStringLiteral("Stream write error"));
}

CopyError CopyError::streamRead()
{
    return CopyError(QStringLiteral("Stream read error"));
}

// overlappedPress recognises running out of memory by this message, so no other failure may share
// its wording.
CopyError CopyError::outOfMemory()
{
    return CopyError(QStringLiteral("Out of memory"));
}

} // namespace rq54
