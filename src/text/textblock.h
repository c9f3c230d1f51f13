// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <memory>
#include <span>
#include <vector>

namespace rq54 {

// A long line's massage as the pass leaves it (see TextBlock): the source's line cut in chunks at
// points where a character starts, and for each chunk where its massage goes and the UTF-16 units
// before it, so that a stretch, an offset or a unit costs the chunks under it. Made only for
// well-formed text in which the massage forms no line break. Shared by the copies of its block
// and a LineText of the line, which write the same bytes to the same place: one thread at a time.
struct PendingLine
{
    QByteArray source;
    qsizetype from = 0; // the line's first byte in source
    QByteArray target;
    qsizetype at = 0; // where the massage goes in target
    // Per chunk, and one more for the end: where it starts in the source's line, where its massage
    // starts, and the units before that.
    std::vector<qint64> sourceStart, start, unitsBefore;
    std::vector<bool> filled;
    std::size_t left = 0; // chunks not yet written

    // The chunk holding byte k of the massage (0 <= k < its size).
    std::size_t chunkOf(qint64 k) const noexcept;
    // Writes the chunks under bytes [from, to) of the massage.
    void fill(qint64 from, qint64 to) noexcept;
};

// A run of whole lines of a store, each followed by CR LF: a slice of a buffer that other blocks
// (a loaded file's or a pass's one buffer) may share, with what the store needs to know of it
// without looking at its bytes.
struct TextBlock
{
    QByteArray buffer;
    qsizetype offset = 0;
    qint64 size = 0;
    qint64 lines = 0;
    qint64 units = 0;         // UTF-16 units, each CR LF one
    qint64 longest = 0;       // the first longest of its lines, counted from its first
    qint64 longestLength = 0; // its bytes, without the line break
    // A block of one long line, its buffer its own, may hold a gap of gapSize bytes at byte gapAt
    // of its text, so that an edit there writes into the gap instead of moving the rest of the
    // line. The buffer then holds size + gapSize bytes. A gap at the end (gapAt == size) is room
    // after the text, which is then contiguous. The store moves the gap within readers that take
    // a const store (line() closes it), hence mutable: the bytes it moves are the block's own.
    mutable qint64 gapAt = 0;
    qint64 gapSize = 0;
    // A long line split in its middle leaves both sides in the one buffer: the head from the
    // line's start, the tail ending where the line ended, the gap between them shared out as the
    // head's gap at its end and the tail's at its start. Each block may write only in its own
    // stretch of the buffer, [offset, extentEnd()), and only while the buffer is held by nothing
    // but such blocks of one store (LineStore checks its reference count).
    qint64 extentEnd() const noexcept { return offset + size + gapSize; }
    // A block made by the massaging pass may stand for its bytes before they are written: its
    // stretch of the buffer is reserved (memory not yet touched costs nothing) and the block
    // holds the source's bytes it massages to, making its own the first time they are read. So a
    // massaged text that is never read is never held twice, and reading any part of it stays a
    // read of a plain block. The bytes are written by a const reader, like the gap's moves, and
    // only in the block's own stretch. A block of lines waits whole (pendingSource); a long line
    // waits in chunks (pendingLine), so that a reader of a stretch of it writes only the chunks
    // under the stretch. A pending block holds no gap.
    mutable QByteArray pendingSource;
    mutable qsizetype pendingFrom = 0;
    qint64 pendingSize = 0;
    mutable std::shared_ptr<PendingLine> pendingLine;
    bool pending() const noexcept { return !pendingSource.isNull() || pendingLine; }
    // Writes the bytes of a pending block (a massage of its source, no allocation); fillRange only
    // those under bytes [from, to) of its text.
    void fill() const noexcept;
    void fillRange(qint64 from, qint64 to) const noexcept;
    // The text's first byte, written or not.
    const char *base() const noexcept { return buffer.constData() + offset; }

    const char *data() const noexcept
    {
        if (pending()) [[unlikely]]
            fill();
        return base();
    }
    // The text in one view: only for a block without a gap inside it.
    QByteArrayView view() const noexcept { return QByteArrayView(data(), size); }
    bool gapped() const noexcept { return gapSize > 0 && gapAt < size; }
    // Where byte k of its text lies in the buffer.
    const char *at(qint64 k) const noexcept { return data() + (gapped() && k >= gapAt ? k + gapSize : k); }
    // Whether bytes [from, to) of its text lie in one run of the buffer.
    bool contiguous(qint64 from, qint64 to) const noexcept { return !gapped() || to <= gapAt || from >= gapAt; }
    // Moves the gap to byte `to` of its text (0 <= to <= size): a memmove of the bytes between,
    // within the block's own buffer.
    void moveGap(qint64 to) const noexcept;
    // Whether a character starts at byte k of its text in every decoding that agrees with it up to
    // k (see utf16units.h): a point where counting may start or stop.
    bool charStartsAt(qint64 k) const noexcept;
    // The UTF-16 units of bytes [from, to) of its line's text (before its break), both points
    // where a character starts (charStartsAt); and, over its whole text as utf16::unitsBefore and
    // utf16::byteOfUnit answer for view(), the same answers around a gap. Each costs what the
    // view's answer costs: the bytes up to the offset, a few more at the gap.
    qint64 unitsIn(qint64 from, qint64 to) const noexcept;
    qint64 unitsBefore(qint64 k) const noexcept;
    qint64 byteOfUnit(qint64 u) const noexcept;
    // Calls f(const char *, qint64) for bytes [from, to) of its text: one run, or two around the gap.
    template <typename F> void forEachRun(qint64 from, qint64 to, F &&f) const
    {
        if (from >= to)
            return;
        if (pending()) [[unlikely]] {
            fillRange(from, to);
            f(base() + from, to - from);
            return;
        }
        if (contiguous(from, to)) {
            f(at(from), to - from);
            return;
        }
        f(data() + from, gapAt - from);
        f(data() + gapAt + gapSize, to - gapAt);
    }

    // Where its line j starts, 0 <= j <= lines (lines: its end).
    qint64 lineStart(qint64 j) const noexcept;
    // The line holding byte `at` (0 <= at < size; a byte of a break belongs to the line it ends)
    // and where that line starts.
    std::pair<qint64, qint64> lineAt(qint64 at) const noexcept;
};

// The UTF-16 units of bytes of one line's text (holding no CR LF), counted a word or a vector at a
// time as a block's are.
qint64 unitsOfLineText(const char *p, qint64 n) noexcept;

// What a caller knows of the bytes it cuts: any bytes, well-formed UTF-8 (a decoded source),
// whose units are counted without checking it again, or ASCII, whose units need no counting.
enum class TextForm { Any, WellFormed, Ascii };

// Cuts buffer[from, to) (whole lines, each followed by CR LF) into blocks of at most blockBytes
// bytes, a longer line making a block of its own, and appends them to out. The blocks share
// buffer. Line starts are found in windows, so no table of all of them is made. Stops after
// maxBlocks blocks, for a caller that takes them a group at a time; returns where it stopped
// (to, when it cut everything). A block also ends at each of cuts (ascending offsets where a line
// starts), for a caller whose blocks must each stand for a part it knows.
qsizetype cutIntoBlocks(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes,
                        std::vector<TextBlock> &out, TextForm form = TextForm::Any,
                        std::size_t maxBlocks = std::size_t(-1), std::span<const qint64> cuts = {});

} // namespace rq54
