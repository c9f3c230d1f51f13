// SPDX-License-Identifier: MIT
#include "segmentlayout.h"

#include "textnavigation.h"

#include <QFontMetricsF>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <new>

namespace rq54 {

namespace {

constexpr size_t MaxSegments = 4096;
constexpr size_t MaxGeometries = 8192;

// Drops the entries used less recently than the median.
template <typename Map, typename LastUse>
void dropOlderHalf(Map &map, LastUse lastUse)
{
    std::vector<quint64> uses;
    uses.reserve(map.size());
    for (const auto &item : map)
        uses.push_back(lastUse(item.second));
    std::nth_element(uses.begin(), uses.begin() + qsizetype(uses.size() / 2), uses.end());
    const quint64 cut = uses[uses.size() / 2];
    std::erase_if(map, [&](const auto &item) { return lastUse(item.second) < cut; });
}

} // namespace

SegmentLayout::Segment::~Segment() = default;

SegmentLayout::SegmentLayout(const LineStore &lines, qint64 segmentBytes)
    : m_lines(lines), m_segmentBytes(std::max<qint64>(1, segmentBytes))
{
    setFont(QFont());
}

SegmentLayout::~SegmentLayout() = default;

void SegmentLayout::setFont(const QFont &font)
{
    m_font = font;
    m_avgCharWidth = std::max<double>(1, QFontMetricsF(font).horizontalAdvance(QLatin1Char('x')));
    clear();
    // Without looking at the store, which another thread may be filling while the box is
    // frozen: the next question starts afresh either way.
    m_revision = ~quint64(0);
}

void SegmentLayout::clear() const
{
    m_segments.clear();
    m_geometry.clear();
    m_longestLine = -1;
    m_widestMeasured = 0;
    m_widestLine = -1;
    m_geometryChanged = true;
}

void SegmentLayout::ensureCurrent() const
{
    if (m_lines.revision() != m_revision) {
        clear();
        m_revision = m_lines.revision();
    }
}

qint64 SegmentLayout::segmentStart(qint64 line, qint64 k) const
{
    if (k == 0)
        return 0;
    return nav::graphemeBoundaryFrom(StoreLine(m_lines, line), k * m_segmentBytes);
}

qint64 SegmentLayout::segmentCount(qint64 line) const
{
    const qint64 len = m_lines.lineLength(line);
    qint64 n = std::max<qint64>(1, (len + m_segmentBytes - 1) / m_segmentBytes);
    while (n > 1 && segmentStart(line, n - 1) >= len)
        --n;
    return n;
}

qint64 SegmentLayout::segmentOf(qint64 line, qint64 byte) const
{
    const qint64 n = segmentCount(line);
    qint64 k = std::min(byte / m_segmentBytes, n - 1);
    // A segment starts at most one grapheme window after its nominal start, so with segments
    // shorter than that window the holder may lie several back.
    while (k > 0 && byte < segmentStart(line, k))
        --k;
    return k;
}

SegmentLayout::LineGeometry &SegmentLayout::geometry(qint64 line) const
{
    ensureCurrent();
    auto it = m_geometry.find(line);
    if (it == m_geometry.end()) {
        const qint64 n = segmentCount(line);
        LineGeometry g{LineWidths(size_t(n), m_segmentBytes, lastSegmentBytes(line, n), sampledPerByte(line))};
        it = m_geometry.emplace(line, std::move(g)).first;
    }
    it->second.lastUse = ++m_useClock;
    return it->second;
}

qint64 SegmentLayout::lastSegmentBytes(qint64 line, qint64 count) const
{
    return m_lines.lineLength(line) - (count - 1) * m_segmentBytes;
}

SegmentLayout::LineWidths::LineWidths(size_t count, qint64 segmentBytes, qint64 lastBytes, double perByte)
    : m_count(count), m_segmentBytes(segmentBytes), m_lastBytes(lastBytes), m_perByte(perByte)
{
}

double SegmentLayout::LineWidths::nominalBytes(size_t k) const noexcept
{
    return double(k + 1 < m_count ? m_segmentBytes : m_lastBytes);
}

double SegmentLayout::LineWidths::measured(size_t k) const
{
    const auto it = m_measured.find(k);
    return it == m_measured.end() ? -1 : double(it->second.first);
}

double SegmentLayout::LineWidths::width(size_t k) const
{
    const double w = measured(k);
    return w >= 0 ? w : nominalBytes(k) * m_perByte;
}

void SegmentLayout::LineWidths::addTo(size_t k, double widthDelta, double bytesDelta)
{
    m_widths.add(k, widthDelta);
    m_bytes.add(k, bytesDelta);
}

void SegmentLayout::LineWidths::setMeasured(size_t k, float measuredWidth)
{
    // The sums reach only as far as the last segment measured: past it every item is 0.
    if (k >= m_widths.size()) {
        m_widths.resize(k + 1);
        m_bytes.resize(k + 1);
    }
    auto [it, fresh] = m_measured.try_emplace(k, measuredWidth, nominalBytes(k));
    if (!fresh) {
        addTo(k, -double(it->second.first), -it->second.second);
        it->second = {measuredWidth, nominalBytes(k)};
    }
    addTo(k, double(measuredWidth), it->second.second);
}

void SegmentLayout::LineWidths::forgetFrom(size_t k)
{
    for (auto it = m_measured.lower_bound(k); it != m_measured.end(); it = m_measured.erase(it))
        addTo(it->first, -double(it->second.first), -it->second.second);
}

void SegmentLayout::LineWidths::resize(size_t count, qint64 lastBytes)
{
    forgetFrom(std::min(count, m_count) - 1);
    if (m_widths.size() > count) {
        m_widths.resize(count);
        m_bytes.resize(count);
    }
    m_count = count;
    m_lastBytes = lastBytes;
}

double SegmentLayout::LineWidths::prefix(size_t k) const
{
    k = std::min(k, m_count);
    const double nominal = k < m_count ? double(k) * double(m_segmentBytes)
                                       : double(k - 1) * double(m_segmentBytes) + double(m_lastBytes);
    return m_widths.prefix(k) + (nominal - m_bytes.prefix(k)) * m_perByte;
}

size_t SegmentLayout::LineWidths::find(double x) const
{
    // The last start at or before x; the sums only grow, so a search over the starts finds it.
    size_t lo = 0;
    size_t hi = m_count - 1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (prefix(mid) <= x)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The fewest characters a byte stands for in a few stretches of the line (its ends, and evenly
// between), each counted at the width of an x: exact for ASCII in a fixed-pitch font, and for
// other text no more than it draws, so that a scroll range built on estimates never reaches past
// the line's drawn end. (Wide glyphs and tabs are counted one x wide; their segments grow when
// measured.)
double SegmentLayout::sampledPerByte(qint64 line) const
{
    const StoreLine text(m_lines, line);
    const qint64 len = text.size();
    if (len == 0)
        return m_avgCharWidth;
    constexpr int Samples = 8;
    // A character that starts inside a sample ends at most this far past it.
    constexpr qint64 LongestTail = 3;
    const qint64 sample = std::min<qint64>(len, std::max<qint64>(m_segmentBytes, 256));
    double fewest = 1;
    for (int i = 0; i < Samples; ++i) {
        const qint64 begin = text.toCharStart((len - sample) * i / (Samples - 1), len);
        const qint64 end = std::min(len, begin + sample);
        if (end <= begin)
            continue;
        const QByteArrayView bytes = text.span(begin, end + LongestTail);
        qint64 characters = 0;
        for (qint64 at = 0; at < end - begin;) {
            if (uchar(bytes[at]) < 0x80) {
                ++characters;
                ++at;
                continue;
            }
            int length = 1;
            const char32_t cp = decodeAt(bytes, at, &length);
            const QChar::Category category = QChar::category(cp);
            if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing
                && category != QChar::Other_Format)
                ++characters;
            at += length;
        }
        fewest = std::min(fewest, double(characters) / double(end - begin));
        if (i == 0 && sample == len)
            break;
    }
    return fewest * m_avgCharWidth;
}

// The widest line measured so far may have become narrower, or been dropped: a wider range than
// any line left would let the view scroll onto nothing.
void SegmentLayout::findWidestMeasured() const
{
    m_widestMeasured = 0;
    m_widestLine = -1;
    for (const auto &[line, g] : m_geometry) {
        if (g.widths.anyMeasured() && (m_widestLine < 0 || lineWidth(line) > m_widestMeasured)) {
            m_widestMeasured = lineWidth(line);
            m_widestLine = line;
        }
    }
}

double SegmentLayout::segmentX(qint64 line, qint64 k) const
{
    return geometry(line).widths.prefix(size_t(k));
}

qint64 SegmentLayout::segmentAtX(qint64 line, double x) const
{
    return qint64(geometry(line).widths.find(x));
}

double SegmentLayout::lineWidth(qint64 line) const
{
    return geometry(line).widths.total();
}

const SegmentLayout::Segment &SegmentLayout::segment(qint64 line, qint64 k) const
{
    ensureCurrent();
    const Key key{line, k};
    auto it = m_segments.find(key);
    if (it != m_segments.end()) {
        it->second->lastUse = ++m_useClock;
        return *it->second;
    }
    auto seg = std::make_unique<Segment>();
    const qint64 n = segmentCount(line);
    seg->firstByte = segmentStart(line, k);
    seg->endByte = k + 1 < n ? segmentStart(line, k + 1) : m_lines.lineLength(line);
    seg->window = Utf8Window::decode(m_lines.span(line, seg->firstByte, seg->endByte), Utf8Window::Mode::Display);
    seg->layout = std::make_unique<QTextLayout>(seg->window.text, m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    // Each segment would otherwise guess its own direction from its first strong character.
    option.setTextDirection(Qt::LeftToRight);
    option.setTabStopDistance(TabColumns * m_avgCharWidth);
    seg->layout->setTextOption(option);
    seg->layout->setCacheEnabled(true);
    seg->layout->beginLayout();
    QTextLine textLine = seg->layout->createLine();
    if (textLine.isValid())
        textLine.setLineWidth(1e7);
    seg->layout->endLayout();
    seg->width = textLine.isValid() ? textLine.horizontalAdvance() : 0;
    seg->lastUse = ++m_useClock;

    LineWidths &widths = geometry(line).widths;
    if (size_t(k) < widths.count() && widths.measured(size_t(k)) != double(float(seg->width))) {
        const double oldWidth = widths.width(size_t(k));
        // Stored as a float, as the sums will read it back.
        widths.setMeasured(size_t(k), float(seg->width));
        const double delta = widths.width(size_t(k)) - oldWidth;
        if (line == m_pinnedLine && segmentX(line, k) < double(m_viewLeft)) {
            m_viewLeft = std::max<qint64>(0, m_viewLeft + qint64(std::llround(delta)));
            m_geometryChanged = true;
        }
        if (const double total = widths.total(); total > m_widestMeasured) {
            m_widestMeasured = total;
            m_widestLine = line;
        } else if (line == m_widestLine && delta < 0) {
            findWidestMeasured();
        }
        m_geometryChanged = true;
    }
    return *m_segments.emplace(key, std::move(seg)).first->second;
}

double SegmentLayout::xOf(TextPos pos) const
{
    if (m_lines.Count() == 0)
        return 0;
    const qint64 k = segmentOf(pos.line, pos.byte);
    const Segment &seg = segment(pos.line, k);
    const qsizetype index = seg.window.indexOf(pos.byte - seg.firstByte);
    return segmentX(pos.line, k) + seg.layout->lineAt(0).cursorToX(int(index));
}

qint64 SegmentLayout::byteAtX(qint64 line, double x) const
{
    if (m_lines.Count() == 0)
        return 0;
    const qint64 n = segmentCount(line);
    qint64 k = segmentAtX(line, x);
    for (;;) {
        const Segment &seg = segment(line, k);
        const double local = x - segmentX(line, k);
        if (local >= seg.width && k + 1 < n) {
            ++k;
            continue;
        }
        const int index = seg.layout->lineAt(0).xToCursor(std::max(0.0, local), QTextLine::CursorBetweenCharacters);
        return seg.firstByte + seg.window.byteAt[size_t(std::clamp<int>(index, 0, int(seg.window.text.size())))];
    }
}

void SegmentLayout::measureAround(TextPos pos, double span) const
{
    if (m_lines.Count() == 0)
        return;
    const qint64 k = segmentOf(pos.line, pos.byte);
    const qint64 n = segmentCount(pos.line);
    // Segments of zero-width marks would never add up to the span: a few of them in a row end
    // the walk, as they show the caret nothing it would not see without them.
    constexpr int MostNarrow = 4;
    const auto walk = [&](qint64 from, qint64 step) {
        double measured = 0;
        int narrow = 0;
        for (qint64 j = from; j >= 0 && j < n && measured < span && narrow < MostNarrow; j += step) {
            const double w = segment(pos.line, j).width;
            measured += w;
            narrow = w < 0.5 ? narrow + 1 : 0;
        }
    };
    walk(k, -1);
    walk(k + 1, 1);
}

qint64 SegmentLayout::longestLine() const
{
    ensureCurrent();
    const qint64 count = m_lines.Count();
    if (m_longestLine < 0 || m_longestLine >= count)
        m_longestLine = m_lines.longestLine();
    return m_longestLine;
}

double SegmentLayout::scrollWidth(qint64 caretLine) const
{
    const qint64 count = m_lines.Count();
    if (count == 0)
        return 0;
    // The longest line in bytes need not be the widest.
    double widest = std::max(m_widestMeasured, lineWidth(longestLine()));
    if (caretLine >= 0 && caretLine < count)
        widest = std::max(widest, lineWidth(caretLine));
    return widest;
}

void SegmentLayout::trim()
{
    if (m_segments.size() > MaxSegments)
        dropOlderHalf(m_segments, [](const std::unique_ptr<Segment> &seg) { return seg->lastUse; });
    if (m_geometry.size() > MaxGeometries)
        dropOlderHalf(m_geometry, [](const LineGeometry &g) { return g.lastUse; });
}

SegmentLayout::Edit SegmentLayout::beforeEdit(TextPos from, TextPos to) const
{
    ensureCurrent();
    Edit edit{from, to};
    edit.countBefore = m_lines.Count();
    edit.firstSegment = edit.countBefore ? std::max<qint64>(0, segmentOf(from.line, from.byte) - 1) : 0;
    edit.longestBefore =
        m_longestLine >= 0 && m_longestLine < edit.countBefore ? m_lines.lineLength(m_longestLine) : -1;
    return edit;
}

void SegmentLayout::afterEdit(const Edit &edit) noexcept
{
    // The store has changed by now, and the edit must stand with its undo step: a cache that
    // cannot be brought up to date is dropped instead, and built again on the next question.
    try {
        updateAfterEdit(edit);
    } catch (const std::bad_alloc &) {
        clear();
    }
}

void SegmentLayout::updateAfterEdit(const Edit &edit)
{
    const TextPos a = edit.from;
    const TextPos b = edit.to;
    const qint64 countAfter = m_lines.Count();
    m_revision = m_lines.revision();
    // Everything before the edit stays measured; the edited line keeps the segments before it.
    std::erase_if(m_segments, [&](const auto &item) {
        return item.first.line > a.line || (item.first.line == a.line && item.first.k >= edit.firstSegment);
    });
    std::erase_if(m_geometry, [&](const auto &item) { return item.first > a.line; });
    if (auto it = m_geometry.find(a.line); it != m_geometry.end()) {
        if (a.line >= countAfter) {
            m_geometry.erase(it);
        } else {
            LineWidths &widths = it->second.widths;
            widths.forgetFrom(size_t(edit.firstSegment));
            const qint64 n = segmentCount(a.line);
            widths.resize(size_t(n), lastSegmentBytes(a.line, n));
            widths.setPerByte(sampledPerByte(a.line));
        }
    }
    findWidestMeasured();
    // Typing into the longest line keeps it the longest; only a shorter one sends the next
    // question through every line to find it again.
    const bool longestEdited = m_longestLine >= a.line && m_longestLine <= b.line;
    if (countAfter != edit.countBefore
        || (longestEdited && !(a.line == b.line && m_lines.lineLength(a.line) >= edit.longestBefore)))
        m_longestLine = -1;
    else if (m_longestLine >= 0 && m_lines.lineLength(a.line) > m_lines.lineLength(m_longestLine))
        m_longestLine = a.line;
    m_geometryChanged = true;
}

} // namespace rq54
