#include "linestore.h"

#include "kernels.h"
#include "sourceformat.h"
#include "utf16units.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);

std::atomic<quint64> g_revisions{0};

quint64 nextRevision() noexcept
{
    return g_revisions.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool pointsInto(QByteArrayView view, const QByteArray &buffer) noexcept
{
    const char *const begin = buffer.constData();
    return !view.isEmpty() && std::less_equal<>()(begin, view.data()) && std::less<>()(view.data(), begin + buffer.size());
}

// The room a buffer has for its bytes without reallocating: Qt counts free room at its front in
// its capacity, which an append cannot use.
qsizetype roomOf(QByteArray &bytes) noexcept
{
    return bytes.capacity() - bytes.data_ptr().freeSpaceAtBegin();
}

// A buffer with room for `needed` bytes of its own, growing by half at least so that a series of
// edits or additions reallocates now and then, not each time. Allocates before it changes
// anything (a shared buffer gets its own copy here too).
void reserveGrowing(QByteArray &bytes, qsizetype needed)
{
    if (!bytes.isDetached() || needed > roomOf(bytes))
        bytes.reserve(std::max(needed, bytes.size() + bytes.size() / 2));
}

} // namespace

LineStore::LineStore(Layout layout) : m_table(layout.blockShift, layout.searchBytes), m_revision(nextRevision())
{
    Q_ASSERT(layout.blockShift >= 0 && layout.blockShift <= 20 && layout.searchBytes >= 0);
}

LineStore::LineStore(const LineStore &other)
    : m_bytes(other.m_bytes), m_table(other.m_table), m_revision(nextRevision())
{
}

LineStore &LineStore::operator=(const LineStore &other)
{
    if (this == &other)
        return *this;
    LineTable table = other.m_table;
    QByteArray bytes = other.m_bytes;
    commit(bytes, table);
    return *this;
}

LineStore::LineStore(LineStore &&other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_table(std::move(other.m_table)), m_revision(nextRevision())
{
    other.m_bytes = QByteArray();
    other.m_table = LineTable(m_table.blockShift(), m_table.searchBytes());
    other.changed();
}

LineStore &LineStore::operator=(LineStore &&other) noexcept
{
    if (this == &other)
        return *this;
    QByteArray bytes = std::move(other.m_bytes);
    LineTable table = std::move(other.m_table);
    other.m_bytes = QByteArray();
    other.m_table = LineTable(table.blockShift(), table.searchBytes());
    other.changed();
    commit(bytes, table);
    return *this;
}

LineStore::~LineStore() = default;

void LineStore::changed() noexcept
{
    m_revision = nextRevision();
    if (m_observer && !m_notified) {
        m_notified = true;
        m_observer->linesChanged();
    }
}

void LineStore::commit(QByteArray &bytes, LineTable &table) noexcept
{
    m_bytes.swap(bytes);
    std::swap(m_table, table);
    changed();
}

qint64 LineStore::longestLine() const noexcept
{
    return m_table.longestLine(bytes());
}

TextPos LineStore::positionOf(qint64 offset) const noexcept
{
    if (m_table.count() == 0)
        return {};
    offset = std::clamp<qint64>(offset, 0, m_bytes.size());
    const auto [line, start] = m_table.lineAt(bytes(), offset);
    return {line, offset - start};
}

LineText LineStore::lineText(qint64 i) const
{
    const LineTable::Span s = span(i);
    return LineText::sliceOf(m_bytes, s.begin, s.end - 2 - s.begin);
}

TextPos LineStore::clamped(TextPos p) const noexcept
{
    const qint64 count = m_table.count();
    if (count == 0)
        return {};
    p.line = std::clamp<qint64>(p.line, 0, count - 1);
    p.byte = std::clamp<qint64>(p.byte, 0, lineLength(p.line));
    return p;
}

void LineStore::Add(QByteArrayView s)
{
    QByteArray copy;
    if (pointsInto(s, m_bytes)) {
        copy = s.toByteArray();
        s = copy;
    }
    // Everything that allocates comes first: the new lines' table, the room for it and for the
    // bytes. The old end is the new line's start, and every CR LF in s starts a further one (the
    // byte before s is the LF of the last break, which takes part in none).
    const qint64 base = m_bytes.size();
    const qint64 newSize = base + s.size() + 2;
    std::vector<qint64> inner;
    kernels::appendLineStarts(s.data(), 0, std::size_t(s.size()), inner);
    LineTable::Appendix tail = m_table.prepareAppend(bytes(), base, inner, newSize);
    reserveGrowing(m_bytes, newSize);

    // Nothing from here on allocates.
    m_bytes.append(s);
    m_bytes.append(kCrLf);
    m_table.append(std::move(tail));
    changed();
}

void LineStore::Clear() noexcept
{
    if (m_table.count() == 0 && m_bytes.isEmpty())
        return;
    QByteArray bytes;
    LineTable table(m_table.blockShift(), m_table.searchBytes());
    commit(bytes, table);
}

void LineStore::adopt(QByteArray bytes)
{
    LineTable table = LineTable::of(QByteArrayView(bytes.constData(), bytes.size()), m_table.blockShift(),
                                    m_table.searchBytes());
    commit(bytes, table);
}

void LineStore::shareTextOf(const LineStore &other)
{
    if (this == &other)
        return;
    LineTable table = other.m_table;
    QByteArray bytes = other.m_bytes;
    commit(bytes, table);
}

void LineStore::markMassageOf(const LineStore &source) noexcept
{
    m_massagedFrom = source.m_revision;
    m_massagedAt = m_revision;
}

bool LineStore::setFileBytes(QByteArray raw)
{
    QByteArray text = sourceTextForStore(std::move(raw));
    if (text == m_bytes)
        return false;
    adopt(std::move(text));
    return true;
}

TextPos LineStore::replace(TextPos from, TextPos to, QByteArrayView text)
{
    Q_ASSERT(from <= to);
    from = clamped(from);
    to = clamped(to);
    if (to < from)
        std::swap(from, to);
    QByteArray copy;
    if (pointsInto(text, m_bytes)) {
        copy = text.toByteArray();
        text = copy;
    }
    if (m_table.count() == 0) {
        // An empty store has no line to edit in: what is inserted makes its first lines.
        if (text.isEmpty())
            return {};
        Add(text);
        const qint64 last = m_table.count() - 1;
        return {last, lineLength(last)};
    }

    // Everything that allocates comes first, so that a failure leaves the store as it was.
    const qint64 begin = byteOffset(from);
    const qint64 end = byteOffset(to);
    const qint64 delta = text.size() - (end - begin);
    const qint64 oldSize = m_bytes.size();
    const qint64 newSize = oldSize + delta;

    // The breaks the edit makes: an LF of the inserted text, or the old byte after it, whose byte
    // before is a CR. No other break can appear or vanish: the lines from.line to to.line hold
    // none, and those between them lose theirs to the edit.
    const char before = begin > 0 ? m_bytes.at(begin - 1) : '\n';
    const char after = m_bytes.at(end);
    std::vector<qint64> inner; // the new starts, as offsets in the new text
    for (const char *p = text.data(), *e = text.data() + text.size();
         p < e && (p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(e - p)))); ++p) {
        const qint64 t = p - text.data();
        if ((t > 0 ? text[t - 1] : before) == '\r')
            inner.push_back(begin + t + 1);
    }
    if (after == '\n' && (text.isEmpty() ? before : text.back()) == '\r')
        inner.push_back(begin + text.size() + 1);
    LineTable table = m_table.edited(bytes(), from.line, to.line, inner, delta);

    // The bytes: moved in place where the buffer is ours and has the room, else made anew.
    QByteArray fresh;
    const bool inPlace = m_bytes.isDetached() && newSize <= roomOf(m_bytes);
    if (!inPlace) {
        fresh.reserve(delta > 0 ? std::max(newSize, oldSize + oldSize / 2) : newSize);
        fresh.append(QByteArrayView(m_bytes.constData(), begin));
        fresh.append(text);
        fresh.append(QByteArrayView(m_bytes.constData() + end, oldSize - end));
    }

    // Nothing from here on allocates.
    if (inPlace) {
        char *const d = m_bytes.data();
        std::memmove(d + begin + text.size(), d + end, std::size_t(oldSize - end));
        if (!text.isEmpty())
            std::memcpy(d + begin, text.data(), std::size_t(text.size()));
        m_bytes.resize(newSize);
        fresh = std::move(m_bytes);
    }
    commit(fresh, table);

    const qint64 endOffset = begin + text.size();
    const qint64 line = from.line + qint64(std::upper_bound(inner.begin(), inner.end(), endOffset) - inner.begin());
    return {line, std::min(endOffset - lineStart(line), lineLength(line))};
}

namespace {

// The text the UTF-16 offsets count: every line but the last followed by its break.
QByteArrayView shownText(QByteArrayView bytes) noexcept
{
    return bytes.size() >= 2 ? bytes.first(bytes.size() - 2) : QByteArrayView();
}

} // namespace

qint64 LineStore::utf16Size() const noexcept
{
    return utf16::unitsOfText(shownText(bytes()));
}

qint64 LineStore::utf16OffsetOfByte(qint64 byteOffset) const noexcept
{
    const QByteArrayView text = shownText(bytes());
    return utf16::unitsBefore(text, std::clamp<qint64>(byteOffset, 0, text.size()));
}

qint64 LineStore::byteOffsetOfUtf16(qint64 utf16Offset) const noexcept
{
    return utf16::byteOfUnit(shownText(bytes()), std::max<qint64>(0, utf16Offset));
}

QByteArray LineStore::textBetween(TextPos from, TextPos to) const
{
    const qint64 begin = byteOffset(clamped(from));
    const qint64 end = byteOffset(clamped(to));
    return begin < end ? m_bytes.mid(begin, end - begin) : QByteArray();
}

} // namespace rq54
