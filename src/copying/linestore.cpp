#include "linestore.h"

#include "copyerror.h"
#include "sourceformat.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

namespace rq54 {

namespace {

constexpr QByteArrayView crlf("\r\n", 2);

// Offsets of the starts of the lines that follow each CR LF in text, relative to base.
void appendLineStarts(QByteArrayView text, qint64 base, std::vector<qint64> &starts)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *p = begin;
    while (p < end) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf)
            break;
        if (lf > begin && lf[-1] == '\r')
            starts.push_back(base + (lf + 1 - begin));
        p = lf + 1;
    }
}

} // namespace

void LineStore::Add(QByteArrayView s)
{
    // The old end is already the new line's start; every CR LF from there on, the one appended
    // here included, starts a further line.
    const qint64 base = m_bytes.size();
    m_bytes.append(s.data(), s.size());
    m_bytes.append(crlf.data(), crlf.size());
    appendLineStarts(QByteArrayView(m_bytes.constData() + base, s.size() + 2), base, m_starts);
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
    m_bytes = std::move(bytes);
    m_starts = std::move(starts);
    changed();
}

bool LineStore::setFileBytes(QByteArray raw)
{
    QByteArray text = decodeSourceText(std::move(raw));
    if (!text.isEmpty() && !text.endsWith(crlf))
        text.append(crlf.data(), crlf.size());
    if (text == m_bytes)
        return false;
    std::vector<qint64> starts{0};
    appendLineStarts(text, 0, starts);
    adopt(std::move(text), std::move(starts));
    return true;
}

TextPos LineStore::replace(TextPos from, TextPos to, QByteArrayView text)
{
    Q_ASSERT(from <= to);
    if (Count() == 0) {
        // An empty store has no line to edit in: inserting makes its first line.
        Add(text);
        const qint64 last = Count() - 1;
        return {last, lineLength(last)};
    }
    const qint64 begin = byteOffset(from);
    const qint64 end = byteOffset(to);
    const qint64 delta = text.size() - (end - begin);
    m_bytes.replace(begin, end - begin, text.data(), text.size());

    // The edited lines are split again at their CR LFs (the last of which is the one that ended
    // line to.line); the starts of the lines after them only shift.
    const qint64 regionBegin = m_starts[size_t(from.line)];
    const qint64 regionEnd = m_starts[size_t(to.line) + 1] + delta;
    std::vector<qint64> inner;
    appendLineStarts(QByteArrayView(m_bytes.constData() + regionBegin, regionEnd - regionBegin), regionBegin,
                     inner);
    const auto tail = m_starts.erase(m_starts.begin() + from.line + 1, m_starts.begin() + to.line + 2);
    std::for_each(tail, m_starts.end(), [delta](qint64 &s) { s += delta; });
    m_starts.insert(m_starts.begin() + from.line + 1, inner.begin(), inner.end());
    changed();

    const qint64 endOffset = begin + text.size();
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end() - 1, endOffset);
    const qint64 line = qint64(after - m_starts.begin()) - 1;
    // An insertion that ends in CR before a line's own LF leaves the offset inside a line break.
    return {line, std::min(endOffset - m_starts[size_t(line)], lineLength(line))};
}

QByteArray LineStore::textBetween(TextPos from, TextPos to) const
{
    const qint64 begin = byteOffset(from);
    return m_bytes.mid(begin, byteOffset(to) - begin);
}

void LineStore::LoadFromFile(const QString &path)
{
    setFileBytes(readSourceFile(path));
}

void LineStore::SaveToFile(const QString &path) const
{
    writeDestinationFile(path, bytes());
}

} // namespace rq54
