// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"

#include <QByteArrayView>

#include <memory>

namespace rq54 {

// A destination written in pieces; it takes the destination's place only at commit(). For
// FilePath::standardStream() the pieces go straight to the standard output.
//
// Where the folder takes a new file, the text goes to a new file beside the destination, synced to
// disk, which then takes the destination's place (ReplacementWrite): a symbolic link has its target
// replaced and stays a link, and the file keeps its permissions and extended attributes (and owner,
// where that is allowed). Where the folder cannot take a new file, the existing file is overwritten
// in place at commit(), after room for the whole text was reserved (InPlaceWrite); the pieces are
// held until then, in memory up to a few MiB and beyond that in an unnamed file in the temporary
// folder ($TMPDIR, else the system's), so that a long stream needs no memory of its size. A device
// or FIFO is written as the pieces come, never replaced.
//
// An existing destination is locked (flock, exclusive) from the writer's making to its end, and a
// destination another writer of ours has locked is refused (unableToCreate), so that two writers
// never mix their texts.
//
// While a new file stands beside the destination under a name, the signals that end a program are
// held back in the thread that made the writer: make, use and destroy it on one thread.
class DestinationWriter
{
public:
    // Throws CopyError unableToCreate; nothing was changed.
    explicit DestinationWriter(const FilePath &path);
    // Not committed: undone, the destination exactly as it was and nothing left beside it (what
    // already went to a stream or a device stays sent).
    ~DestinationWriter();
    DestinationWriter(const DestinationWriter &) = delete;
    DestinationWriter &operator=(const DestinationWriter &) = delete;

    // Whether nothing reaches the destination before commit(): not so for a stream or a device.
    bool undoable() const noexcept;
    // Throws CopyError streamWrite; the writer is then undone, and every later call fails too,
    // with the same reason.
    void write(QByteArrayView piece);
    // Syncs, then takes the destination's place. Throws CopyError streamWrite (unableToCreate
    // where the place could not be taken); the destination is then as it was.
    void commit();
    // write(lastPiece), then commit(), for a caller whose lastPiece stays valid until this
    // returns: where the text must be held until commit, it is then not copied.
    void commitWith(QByteArrayView lastPiece);

    class Way;

private:
    std::unique_ptr<Way> m_way; // none once committed or failed
    int m_failure = 0;          // the system's reason for the write that failed
};

// Writes bytes as the destination's whole text: a DestinationWriter, written and committed.
void writeDestination(const FilePath &path, QByteArrayView bytes);

} // namespace rq54
