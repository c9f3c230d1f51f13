#pragma once

#include "linetable.h"
#include "linetext.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <compare>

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
// costs one call, not one per line.
class LineStoreObserver
{
public:
    virtual void linesChanged() = 0;

protected:
    ~LineStoreObserver() = default;
};

// The text of a box: UTF-8 lines that never hold a CR LF.
//
// Kept as one byte buffer in the destination file's own format (every line followed by CR LF), so
// a loaded file's bytes stay in place and saving is one write of the buffer, plus a table of
// blocks of lines: where each block starts, and, only in a block whose lines are long, where each
// of its lines starts. A line of a block of short lines is found by counting line breaks from the
// block's start. So the table costs a fraction of a byte a line on short lines (a quarter of a
// byte with the default layout), a few bytes a line on long ones, and reaching line i takes the
// same few steps wherever it is.
class LineStore
{
public:
    // How lines are grouped, for tests that want to reach every block boundary with short texts.
    struct Layout
    {
        // A block holds 2^blockShift lines.
        int blockShift = 6;
        // A block of at most this many bytes is searched for its lines; a larger one keeps each
        // line's start.
        qint64 searchBytes = 4096;
    };

    LineStore() : LineStore(Layout{}) {}
    explicit LineStore(Layout layout);
    // A copy holds the same text; it has no observer of its own (the original's observer watches
    // the original only). Assigning to a store keeps that store's observer and tells it.
    LineStore(const LineStore &other);
    LineStore &operator=(const LineStore &other);
    LineStore(LineStore &&other) noexcept;
    LineStore &operator=(LineStore &&other) noexcept;
    ~LineStore();

    Layout layout() const noexcept { return {m_table.blockShift(), m_table.searchBytes()}; }
    qint64 Count() const noexcept { return m_table.count(); }
    // Line i, from 0, without its line break. The view is valid until the store next changes.
    QByteArrayView operator[](qint64 i) const noexcept { return line(i); }
    QByteArrayView line(qint64 i) const noexcept
    {
        const LineTable::Span s = span(i);
        return QByteArrayView(m_bytes.constData() + s.begin, s.end - 2 - s.begin);
    }
    qint64 lineLength(qint64 i) const noexcept
    {
        const LineTable::Span s = span(i);
        return s.end - 2 - s.begin;
    }
    // Line i as a text that outlives any later change of the store (see LineText).
    LineText lineText(qint64 i) const;
    // The line holding the most bytes, the first of them where several do; 0 in an empty store.
    // One walk over the table, without looking up each line on its own.
    qint64 longestLine() const noexcept;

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

    // The whole text in the destination format: every line followed by CR LF (zero lines: empty).
    QByteArrayView bytes() const noexcept { return QByteArrayView(m_bytes.constData(), m_bytes.size()); }
    // The offset of a position in bytes(); {Count(), 0} is the end.
    qint64 byteOffset(TextPos p) const noexcept { return lineStart(p.line) + p.byte; }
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
    // builds a whole text at once, like the massaging pass). On a failure (std::bad_alloc) the
    // store is as it was.
    void adopt(QByteArray bytes);
    // Makes the store hold the same text as other, sharing its buffer until either changes.
    void shareTextOf(const LineStore &other);

    // Marks this store as holding the massaged form of source as it is now, so that while neither
    // changes the text can be made again from source instead of being kept (see isMassageOf).
    void markMassageOf(const LineStore &source) noexcept;
    bool isMassageOf(const LineStore &source) const noexcept
    {
        return m_massagedFrom != 0 && m_massagedFrom == source.revision() && m_massagedAt == m_revision;
    }

private:
    LineTable::Span span(qint64 i) const noexcept { return m_table.span(bytes(), i); }
    qint64 lineStart(qint64 i) const noexcept { return m_table.lineStart(bytes(), i); }
    void commit(QByteArray &bytes, LineTable &table) noexcept;
    TextPos clamped(TextPos p) const noexcept;
    void changed() noexcept;

    QByteArray m_bytes;
    LineTable m_table;
    quint64 m_revision = 0;
    quint64 m_massagedFrom = 0;
    quint64 m_massagedAt = 0;
    LineStoreObserver *m_observer = nullptr;
    bool m_notified = false;
};

} // namespace rq54
