#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdio>

namespace rq54 {

// The source format: a file's bytes taken as UTF-8, each malformed sequence turned into one '?',
// the text cut at its first NUL. Lines are split later, at CR LF only.
QByteArray decodeSourceText(QByteArray raw);

// Reads a whole regular file. Throws CopyError: unable to open (also for a folder, FIFO, device or
// socket), stream read error, out of memory.
QByteArray readSourceFile(const QString &path);
// Reads a whole stream (the command's standard input). Throws CopyError.
QByteArray readSourceStream(int fd);

// Replaces path with bytes, atomically where the folder allows. Throws CopyError: unable to create,
// stream write error. On failure the destination is left as it was.
void writeDestinationFile(const QString &path, QByteArrayView bytes);
// Writes bytes to an open stream (the command's standard output). Throws CopyError.
void writeDestinationStream(int fd, QByteArrayView bytes);

} // namespace rq54
