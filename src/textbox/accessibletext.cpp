// SPDX-License-Identifier: MIT
#include "accessibletext.h"

#include "kernels.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace rq54 {

using namespace Qt::StringLiterals;

namespace {

bool isItemBoundary(const QTextBoundaryFinder &finder)
{
    return finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
}

QTextBoundaryFinder::BoundaryType finderType(QAccessible::TextBoundaryType kind)
{
    switch (kind) {
    case QAccessible::WordBoundary:
        return QTextBoundaryFinder::Word;
    case QAccessible::SentenceBoundary:
        return QTextBoundaryFinder::Sentence;
    default:
        return QTextBoundaryFinder::Grapheme;
    }
}

// Store bytes as the text reads them (each CR LF one LF, a malformed byte one U+FFFD). Most text
// is valid UTF-8 without a leading byte-order mark, which Qt's own decoder takes whole and fast,
// and gives the same characters for; the rest goes byte by byte.
QString readableText(QByteArrayView bytes)
{
    const auto n = std::size_t(bytes.size());
    if (kernels::validUtf8Prefix(bytes.data(), n) != n || bytes.startsWith("\xEF\xBB\xBF"))
        return Utf8Window::decode(bytes, Utf8Window::Mode::Accessible).text;
    const std::size_t breaks = kernels::countLineBreaks(bytes.data(), 0, n);
    if (breaks == 0)
        return QString::fromUtf8(bytes);
    if (breaks == 1 && bytes.endsWith("\r\n")) // a line with its break
        return QString::fromUtf8(bytes.chopped(2)) + u'\n';
    return QString::fromUtf8(bytes).replace(u"\r\n"_s, u"\n"_s);
}

// toCharStart over a store's text, which is in blocks, not one buffer.
qint64 charStartIn(const LineStore &lines, qint64 at, qint64 limit)
{
    while (at < limit) {
        const QByteArray near = lines.slice(at, std::min(limit, at + 64));
        const qint64 k = toCharStart(near, 0, near.size());
        at += k;
        if (k < near.size())
            break;
    }
    return at;
}

} // namespace

AccessibleText::AccessibleText(const LineStore &lines, qint64 pieceBytes, Memo *memo)
    : m_lines(&lines), m_memo(memo), m_pieceBytes(std::max<qint64>(1, pieceBytes))
{
    if (m_memo && m_memo->valid && m_memo->revision == lines.revision()) {
        m_size = m_memo->size;
        return;
    }
    m_size = int(std::min<qint64>(lines.utf16Size(), std::numeric_limits<int>::max()));
    if (m_memo)
        *m_memo = Memo{true, lines.revision(), m_size, false, {}};
}

int AccessibleText::indexOf(qint64 byte) const
{
    if (!m_lines || m_lines->Count() == 0)
        return 0;
    byte = std::max<qint64>(0, byte);
    if (m_memo && m_memo->hasLine) {
        const Line &l = m_memo->line;
        if (l.oneUnitPerByte && byte >= l.firstByte && byte <= l.endByte)
            return int(std::min<qint64>(l.start + (byte - l.firstByte), m_size));
    }
    return int(std::min<qint64>(m_lines->utf16OffsetOfByte(byte), m_size));
}

qint64 AccessibleText::byteAt(int index) const
{
    if (!m_lines || m_lines->Count() == 0) // nothing to read: no lines, or a frozen box
        return 0;
    index = std::clamp(index, 0, m_size);
    if (m_memo && m_memo->hasLine) {
        const Line &l = m_memo->line;
        if (l.oneUnitPerByte && index >= l.start && index <= l.end)
            return l.firstByte + (index - l.start);
    }
    return m_lines->byteOffsetOfUtf16(index);
}

AccessibleText::Line AccessibleText::lineAt(int offset) const
{
    if (!m_lines || m_lines->Count() == 0)
        return {};
    if (m_memo && m_memo->hasLine && offset >= m_memo->line.start && offset <= m_memo->line.end)
        return m_memo->line;
    return lineNumbered(m_lines->positionOf(byteAt(offset)).line);
}

AccessibleText::Line AccessibleText::lineNumbered(qint64 number) const
{
    if (!m_lines || m_lines->Count() == 0)
        return {};
    number = std::clamp<qint64>(number, 0, m_lines->Count() - 1);
    if (m_memo && m_memo->hasLine && m_memo->line.number == number)
        return m_memo->line;
    Line l;
    l.number = number;
    l.firstByte = m_lines->byteOffset({l.number, 0});
    l.endByte = l.firstByte + m_lines->lineLength(l.number);
    l.start = int(std::min<qint64>(m_lines->utf16OffsetOfByte(l.firstByte), m_size));
    l.hasBreak = l.number + 1 < m_lines->Count();
    l.end = l.hasBreak ? int(std::min<qint64>(m_lines->utf16OffsetOfByte(l.endByte), m_size)) : m_size;
    // A line has as many units as bytes only when each of its characters is of one byte.
    l.oneUnitPerByte = l.endByte - l.firstByte == qint64(l.end) - l.start;
    if (m_memo) {
        m_memo->hasLine = true;
        m_memo->line = l;
    }
    return l;
}

AccessibleText::Range AccessibleText::itemInLine(int offset, QAccessible::TextBoundaryType kind) const
{
    const Line line = lineAt(offset);
    // The whole line, or in a long one the piece that holds the offset and one either side,
    // cut at characters: a question costs three pieces at most.
    qint64 from = line.firstByte;
    qint64 to = line.endByte;
    if (to - from > 3 * m_pieceBytes) {
        const qint64 byte = byteAt(offset);
        const qint64 piece = (byte - line.firstByte) / m_pieceBytes;
        from = charStartIn(*m_lines, line.firstByte + std::max<qint64>(0, piece - 1) * m_pieceBytes, byte);
        to = charStartIn(*m_lines, std::min(line.endByte, line.firstByte + (piece + 2) * m_pieceBytes), line.endByte);
    }
    // The line break belongs to the line's last item, as it does in the whole text.
    if (to == line.endByte && line.hasBreak)
        to += 2;
    const int first = from == line.firstByte ? line.start : indexOf(from);
    const QString piece = readableText(m_lines->slice(from, to));
    const int length = int(piece.size());
    QTextBoundaryFinder finder(finderType(kind), piece);
    // Both ends of the piece are item boundaries; each loop moves strictly toward one of them,
    // whatever the finder reports there (Qt's own loop waits for a reason that never comes when
    // a line starts with punctuation).
    int start = offset - first;
    finder.setPosition(start);
    while (start > 0 && !isItemBoundary(finder))
        start = finder.toPreviousBoundary();
    int end = offset - first;
    finder.setPosition(end);
    do {
        end = finder.toNextBoundary();
    } while (end > 0 && end < length && !isItemBoundary(finder));
    if (end < 0)
        end = length;
    return {first + std::max(start, 0), first + end};
}

AccessibleText::Range AccessibleText::at(int offset, QAccessible::TextBoundaryType kind) const
{
    if (offset == -1)
        offset = size();
    if (offset < 0 || offset > size())
        return {};
    switch (kind) {
    case QAccessible::NoBoundary:
        return {0, size()};
    case QAccessible::LineBoundary:
    case QAccessible::ParagraphBoundary: {
        const Line line = lineAt(offset);
        if (line.endByte - line.firstByte <= LongLineBytes)
            return {line.start, line.end + (line.hasBreak ? 1 : 0)};
        // A line of hundreds of megabytes is read in parts of LongLineBytes from its start (cut
        // at characters, the break with the last part), so that no question decodes more.
        const qint64 byte = byteAt(offset);
        qint64 part = (byte - line.firstByte) / LongLineBytes;
        const auto partStart = [&](qint64 k) {
            return k <= 0 ? line.firstByte
                          : charStartIn(*m_lines, std::min(line.endByte, line.firstByte + k * LongLineBytes), line.endByte);
        };
        if (byte < partStart(part))
            --part;
        const qint64 from = partStart(part);
        const qint64 to = partStart(part + 1);
        const int start = from == line.firstByte ? line.start : indexOf(from);
        const int end = to == line.endByte ? line.end + (line.hasBreak ? 1 : 0) : indexOf(to);
        return {start, end};
    }
    default:
        if (offset == size())
            return {offset, offset};
        return itemInLine(offset, kind);
    }
}

AccessibleText::Range AccessibleText::before(int offset, QAccessible::TextBoundaryType kind) const
{
    const Range here = at(offset, kind);
    if (here.start < 0 || kind == QAccessible::NoBoundary)
        return here;
    // Items tile the text, so the one before ends where this one starts.
    if (here.start == 0)
        return {0, 0};
    return at(here.start - 1, kind);
}

AccessibleText::Range AccessibleText::after(int offset, QAccessible::TextBoundaryType kind) const
{
    const Range here = at(offset, kind);
    if (here.start < 0 || kind == QAccessible::NoBoundary)
        return here;
    if (here.end == size())
        return {size(), size()};
    return at(here.end, kind);
}

AccessibleText::Range AccessibleText::attributeRun(int offset) const
{
    if (offset == -1 || offset == size())
        offset = size() - 1;
    if (offset < 0 || offset > size())
        return {};
    const Line line = lineAt(offset);
    if (offset < line.end)
        return {line.start, line.end};
    return {line.end, line.end + 1};
}

QString AccessibleText::textOf(Range range) const
{
    if (range.start < 0 || range.end < range.start || !m_lines || m_lines->Count() == 0)
        return {};
    const int start = std::min(range.start, m_size);
    const int end = std::min(range.end, m_size);
    if (start == end)
        return {};
    // Whole characters from the one that holds the first unit to the one that holds the last,
    // then the units asked for out of them (a range may start or end inside a surrogate pair).
    // Read from the store as a slice: the text is in blocks, not one buffer.
    const qint64 size = m_lines->byteSize() - 2;
    const qint64 from = byteAt(start);
    const qint64 lastChar = byteAt(end - 1);
    const QByteArray last = m_lines->slice(lastChar, std::min(size, lastChar + 4));
    int length = 1;
    decodeAt(last, 0, &length);
    qint64 to = lastChar + length;
    if (to < size && m_lines->slice(to - 1, to + 1) == "\r\n")
        ++to;
    const QString decoded = readableText(m_lines->slice(from, to));
    return decoded.mid(start - indexOf(from), end - start);
}

} // namespace rq54
