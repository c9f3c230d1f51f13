#pragma once

#include "filepath.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <compare>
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
// Kept as one byte buffer in the destination file's own format (every line followed by CR LF)
// plus a table of line starts, so a loaded file's bytes stay in place, saving is one write of the
// buffer, and a line costs 8 bytes of table beside its text.
class LineStore
{
public:
    LineStore() = default;

    qint64 Count() const noexcept { return qint64(m_starts.size()) - 1; }
    // Line i, from 0, without its line break. The view is valid until the store next changes.
    QByteArrayView operator[](qint64 i) const noexcept { return line(i); }
    QByteArrayView line(qint64 i) const noexcept
    {
        const qint64 begin = m_starts[size_t(i)];
        return QByteArrayView(m_bytes.constData() + begin, m_starts[size_t(i) + 1] - 2 - begin);
    }
    qint64 lineLength(qint64 i) const noexcept { return m_starts[size_t(i) + 1] - 2 - m_starts[size_t(i)]; }

    // Appends s as new last line; a CR LF inside s starts a further line, since a line never holds
    // one. On a failure (std::bad_alloc) the store is as it was.
    void Add(QByteArrayView s);
    void Clear() noexcept;

    // Replaces the whole text with a file's text, decoded as the source format says; a file whose
    // text equals the store's leaves it untouched. Throws CopyError (also "Out of memory"); on a
    // failure the store is as it was.
    // Defined with the file handling (sourcefile.cpp).
    void LoadFromFile(const FilePath &path);
    // Writes every line followed by CR LF, replacing the file only once the whole text is written
    // and synced. Throws CopyError; on a failure the file is as it was.
    // Defined with the file handling (destinationwriter.cpp).
    void SaveToFile(const FilePath &path) const;

    // Replaces the whole text with the decoded form of raw file bytes (what LoadFromFile does after
    // reading). Returns false, changing nothing, when the decoded text equals the current one.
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
    qint64 byteOffset(TextPos p) const noexcept { return m_starts[size_t(p.line)] + p.byte; }

    // Grows on every change, so a view can tell whether what it cached is still current.
    quint64 revision() const noexcept { return m_revision; }
    void setObserver(LineStoreObserver *observer) noexcept { m_observer = observer; m_notified = false; }
    void acknowledgeChanges() noexcept { m_notified = false; }

    // Gives the store a finished buffer and its line starts (Count()+1 entries, the first 0, the
    // last one the buffer's size, each line followed by CR LF and holding none). For code that
    // builds a whole text at once, like the massaging pass.
    void adopt(QByteArray bytes, std::vector<qint64> starts) noexcept;

private:
    TextPos clamped(TextPos p) const noexcept;
    void changed() noexcept
    {
        ++m_revision;
        if (m_observer && !m_notified) {
            m_notified = true;
            m_observer->linesChanged();
        }
    }

    QByteArray m_bytes;
    std::vector<qint64> m_starts{0};
    quint64 m_revision = 0;
    LineStoreObserver *m_observer = nullptr;
    bool m_notified = false;
};

} // namespace rq54
