// SPDX-License-Identifier: MIT
#pragma once

#include "fenwicktree.h"
#include "linestore.h"
#include "utf8window.h"

#include <QFont>

#include <map>
#include <memory>
#include <utility>
#include <unordered_map>
#include <vector>

class QTextLayout;

namespace rq54 {

// What a text box knows of its lines' geometry: only what is in view is laid out. A line is cut
// into segments of about segmentBytes bytes, each laid out on its own when it comes into view; a
// line keeps the measured width of each such segment, and estimates the widths of those never
// seen. So the cost of a paint does not depend on how long the lines in view are, and Qt only ever
// sees coordinates relative to one segment (its fixed-point text coordinates overflow at a few
// million pixels). Shaping and bidirectional ordering therefore run within a segment: a ligature
// or right-to-left run that straddles a segment boundary is shaped as two pieces, and in a line
// longer than one segment tab stops are counted from the start of each segment.
//
// Everything here is a cache of the store: a change the cache was not told of (through
// beforeEdit/afterEdit) drops it on the next question, so it never answers from stale text. It
// also keeps the view's left edge, because that is a position in the cache's own coordinates,
// which move when an estimate is replaced by a measurement.
class SegmentLayout
{
public:
    static constexpr qint64 DefaultSegmentBytes = 1024;
    static constexpr int TabColumns = 8;

    // One laid-out piece of a line: its display text and where each UTF-16 unit starts in bytes.
    struct Segment
    {
        qint64 firstByte = 0;
        qint64 endByte = 0;
        Utf8Window window; // byte offsets relative to firstByte
        std::unique_ptr<QTextLayout> layout;
        double width = 0;
        quint64 lastUse = 0;
        ~Segment();
    };

    explicit SegmentLayout(const LineStore &lines, qint64 segmentBytes = DefaultSegmentBytes);
    ~SegmentLayout();
    SegmentLayout(const SegmentLayout &) = delete;
    SegmentLayout &operator=(const SegmentLayout &) = delete;

    qint64 segmentBytes() const noexcept { return m_segmentBytes; }
    // Forgets every layout and width.
    void setFont(const QFont &font);
    // The width of an x stands for the average character: exact for a fixed-pitch font, and what
    // tab stops are counted in.
    double averageCharWidth() const noexcept { return m_avgCharWidth; }

    qint64 segmentCount(qint64 line) const;
    // A segment starts at the first grapheme boundary from k segment sizes on, so that a click
    // never lands inside a flag or a syllable that the keyboard crosses whole.
    qint64 segmentStart(qint64 line, qint64 k) const;
    qint64 segmentOf(qint64 line, qint64 byte) const;
    // Laid out and measured on first use; valid until the next edit, trim or reset.
    const Segment &segment(qint64 line, qint64 k) const;
    // x of segment k's start, from the line's start; k may be the segment count (the line's end).
    double segmentX(qint64 line, qint64 k) const;
    // The segment holding x: the last whose start is at or left of it (the first for x < 0).
    qint64 segmentAtX(qint64 line, double x) const;
    double lineWidth(qint64 line) const;
    double xOf(TextPos pos) const;
    qint64 byteAtX(qint64 line, double x) const;
    // Measures the segments within span pixels either side of pos.
    void measureAround(TextPos pos, double span) const;
    // How wide the scroll range must be: the widest line measured so far, the longest line in
    // bytes, and the caret's line, so that the view can always scroll to the caret.
    double scrollWidth(qint64 caretLine) const;

    // The view's left edge. On the pinned line (the caret's), a segment left of it that is
    // measured wider or narrower than estimated moves the edge along, so what is in view stays.
    qint64 viewLeft() const noexcept { return m_viewLeft; }
    void setViewLeft(qint64 x) noexcept { m_viewLeft = x; }
    void setPinnedLine(qint64 line) noexcept { m_pinnedLine = line; }
    // Whether widths changed since last asked (the scroll range must follow).
    bool takeGeometryChanged() noexcept { return std::exchange(m_geometryChanged, false); }

    // Drops the least recently used half of each cache once it grows past its bound; never while
    // a Segment reference is held.
    void trim();

    // An edit of the store through the box: the caches before a (its line's segments before the
    // one holding a) survive it.
    struct Edit
    {
        TextPos from;
        TextPos to;
        qint64 firstSegment = 0;
        qint64 countBefore = 0;
        qint64 longestBefore = -1;
    };
    Edit beforeEdit(TextPos from, TextPos to) const;
    // Never fails: what cannot be updated for lack of memory is forgotten.
    void afterEdit(const Edit &edit) noexcept;

private:
    // Widths along one line: measured per segment where laid out, estimated elsewhere at perByte
    // for each of a segment's nominal bytes (segmentBytes, the last one what is left). The sums
    // keep only what was measured, the widths and the nominal bytes they stand for, so that an
    // edit forgets the segments after it at the cost of those it measured (not of the line's
    // length), and a new estimate per byte or a line grown by many segments costs nothing.
    class LineWidths
    {
    public:
        LineWidths(size_t count, qint64 segmentBytes, qint64 lastBytes, double perByte);
        size_t count() const noexcept { return m_count; }
        double perByte() const noexcept { return m_perByte; }
        void setPerByte(double perByte) noexcept { m_perByte = perByte; }
        bool anyMeasured() const noexcept { return !m_measured.empty(); }
        // The measured width of segment k, < 0 if not measured.
        double measured(size_t k) const;
        double width(size_t k) const;
        void setMeasured(size_t k, float measuredWidth);
        // Segments from k on are estimated again.
        void forgetFrom(size_t k);
        // The line now has count segments, its last lastBytes nominal bytes long; the segments
        // from the old last one on must not be measured.
        void resize(size_t count, qint64 lastBytes);
        double prefix(size_t k) const;
        double total() const { return prefix(m_count); }
        // The segment holding x: the last whose start is at or before x.
        size_t find(double x) const;

    private:
        double nominalBytes(size_t k) const noexcept;
        void addTo(size_t k, double widthDelta, double bytesDelta);

        size_t m_count;
        qint64 m_segmentBytes;
        qint64 m_lastBytes;
        double m_perByte;
        // Of measured segments, 0 elsewhere; up to the last measured one only, so that a line
        // made long by an edit costs nothing here until its far segments are seen.
        FenwickTree m_widths;
        FenwickTree m_bytes; // the nominal bytes of measured segments, 0 elsewhere
        // Per measured segment: its width, and the nominal bytes it stood for when measured.
        std::map<size_t, std::pair<float, double>> m_measured;
    };
    struct LineGeometry
    {
        LineWidths widths;
        quint64 lastUse = 0;
    };
    struct Key
    {
        qint64 line;
        qint64 k;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash
    {
        size_t operator()(const Key &key) const noexcept
        {
            return std::hash<qint64>()(key.line * 1000003 ^ key.k);
        }
    };

    void ensureCurrent() const;
    void clear() const;
    void updateAfterEdit(const Edit &edit);
    LineGeometry &geometry(qint64 line) const;
    qint64 lastSegmentBytes(qint64 line, qint64 count) const;
    double sampledPerByte(qint64 line) const;
    void findWidestMeasured() const;
    qint64 longestLine() const;

    const LineStore &m_lines;
    const qint64 m_segmentBytes;
    QFont m_font;
    double m_avgCharWidth = 8;
    qint64 m_pinnedLine = 0;

    // Filled in, and moved along by measurements, while answering questions.
    mutable qint64 m_viewLeft = 0;
    mutable bool m_geometryChanged = true;
    mutable quint64 m_revision = 0;
    mutable quint64 m_useClock = 0;
    mutable qint64 m_longestLine = -1;
    mutable double m_widestMeasured = 0;
    mutable qint64 m_widestLine = -1;
    mutable std::unordered_map<qint64, LineGeometry> m_geometry;
    mutable std::unordered_map<Key, std::unique_ptr<Segment>, KeyHash> m_segments;
};

} // namespace rq54
