#include "linestore.h"

#include "bigmemory.h"
#include "kernels.h"
#include "sourceformat.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);

std::size_t countByte(const char *p, std::size_t n, char c) noexcept
{
    std::size_t count = 0;
    const char *const end = p + n;
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, c, std::size_t(end - p)));
        if (!p)
            break;
        ++count;
        ++p;
    }
    return count;
}

bool pointsInto(QByteArrayView view, const QByteArray &buffer) noexcept
{
    const char *const begin = buffer.constData();
    return !view.isEmpty() && std::less_equal<>()(begin, view.data()) && std::less<>()(view.data(), begin + buffer.size());
}

// Makes room for `needed` entries (line starts or bytes), growing by half at least, so that a
// series of edits or additions reallocates now and then, not each time.
template <typename Container, typename Size> void reserveGrowing(Container &c, Size needed)
{
    if (needed > c.capacity())
        c.reserve(std::max(needed, c.capacity() + c.capacity() / 2));
}

} // namespace

TextPos LineStore::clamped(TextPos p) const noexcept
{
    const qint64 count = Count();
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
    // The old end is already the new line's start; every CR LF from there on, the one appended
    // here included, starts a further line. All room is made first, so nothing after it can fail.
    const qsizetype base = m_bytes.size();
    const std::size_t breaks = kernels::countLineBreaks(s.data(), 0, std::size_t(s.size())) + 1;
    reserveGrowing(m_starts, m_starts.size() + breaks);
    reserveGrowing(m_bytes, base + s.size() + 2);
    m_bytes.append(s);
    m_bytes.append(kCrLf);
    kernels::appendLineStarts(m_bytes.constData(), std::size_t(base), std::size_t(m_bytes.size()), m_starts);
    changed();
}

void LineStore::Clear() noexcept
{
    if (Count() == 0 && m_bytes.isEmpty())
        return;
    m_bytes.clear();
    m_starts.assign(1, 0);
    changed();
}

void LineStore::adopt(QByteArray bytes, std::vector<qint64> starts) noexcept
{
    Q_ASSERT(!starts.empty() && starts.front() == 0 && starts.back() == bytes.size());
    m_bytes = std::move(bytes);
    m_starts = std::move(starts);
    changed();
}

bool LineStore::setFileBytes(QByteArray raw)
{
    QByteArray text = sourceTextForStore(std::move(raw));
    if (text == m_bytes)
        return false;
    const std::size_t size = std::size_t(text.size());
    std::vector<qint64> starts;
    starts.reserve(kernels::countLineBreaks(text.constData(), 0, size) + 1);
    adviseHugePages(starts.data(), starts.capacity() * sizeof(qint64));
    starts.push_back(0);
    kernels::appendLineStarts(text.constData(), 0, size, starts);
    adopt(std::move(text), std::move(starts));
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
    if (Count() == 0) {
        // An empty store has no line to edit in: what is inserted makes its first lines.
        if (text.isEmpty())
            return {};
        Add(text);
        const qint64 last = Count() - 1;
        return {last, lineLength(last)};
    }

    const qint64 begin = byteOffset(from);
    const qint64 end = byteOffset(to);
    const qint64 delta = text.size() - (end - begin);
    // The lines from.line to to.line, with the CR LF that ends the last of them, are split anew;
    // neither end of that region can take part in a new CR LF, since the byte before it and its own
    // last byte are LFs. The lines after it only shift.
    const qint64 regionBegin = m_starts[size_t(from.line)];
    const qint64 oldRegionEnd = m_starts[size_t(to.line) + 1];
    const qint64 newRegionEnd = oldRegionEnd + delta;

    // Everything that allocates comes first, so that a failure leaves the store as it was. A new
    // line start follows an LF, so the region's LFs bound their number.
    const char *const old = m_bytes.constData();
    const std::size_t bound = countByte(old + regionBegin, size_t(begin - regionBegin), '\n') +
                              countByte(text.data(), size_t(text.size()), '\n') +
                              countByte(old + end, size_t(oldRegionEnd - end), '\n');
    std::vector<qint64> inner;
    inner.reserve(bound);
    const std::size_t removed = size_t(to.line - from.line) + 1; // m_starts[from.line + 1 .. to.line + 1]
    reserveGrowing(m_starts, m_starts.size() - removed + bound);
    reserveGrowing(m_bytes, m_bytes.size() + delta);
    m_bytes.replace(begin, end - begin, text);

    kernels::appendLineStarts(m_bytes.constData(), size_t(regionBegin), size_t(newRegionEnd), inner);
    const auto tail = m_starts.erase(m_starts.begin() + from.line + 1, m_starts.begin() + to.line + 2);
    std::for_each(tail, m_starts.end(), [delta](qint64 &s) { s += delta; });
    m_starts.insert(m_starts.begin() + from.line + 1, inner.begin(), inner.end());
    changed();

    const qint64 endOffset = begin + text.size();
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end() - 1, endOffset);
    const qint64 line = qint64(after - m_starts.begin()) - 1;
    return {line, std::min(endOffset - m_starts[size_t(line)], lineLength(line))};
}

QByteArray LineStore::textBetween(TextPos from, TextPos to) const
{
    const qint64 begin = byteOffset(clamped(from));
    const qint64 end = byteOffset(clamped(to));
    return begin < end ? m_bytes.mid(begin, end - begin) : QByteArray();
}

} // namespace rq54
