#include "accessibletext.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace rq54 {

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

} // namespace

AccessibleText::AccessibleText(const LineStore &lines, qint64 caret, qint64 windowBytes)
{
    windowBytes = std::max<qint64>(1, windowBytes);
    const qint64 size = lines.byteSize() - 2; // the last line's break is no text of its own
    if (size < 0)
        return;
    caret = std::clamp<qint64>(caret, 0, size);
    // The window starts at a whole block, so that its offsets stay put while the caret moves
    // inside one block, and reaches a block beyond the caret's either way. A caret at the very
    // end belongs to the last byte's block, so that a text of two whole blocks is read whole.
    const qint64 block = (caret == size && caret > 0 ? caret - 1 : caret) / windowBytes;
    // Only the bytes around the window are read: a few more either side for its edges.
    const qint64 lo = std::max<qint64>(0, (block - 1) * windowBytes - 1);
    const QByteArray near = lines.slice(lo, std::min<qint64>(size, (block + 2) * windowBytes + 4));
    auto at = [&](qint64 i) { return near[i - lo]; };
    const qint64 hi = lo + near.size();
    qint64 begin = std::max<qint64>(0, (block - 1) * windowBytes);
    while (begin < caret && begin < hi && isContinuation(at(begin)))
        ++begin;
    if (begin > 0 && begin < hi && at(begin) == '\n' && at(begin - 1) == '\r')
        ++begin;
    qint64 end = std::min<qint64>(size, (block + 2) * windowBytes);
    end = std::max(end, begin);
    while (end < hi && isContinuation(at(end)))
        ++end;
    if (end < hi && end > 0 && at(end - 1) == '\r' && at(end) == '\n')
        ++end;
    m_firstByte = begin;
    m_window = Utf8Window::decode(QByteArrayView(near).sliced(begin - lo, end - begin), Utf8Window::Mode::Accessible);
    // A line break is an LF that stands for two bytes; a lone LF inside a line is one.
    const QString &t = m_window.text;
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] == u'\n' && m_window.byteAt[size_t(i) + 1] - m_window.byteAt[size_t(i)] == 2)
            m_lineStarts.push_back(int(i + 1));
    }
}

int AccessibleText::indexOf(qint64 byte) const
{
    return int(m_window.indexOf(std::max<qint64>(0, byte - m_firstByte)));
}

qint64 AccessibleText::byteAt(int index) const
{
    if (m_window.byteAt.empty()) // nothing to read: no lines, or a frozen box
        return m_firstByte;
    return m_firstByte + m_window.byteAt[size_t(std::clamp(index, 0, size()))];
}

size_t AccessibleText::lineOf(int offset) const
{
    return size_t(std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), offset) - m_lineStarts.begin()) - 1;
}

int AccessibleText::lineEnd(size_t line) const
{
    return line + 1 < m_lineStarts.size() ? m_lineStarts[line + 1] : size();
}

AccessibleText::Range AccessibleText::itemInLine(int offset, QAccessible::TextBoundaryType kind) const
{
    const size_t line = lineOf(offset);
    const int first = m_lineStarts[line];
    const int length = lineEnd(line) - first;
    // Only this line is segmented, so a question costs the line's part of the window at most.
    QTextBoundaryFinder finder(finderType(kind), QStringView(m_window.text).sliced(first, length));
    // Both ends of the line are item boundaries; each loop moves strictly toward one of them,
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
        const size_t line = lineOf(offset);
        return {m_lineStarts[line], lineEnd(line)};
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

QString AccessibleText::textOf(Range range) const
{
    if (range.start < 0 || range.end < range.start)
        return {};
    return m_window.text.mid(range.start, range.end - range.start);
}

} // namespace rq54
