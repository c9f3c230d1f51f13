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
    QByteArrayView all = lines.bytes();
    if (all.size() < 2)
        return;
    all.chop(2); // the last line's break is no text of its own
    caret = std::clamp<qint64>(caret, 0, all.size());
    // The window starts at a whole block, so that its offsets stay put while the caret moves
    // inside one block, and reaches a block beyond the caret's either way. A caret at the very
    // end belongs to the last byte's block, so that a text of two whole blocks is read whole.
    const qint64 block = (caret == all.size() && caret > 0 ? caret - 1 : caret) / windowBytes;
    qint64 begin = std::max<qint64>(0, (block - 1) * windowBytes);
    while (begin < caret && isContinuation(all[begin]))
        ++begin;
    if (begin > 0 && begin < all.size() && all[begin] == '\n' && all[begin - 1] == '\r')
        ++begin;
    qint64 end = std::min<qint64>(all.size(), (block + 2) * windowBytes);
    end = std::max(end, begin);
    while (end < all.size() && isContinuation(all[end]))
        ++end;
    if (end < all.size() && end > 0 && all[end - 1] == '\r' && all[end] == '\n')
        ++end;
    m_firstByte = begin;
    m_window = Utf8Window::decode(all.sliced(begin, end - begin), Utf8Window::Mode::Accessible);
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

AccessibleText::Range AccessibleText::attributeRun(int offset) const
{
    if (offset == -1 || offset == size())
        offset = size() - 1;
    if (offset < 0 || offset > size())
        return {};
    const size_t line = lineOf(offset);
    const int start = m_lineStarts[line];
    // The line's text ends before its break, which is the one unit before the next line starts.
    const int textEnd = line + 1 < m_lineStarts.size() ? m_lineStarts[line + 1] - 1 : size();
    if (offset < textEnd)
        return {start, textEnd};
    return {textEnd, textEnd + 1};
}

QString AccessibleText::textOf(Range range) const
{
    if (range.start < 0 || range.end < range.start)
        return {};
    return m_window.text.mid(range.start, range.end - range.start);
}

} // namespace rq54
