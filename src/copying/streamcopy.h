// SPDX-License-Identifier: MIT
#pragma once

#include "filepath.h"
#include "kernels.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <memory>

namespace rq54 {

// The source format and the massage for a text that comes in pieces, in two buffers of a fixed
// size however long the text is. The bytes given out are, joined, the very bytes the whole-text
// path writes (decodeSourceText(), the CR LF a store adds, massageLines()): the text ends at its
// first NUL, a malformed sequence becomes one '?' wherever the pieces were cut, and the last line
// gets its CR LF when the decoded source did not end in one.
//
// Use: put up to pieceSize() raw bytes at room(), hand them over with take(), write what it gives;
// once the source is at its end, or ended() says a NUL was met, write what finish() gives. A caller
// with several pieces in flight passes buffers of its own instead (the overloads with out).
class StreamingMassage
{
public:
    // Large enough that the calls and handovers for each piece cost little beside its bytes,
    // small enough that the four pieces on each side of streamCopy() stay in the caches and the
    // command in an address space of 64 MiB. Copying 1 GB from the page cache to /dev/null took
    // about the same time with pieces of 256 KiB to 1 MiB (0.10 to 0.13 s, noisy).
    static constexpr qsizetype kDefaultPieceSize = qsizetype(1) << 20;
    // The bytes a caller's piece has writable before it: those that waited go there.
    static constexpr qsizetype kFrontRoom = 3;

    // Caller: only the overloads with out are used, so no room for a piece is made here.
    enum class Buffers { Own, Caller };
    // Throws std::bad_alloc.
    explicit StreamingMassage(qsizetype pieceSize = kDefaultPieceSize, Buffers buffers = Buffers::Own);
    ~StreamingMassage();
    StreamingMassage(const StreamingMassage &) = delete;
    StreamingMassage &operator=(const StreamingMassage &) = delete;

    qsizetype pieceSize() const noexcept { return m_pieceSize; }
    // The room a caller's out must have for a piece of n bytes (or n = 0 for finish()).
    static constexpr qsizetype outRoom(qsizetype n) noexcept;
    // Where the next raw bytes go, room for pieceSize() of them.
    char *room() noexcept;
    // Takes the n bytes just put at room() (0 < n <= pieceSize()) and gives their massaged text,
    // valid until the next call. Up to three bytes at the end of a piece may wait for the next one,
    // to be read with what follows them.
    QByteArrayView take(qsizetype n) noexcept;
    // The same for n bytes at piece, with kFrontRoom bytes before it that may be overwritten; the
    // text goes to out (outRoom(n) bytes) and piece is free again on return.
    QByteArrayView take(char *piece, qsizetype n, char *out) noexcept;
    // The same for a caller that has looked for the NUL itself: piece[0, n) holds none, and
    // endsAtNul says that one came right after it. A caller that has also checked the piece's
    // UTF-8 passes what validUtf8Prefix() gave as knownValid (else -1).
    QByteArrayView takeText(char *piece, qsizetype n, bool endsAtNul, char *out, qsizetype knownValid) noexcept;
    // A NUL was met: the text has ended, nothing more of the source is to be read.
    bool ended() const noexcept { return m_ended; }
    // The rest of the text once the source has no more: the bytes that waited, and the CR LF that
    // closes the last line. Valid until the object goes; call it once.
    QByteArrayView finish() noexcept;
    // The same, to out (outRoom(0) bytes).
    QByteArrayView finish(char *out) noexcept;

private:
    QByteArrayView decodeAndMassage(char *piece, qsizetype n, bool last, char *out, qsizetype knownValid) noexcept;

    qsizetype m_pieceSize;
    // Chosen where the object is made: the first choice allocates, and a thread that massages
    // should not (each thread that does gets an arena of its own, 64 MiB of address space).
    kernels::Isa m_isa = kernels::bestIsa();
    std::unique_ptr<char[]> m_in;  // room for the bytes that waited, then the piece (Own) or none
    std::unique_ptr<char[]> m_out; // the massaged piece
    char *m_room = nullptr;        // in m_in, on a cache line's start
    char m_waiting[kFrontRoom] = {0, 0, 0}; // the bytes that wait for the next piece
    qsizetype m_waitingCount = 0;
    char m_end[2] = {0, 0}; // the last two bytes of the decoded text so far
    qsizetype m_decoded = 0; // how many decoded bytes there were, up to 2
    bool m_ended = false;
};

constexpr qsizetype StreamingMassage::outRoom(qsizetype n) noexcept
{
    // The massage never lengthens a text; the vector kernels store whole blocks past its end, and
    // the last piece may take the closing CR LF.
    return kFrontRoom + n + qsizetype(kernels::kMassageSlack) + 2;
}

// rq54-copy's action: reads the source in pieces, decodes and massages each, and hands it to the
// destination, which takes its place once the whole text is written and synced (DestinationWriter).
// Reading, massaging and writing go on side by side, each on a thread of its own, a few pieces
// apart: while one piece is written the next is massaged and the ones after it are read. The
// destination is written on the calling thread, which alone takes the signals that end a program.
// handedOn counts the bytes given to the destination so far (a piece counts once its write
// begins), so that a caller can tell whether a stream may hold part of the text after a failure. Throws CopyError as loadMassageSave() does, "Out
// of memory" included; the destination file is then as it was (a stream keeps what it was sent).
void streamCopy(const FilePath &source, const FilePath &destination, qint64 &handedOn,
                qsizetype pieceSize = StreamingMassage::kDefaultPieceSize);

} // namespace rq54
