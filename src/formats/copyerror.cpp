// SPDX-License-Identifier: MIT
#include "copyerror.h"

#include "filepath.h"

namespace rq54 {

namespace {

// Builds the CopyError for each kind of failure. Those that name a path go through withPath(),
// which closes the quote their opening text leaves open. It joins bytes, not QStrings, so that a
// path which is not valid UTF-8 reaches what() unchanged.
CopyError withPath(const char *before, const FilePath &path, int systemError)
{
    QByteArray bytes(before);
    bytes += path.shownUtf8();
    bytes += '"';
    return CopyError(std::move(bytes), systemError);
}

} // namespace

CopyError CopyError::unableToOpen(const FilePath &path, int systemError)
{
    return withPath("Unable to open file \"", path, systemError);
}

CopyError CopyError::unableToCreate(const FilePath &path, int systemError)
{
    return withPath("Unable to create file \"", path, systemError);
}

CopyError CopyError::streamWrite(int systemError)
{
    return CopyError(QStringLiteral("Stream write error"), systemError);
}

CopyError CopyError::streamRead(int systemError)
{
    return CopyError(QStringLiteral("Stream read error"), systemError);
}

CopyError CopyError::outOfMemory()
{
    return CopyError(QStringLiteral("Out of memory"));
}

} // namespace rq54
