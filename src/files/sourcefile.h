// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"
#include "posixio.h"

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace rq54 {

// A source opened for reading in pieces: a file by its name, or the standard input for
// FilePath::standardStream(), which is taken as it comes (a pipe too), except a folder.
class SourceFile
{
public:
    enum Kinds {
        // A regular file, a FIFO or a character device, as cp and tr read them: the command line
        // names them on purpose. A FIFO waits for its writer.
        FilesAndStreams,
        // Only a regular file: a FIFO would wait for a writer and a device may never end, so those
        // are refused without ever waiting on one (the window's rule).
        RegularFilesOnly,
    };

    // Folders, sockets and block devices are refused. Throws CopyError unableToOpen.
    explicit SourceFile(const FilePath &path, Kinds kinds = FilesAndStreams);
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Up to capacity bytes into buffer; 0 at the end. Throws CopyError streamRead.
    qsizetype read(char *buffer, qsizetype capacity);
    // The same from byte `at` of what the source holds, without moving where read() goes on:
    // for a regular file only (sizeHint() >= 0), which several threads may read at once.
    qsizetype readAt(char *buffer, qsizetype capacity, qint64 at) const;
    // What a regular file holds from where reading starts, -1 where that is unknown (a pipe).
    qint64 sizeHint() const noexcept { return m_sizeHint; }

private:
    posix::FileDescriptor m_owned; // not the standard input, which stays open
    int m_fd = -1;
    qint64 m_sizeHint = -1;
    qint64 m_start = 0; // where reading started in a regular file
};

// Reads a whole source, a regular file or the standard input, as SourceFile does. The buffer has room for two bytes more than it holds
// (the CR LF a store may add). Throws CopyError: unable to open, stream read error;
// std::bad_alloc.
QByteArray readSource(const FilePath &path);

// What reads a source's bytes: SourceFile::read(), or a stand-in for tests (0 at the end).
using ReadFunction = std::function<qsizetype(char *buffer, qsizetype capacity)>;
// Reads to the end after what buf holds, appending; `expected` is how many bytes are thought to
// be left (-1: unknown), so that a source as large as it said is read with one allocation. Leaves
// room for two bytes more, as readSource() does. Throws what read throws; std::bad_alloc.
void readRest(const ReadFunction &read, qint64 expected, QByteArray &buf);

} // namespace rq54
