// SPDX-License-Identifier: MIT
#pragma once

#include "textblock.h"
#include "linetext.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <compare>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace rq54 {

// A position in a store: a line number and a byte offset inside that line. Kept apart from
// plain integers so that a line number is never taken for a byte offset.
struct TextPos
{
    qint64 line = 0;
    qint64 byte = 0;
    friend constexpr auto operator<=>(const TextPos &, const TextPos &) = default;
};

// Told when a store's lines change. A store calls linesChanged() once and then stays quiet until
// the observer calls LineStore::acknowledgeChanges(), so filling a store with millions of lines
// costs one call, not one per line. The store has changed already when it calls, so the call must
// not fail.
class LineStoreObserver
{
public:
    virtual void linesChanged() noexcept = 0;

protected:
    ~LineStoreObserver() = default;
};

// The text of a box: UTF-8 lines that never hold a CR LF.
//
// Kept in blocks of whole lines in the destination file's own format (every line followed by CR
// LF), each block a slice of a buffer: a loaded file or a pass's result stays one buffer that its
// blocks share, and an edit makes anew only the blocks it touches. Blocks stand in groups, and
// each block and group knows its lines, bytes, UTF-16 units and longest line, so that finding a
// line, an offset or the longest line takes a search over groups, one over a group's blocks and a
// look inside one block, and an edit rebuilds one block or a few, their group, and the groups'
// totals: never the text after it. A long line's block may hold a gap where it was last edited
// (see TextBlock), which some const readers move: a store is read by one thread at a time, as a
// frozen box leaves its store to the thread that fills it.
class LineStore
{
public:
    // How lines are grouped, for tests that want to reach every block boundary with short texts.
    struct Layout
    {
        // A block holds lines up to this many bytes (with their breaks); a longer line is a block
        // of its own.
        qint64 blockBytes = 4096;
        // A group holds up to twice this many blocks, and is cut in groups of this many.
        qint64 groupBlocks = 256;
    };
    class Bytes;

    LineStore() : LineStore(Layout{}) {}
    explicit LineStore(Layout layout);
    // A copy holds the same text; it has no observer of its own (the original's observer watches
    // the original only). Assigning to a store keeps that store's observer and tells it.
    LineStore(const LineStore &other);
    LineStore &operator=(const LineStore &other);
    LineStore(LineStore &&other) noexcept;
    LineStore &operator=(LineStore &&other) noexcept;
    ~LineStore();

    Layout layout() const noexcept { return m_layout; }
    // Cuts the text again in blocks of another layout (for tests that want short texts to reach
    // every block boundary). On a failure (std::bad_alloc) the store is as it was.
    void setLayout(Layout layout);
    qint64 Count() const noexcept { return m_lineEnds.empty() ? 0 : m_lineEnds.back(); }
    // Line i, from 0, without its line break. The view is valid until the store next changes. A
    // long line being edited holds a gap where the last edit was; line() closes it (moves it past
    // the line's end: a memmove of the bytes after it, no allocation), and no read opens it again,
    // so readers of a long line's stretch take span().
    QByteArrayView operator[](qint64 i) const noexcept { return line(i); }
    QByteArrayView line(qint64 i) const noexcept;
    qint64 lineLength(qint64 i) const noexcept;
    // Bytes [from, to) of line i (clamped to the line), for readers that need only a stretch of a
    // long line: a caret's neighbourhood, a painted segment. A gap inside the stretch moves out of
    // it, to its nearer end, so that the stretch costs its own bytes, not the line's. Valid until
    // the store next changes or the next line() or span() call, whichever comes first.
    QByteArrayView span(qint64 i, qint64 from, qint64 to) const noexcept;
    // Line i as a text that outlives any later change of the store (see LineText).
    LineText lineText(qint64 i) const;
    // The line holding the most bytes, the first of them where several do; 0 in an empty store.
    qint64 longestLine() const noexcept { return m_longest; }

    // Appends s as new last line; a CR LF inside s starts a further line, since a line never holds
    // one. On a failure (std::bad_alloc) the store is as it was.
    void Add(QByteArrayView s);
    void Clear() noexcept;

    // Replaces the whole text with the decoded form of raw file bytes (what loading a file does after
    // reading). Returns false, changing nothing, when the decoded text equals the current one. On
    // a failure (std::bad_alloc) the store is as it was.
    bool setFileBytes(QByteArray raw);
    // Replaces the text between two positions with text (UTF-8, its CR LFs starting new lines) and
    // returns the position just after the inserted text. from <= to, both within the store (a
    // position past a line's end is taken as its end). In an empty store the only position is
    // {0, 0}: inserting there makes the first lines, inserting nothing changes nothing.
    // A CR LF that the edit forms with the text around it is a line break like any other: inserting
    // "\r" before a lone LF of a line, or deleting what stood between a lone CR and a lone LF,
    // splits that line there. If the inserted text ends in such a CR, the position returned is the
    // end of the line before the new break. On a failure (std::bad_alloc) the store is as it was.
    TextPos replace(TextPos from, TextPos to, QByteArrayView text);
    // The text between two positions, lines joined by CR LF.
    QByteArray textBetween(TextPos from, TextPos to) const;
    // The bytes [from, to) of the whole text (clamped to it), as bytes() numbers them.
    QByteArray slice(qint64 from, qint64 to) const;

    // The whole text in the destination format: every line followed by CR LF (zero lines: empty).
    // Shares the store's buffer where the text is one slice of one, else is a joined copy; valid
    // until the store next changes. Readers of large texts go through pieces instead.
    Bytes bytes() const;
    qint64 byteSize() const noexcept { return m_byteEnds.empty() ? 0 : m_byteEnds.back(); }
    // Calls f(QByteArrayView) for the whole text in order, in as few pieces as its buffers allow.
    template <typename F> void forEachPiece(F &&f) const;
    // The offset of a position in bytes(); {Count(), 0} is the end.
    qint64 byteOffset(TextPos p) const noexcept;
    // The position of an offset in bytes(): its line and the offset within it (an offset inside a
    // line break is past that line's end). {0, 0} in an empty store.
    TextPos positionOf(qint64 offset) const noexcept;

    // The text in UTF-16 units as the box shows it (see utf16units.h), each line break one unit and
    // none after the last line, for readers that count the whole text in those units.
    qint64 utf16Size() const noexcept;
    // The units before the character that holds byte offset `byteOffset` of bytes() (a byte of a
    // line break: before that break), clamped to [0, utf16Size()].
    qint64 utf16OffsetOfByte(qint64 byteOffset) const noexcept;
    // The offset in bytes() of the first byte of the character that holds unit `utf16Offset`,
    // clamped to [0, utf16Size()]; utf16Size() is the end of the last line.
    qint64 byteOffsetOfUtf16(qint64 utf16Offset) const noexcept;

    // Changes on every change of any store: two revisions are equal only if they name the same
    // text, so a view can tell whether what it cached is still current.
    quint64 revision() const noexcept { return m_revision; }
    void setObserver(LineStoreObserver *observer) noexcept { m_observer = observer; m_notified = false; }
    void acknowledgeChanges() noexcept { m_notified = false; }

    // Gives the store a finished buffer: each line followed by CR LF, holding none (for code that
    // builds a whole text at once, like the massaging pass). A caller that knows the bytes to be
    // well-formed UTF-8 says so, and they are not checked again. On a failure (std::bad_alloc)
    // the store is as it was.
    void adopt(QByteArray bytes, TextForm form = TextForm::Any);
    // Empties the store and gives back the buffer its first block lay in, where nothing else
    // holds it any more (else an empty one): the pass writes its next text there, into memory the
    // process has touched already, instead of fresh pages (bench_copying massageLines).
    QByteArray clearKeepingBuffer() noexcept;
    // Gives the store blocks cut already (cutIntoBlocks), in order, each of whole lines followed by
    // CR LF: for a caller that cut a text as it came in. On a failure (std::bad_alloc) the store
    // is as it was.
    void adoptBlocks(std::vector<TextBlock> &&blocks) { setBlocks(std::move(blocks)); }
    // Makes the store hold the same text as other, sharing its buffers until either changes.
    void shareTextOf(const LineStore &other);
    // Makes the store hold the massage of source's text (every 'a' dropped, every 'n' turned into
    // an 'X'), each of its blocks pending (see TextBlock) where it stands for one block of source
    // whose bytes lie in one run. out is the buffer they are written to when read, with room for
    // source.byteSize() + kernels::kMassageSlack bytes; only the blocks that cannot wait (a long
    // line that the massage cuts in several lines) are written here. The massaged text goes to
    // sink as it is made, in pieces valid only during the call, so that a pass that saves it
    // never reads it back. On a failure (std::bad_alloc, or what sink throws) the store is as it
    // was.
    void adoptMassageOf(const LineStore &source, QByteArray out,
                        const std::function<void(QByteArrayView)> &sink = {});
    // Calls f(QByteArrayView piece, bool lasting) for the whole text in order, as forEachPiece
    // does, except that the bytes of pending blocks are massaged to pieces of their own, valid
    // only during the call (lasting false), instead of being written into the blocks: a text that
    // is only written out (a save) is then not made resident for it. Throws std::bad_alloc.
    void forEachPieceLeavingPending(const std::function<void(QByteArrayView, bool)> &f) const;
    // The pieces the pass and the save make a text in: small beside a large text, so that their
    // calls cost little beside the bytes and they stay in the caches, and smaller for a small
    // text, whose few pieces in flight would otherwise add a fifth to its memory (bench_window,
    // 10 million empty lines).
    static constexpr qsizetype passPiece(qint64 textBytes) noexcept
    {
        return qsizetype(std::clamp<qint64>((textBytes / 64 + 4095) / 4096 * 4096, qint64(64) << 10, qint64(1) << 20));
    }
    // The pieces of a save of pending blocks (forEachPieceLeavingPending): half the pass's, as
    // that save runs with both boxes full, so that a second press holds no more at its peak than
    // the first (bench_window: 100 MB of short lines, 0.6 MB above it with the pass's pieces).
    static constexpr qsizetype savePiece(qint64 textBytes) noexcept { return passPiece(textBytes) / 2; }
    // Whether the whole text, as bytes() gives it, is text.
    bool holds(QByteArrayView text) const noexcept;
    // Whether any block is pending.
    bool hasPending() const noexcept;

    // Marks this store as holding the massaged form of source as it is now, so that while neither
    // changes the text can be made again from source instead of being kept (see isMassageOf).
    void markMassageOf(const LineStore &source) noexcept;
    bool isMassageOf(const LineStore &source) const noexcept
    {
        return m_massagedFrom != 0 && m_massagedFrom == source.revision() && m_massagedAt == m_revision;
    }

    struct Group;
    // adoptMassageOf() a block at a time, for a caller whose source is still being cut: each
    // block of the source is given as it is made, in order, and what was made goes to a store at
    // the end. out as for adoptMassageOf(), with room for every block given. Throws
    // std::bad_alloc, and what sink throws; a store is changed only by finishInto().
    class MassageBuilder
    {
    public:
        MassageBuilder(Layout layout, QByteArray out, std::function<void(QByteArrayView)> sink = {});
        ~MassageBuilder();
        MassageBuilder(const MassageBuilder &) = delete;
        MassageBuilder &operator=(const MassageBuilder &) = delete;
        // Where the pieces go from here on.
        void setSink(std::function<void(QByteArrayView)> sink);
        void add(const TextBlock &block);
        // A line too long for a piece, given as it is read: where its first byte lies (and stays),
        // then, as often as more is known, how many of its bytes are known, none of them its line
        // break; the next add(), of its block, ends it. Its massage so far goes to the sink
        // meanwhile, as add() of the whole line would hand it on.
        void beginLongLine(const char *text);
        void growLongLine(qint64 known);
        // Hands what was massaged so far to the sink (else finishInto does).
        void flush();
        // Whether the text so far massages to itself (holds no 'a' and no 'n').
        bool unchanged() const noexcept;
        void finishInto(LineStore &dest);

    private:
        struct State;
        std::unique_ptr<State> d;
    };

private:
    struct GapEdit;
    // A block's place: its group, its index there, and the line, byte and unit it starts at.
    struct Place
    {
        std::size_t group;
        std::size_t block;
        qint64 line;
        qint64 byte;
        qint64 unit;
    };
    // The place of block b of group g, with the counts before it.
    Place placeAt(std::size_t g, std::size_t b) const noexcept;
    Place placeOfLine(qint64 line) const noexcept;
    Place placeOfByte(qint64 offset) const noexcept;
    Place placeOfUnit(qint64 unit) const noexcept;
    const TextBlock &blockAt(const Place &p) const noexcept;
    TextPos clamped(TextPos p) const noexcept;
    // Replaces the blocks from `first` to `last` (inclusive, in order) with `fresh`. With an edit,
    // fresh holds the block of line `editedLine` (as it stands after the change) with its counts
    // already changed: its bytes are changed last, once nothing can fail.
    void replaceBlocks(const Place &first, const Place &last, std::vector<TextBlock> &&fresh, GapEdit *edit = nullptr,
                       qint64 editedLine = 0);
    void setBlocks(std::vector<TextBlock> &&blocks);
    // An edit of a long line's text that writes into its gap (see TextBlock): made in two steps,
    // so that everything that may fail is done before the store changes.
    TextBlock *gapBlockOf(qint64 line) noexcept;
    // Whether the block may write anywhere in its stretch of its buffer (see TextBlock::extentEnd):
    // the buffer is held by nothing but blocks of this store whose stretches lie apart from it.
    bool ownsRoom(const Place &place) const noexcept;
    GapEdit prepareGapEdit(const TextBlock &block, qint64 begin, qint64 end, QByteArrayView text) const;
    static void commitGapBytes(TextBlock &block, GapEdit &edit) noexcept;
    void blockChanged(const Place &place, qint64 bytesDelta, qint64 unitsDelta) noexcept;
    bool editAtLongLine(TextPos from, TextPos to, QByteArrayView text, TextPos &end);
    // Gaps closed, and pending bytes written, before the store's buffers are shared or handed out
    // whole: a block of a copy then never writes into a buffer that another store reads.
    void closeGaps() const noexcept;
    // Add's quick ways: s (holding no break) into the last block's room, or a block after it.
    bool appendInPlace(QByteArrayView s) noexcept;
    bool growLastBlock(QByteArrayView s);
    bool appendBlock(TextBlock &&block);
    void takeGroups(std::vector<Group> &groups) noexcept;
    void totalsChanged(std::size_t from, bool appended) noexcept;
    void changed() noexcept;

    Layout m_layout;
    std::vector<Group> m_groups;
    // Per group, the lines, bytes and units up to its end.
    std::vector<qint64> m_lineEnds, m_byteEnds, m_unitEnds;
    qint64 m_longest = 0;
    qint64 m_longestLength = -1;
    quint64 m_revision = 0;
    quint64 m_massagedFrom = 0;
    quint64 m_massagedAt = 0;
    LineStoreObserver *m_observer = nullptr;
    bool m_notified = false;
};

struct LineStore::Group
{
    std::vector<TextBlock> blocks;
    // Per block, the lines, bytes and units up to its end, from the group's start.
    std::vector<qint64> lineEnds, byteEnds, unitEnds;
    qint64 longest = 0; // from the group's first line
    qint64 longestLength = -1;

    // Made from its blocks; allocates everything here.
    explicit Group(std::vector<TextBlock> &&b);
    qint64 lines() const noexcept { return lineEnds.empty() ? 0 : lineEnds.back(); }
    qint64 bytes() const noexcept { return byteEnds.empty() ? 0 : byteEnds.back(); }
    qint64 units() const noexcept { return unitEnds.empty() ? 0 : unitEnds.back(); }
};

// The whole text as bytes(): a shared or a joined buffer with the view's questions.
class LineStore::Bytes
{
public:
    explicit Bytes(QByteArray bytes) noexcept : m_bytes(std::move(bytes)) {}
    QByteArrayView view() const noexcept { return QByteArrayView(m_bytes.constData(), m_bytes.size()); }
    operator QByteArrayView() const noexcept { return view(); }
    QByteArray toByteArray() const { return QByteArray(m_bytes.constData(), m_bytes.size()); }
    const char *data() const noexcept { return m_bytes.constData(); }
    qsizetype size() const noexcept { return m_bytes.size(); }
    bool isEmpty() const noexcept { return m_bytes.isEmpty(); }
    friend bool operator==(const Bytes &a, QByteArrayView b) noexcept { return a.view() == b; }

private:
    QByteArray m_bytes;
};

template <typename F> void LineStore::forEachPiece(F &&f) const
{
    const char *start = nullptr;
    qint64 size = 0;
    auto run = [&](const char *p, qint64 n) {
        if (start && start + size == p) {
            size += n;
            return;
        }
        if (start)
            f(QByteArrayView(start, size));
        start = p;
        size = n;
    };
    for (const Group &g : m_groups) {
        for (const TextBlock &b : g.blocks)
            b.forEachRun(0, b.size, run);
    }
    if (start)
        f(QByteArrayView(start, size));
}

} // namespace rq54
