#pragma once

#include "filepath.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace rq54 {

// The source format: a file's bytes taken as UTF-8, each malformed sequence turned into one '?',
// the text cut at its first NUL. Works in place: a text that is already well-formed and holds no
// NUL comes back in the very buffer it came in. Lines are split later, at CR LF only.
QByteArray decodeSourceText(QByteArray raw);
// The decoded text in the form a line store holds it: every line followed by CR LF, so a CR LF
// is added at the end unless the text is empty or already ends in one. When raw has room for two
// more bytes (as readSource() leaves it) this neither copies nor reallocates.
QByteArray sourceTextForStore(QByteArray raw);

// Reads a whole regular file, or the standard input for FilePath::standardStream(). The buffer
// has room for two bytes more than it holds. Throws CopyError: unable to open (also for a folder,
// FIFO, device or socket, without ever waiting on one), stream read error; std::bad_alloc.
QByteArray readSource(const FilePath &path);

// Replaces the file with bytes, or writes them to the standard output for
// FilePath::standardStream(). The text goes to a new file beside the destination, synced to disk,
// which then takes the destination's place; a symbolic link has its target replaced and stays a
// link, and the file keeps its permissions and extended attributes (and owner, where that is
// allowed). Where the folder
// cannot take a new file the existing file is overwritten in place, after room for the whole text
// was reserved. Throws CopyError: unable to create (before anything is changed), stream write
// error (the destination is as it was, and no new file is left behind).
void writeDestination(const FilePath &path, QByteArrayView bytes);

} // namespace rq54
