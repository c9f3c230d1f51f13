// SPDX-License-Identifier: MIT
#pragma once

#include "endingsignals.h"
#include "filepath.h"
#include "posixio.h"
#include "temporaryname.h"

#include <QByteArrayView>

#include <optional>

#include <sys/stat.h>

namespace rq54 {

// A new file beside the destination that takes its place at commit: a symbolic link has its target
// replaced and stays a link, and the file gets the permissions and extended attributes (and owner,
// where that is allowed) of the file it replaces. Unnamed (O_TMPFILE) where the file system has
// such files, so that nothing can be left behind until it is linked in; else named from the start
// (temporaryNameFor()), for its owner alone until the text is complete, and with the ending signals
// held back in the calling thread until it has taken the destination's place or is gone.
class ReplacementWrite
{
public:
    // place: where the destination is, its links followed; existing: the destination where it
    // exists, with its status. Throws CopyError unableToCreate.
    ReplacementWrite(posix::Place place, posix::FileDescriptor existing, std::optional<struct stat> existingStat,
                     const FilePath &path);
    ReplacementWrite(const ReplacementWrite &) = delete;
    ReplacementWrite &operator=(const ReplacementWrite &) = delete;

    // Throws CopyError streamWrite.
    void write(QByteArrayView piece);
    // Writes lastPiece, syncs, then takes the destination's place. Throws CopyError streamWrite
    // (unableToCreate where the place could not be taken); the destination is then as it was.
    void commit(QByteArrayView lastPiece);

private:
    // Throws std::bad_alloc, the file then to be discarded.
    void giveAttributes();

    // Declared first, so that the signals stay held back until the named file is gone.
    std::optional<EndingSignalsHeldBack> m_held;
    posix::Place m_place;
    posix::FileDescriptor m_existing;
    std::optional<struct stat> m_existingStat;
    FilePath m_path;
    posix::FileDescriptor m_file;
    TemporaryName m_temporary; // while the new file has a name of its own
    bool m_namedFromTheStart = false;
    qint64 m_written = 0;
};

} // namespace rq54
