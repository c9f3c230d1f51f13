// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"
#include "sourcefile.h"

#include <QByteArrayView>

#include <exception>
#include <functional>

namespace rq54 {

class DestinationWriter;
class LineStore;

// A box's text to and from a file. They live here, over both the text and the file handling, so
// that the store knows no file and the file handling knows no store.

// Replaces the whole text with a file's text, decoded as the source format says, and returns
// whether it changed. A store that holds text already is compared with the file as it is read,
// piece by piece: a file whose text equals the store's leaves it untouched (its revision too)
// and was never held twice. Where they differ, beforeChange (if given) is called once, before
// the new text takes any memory, and the store's equal start is copied, not read again. Throws
// CopyError (also "Out of memory"); on a failure the store is as it was.
bool LoadFromFile(LineStore &store, const FilePath &path, const std::function<void()> &beforeChange = {});

// The same over any reader (tests stand in for a file with it), comparing in pieces of
// pieceSize raw bytes.
bool loadFromReader(LineStore &store, const ReadFunction &read, qint64 sizeHint, qsizetype pieceSize,
                    const std::function<void()> &beforeChange = {});

// Writes every line followed by CR LF, replacing the file only once the whole text is written and
// synced. Throws CopyError; on a failure the file is as it was.
void SaveToFile(const LineStore &store, const FilePath &path);
// A piece of text and whether it lasts beyond the call (else it must be copied to be kept).
using PieceSink = std::function<void(QByteArrayView, bool)>;
// Writes to writer, on this thread, what produce hands its sink on a thread of its own, a few
// pieces of up to pieceSize ahead, so that making the text and writing it go on side by side. What produce throws is
// thrown here before a failure of the writer, which goes to *writeFailure where that is given;
// the writer is not committed. produce must change nothing this thread reads meanwhile.
void writeProduced(DestinationWriter &writer, const std::function<void(const PieceSink &)> &produce,
                   std::exception_ptr *writeFailure = nullptr, qsizetype pieceSize = qsizetype(1) << 20);
// The same to a writer made already (the pass's one, where the destination box shares the
// source's text); commits it.
void SaveToFile(const LineStore &store, DestinationWriter &writer);
// Writes the text to writer as SaveToFile does where blocks are pending (massaged for the write
// alone, on a thread of its own), and does not commit it. beforePiece, where given, is called on
// that thread before each piece, and may throw to stop the write: what it throws is thrown here.
void writeUncommitted(const LineStore &store, DestinationWriter &writer, const std::function<void()> &beforePiece = {});

} // namespace rq54
