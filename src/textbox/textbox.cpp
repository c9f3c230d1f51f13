#include "textbox.h"

#include "textboxaccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStringDecoder>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

using rq54::TextPos;
using rq54::Utf8Window;

namespace {

constexpr int LeftMargin = 3;
// How far graphemes and words are looked for around the caret; a grapheme longer than this is
// taken apart, a word longer than this is crossed in steps.
constexpr qint64 GraphemeWindow = 64;
constexpr qint64 WordWindow = 256;
constexpr size_t MaxSegments = 4096;
constexpr size_t MaxGeometries = 8192;

QByteArray normaliseLineBreaks(QByteArray text)
{
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    text.replace("\n", "\r\n");
    return text;
}

// QString::fromUtf8 would drop a leading byte-order mark, which here is a character of the text.
QString decodeText(QByteArrayView utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(utf8);
}

// Moves a window's edge on past continuation bytes, up to limit, so that the window cuts no
// UTF-8 sequence.
qint64 toCharStart(QByteArrayView bytes, qint64 at, qint64 limit)
{
    while (at < limit && rq54::isContinuation(bytes[at]))
        ++at;
    return at;
}

quint64 segmentKey(qint64 line, qint64 k)
{
    return (quint64(line) << 24) ^ quint64(k);
}

// Maps a 64-bit scroll position onto an int scroll bar and back.
int toBar(qint64 value, qint64 max, int barMax)
{
    if (max <= INT_MAX)
        return int(value);
    return int(std::llround(double(value) / double(max) * double(barMax)));
}

qint64 fromBar(int value, qint64 max, int barMax)
{
    if (max <= INT_MAX || barMax <= 0)
        return value;
    return std::llround(double(value) / double(barMax) * double(max));
}

} // namespace

// Another program pastes the primary selection by asking for it; only then is the text read out
// of the store, so a selection of any size costs nothing to make.
class TextBox::SelectionMimeData : public QMimeData
{
public:
    explicit SelectionMimeData(const TextBox *box)
        : m_box(box)
    {
    }

    QStringList formats() const override
    {
        if (m_box.isNull() || m_box->isFrozen())
            return {};
        m_box->sync();
        if (!m_box->hasSelection())
            return {};
        return {QStringLiteral("text/plain")};
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType preferredType) const override
    {
        if (mimeType != u"text/plain" || m_box.isNull() || m_box->isFrozen())
            return {};
        m_box->sync();
        if (!m_box->hasSelection())
            return {};
        const QByteArray utf8 = m_box->m_lines.textBetween(m_box->selectionStart(), m_box->selectionEnd());
        if (preferredType.id() == QMetaType::QString)
            return decodeText(utf8);
        // Bytes put in through the store's own interface need not be UTF-8.
        if (QByteArrayView(utf8).isValidUtf8())
            return utf8;
        return decodeText(utf8).toUtf8();
    }

private:
    QPointer<const TextBox> m_box;
};

TextBox::TextBox(QWidget *parent) : QAbstractScrollArea(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(&TextBoxAccessible::factory), true);
    Q_UNUSED(factoryInstalled);

    m_lines.setObserver(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    resetCaches();
}

TextBox::~TextBox()
{
    m_lines.setObserver(nullptr);
}

void TextBox::Clear()
{
    m_lines.Clear();
}

QString TextBox::plainText() const
{
    QByteArrayView all = m_lines.bytes();
    if (all.endsWith("\r\n"))
        all.chop(2);
    return decodeText(all);
}

void TextBox::setPlainText(const QString &text)
{
    // Like the store itself: only CR LF ends a line, so plainText() comes back unchanged.
    m_lines.Clear();
    if (!text.isEmpty())
        m_lines.Add(text.toUtf8());
}

void TextBox::setReadOnly(bool readOnly)
{
    if (m_readOnly == readOnly)
        return;
    m_readOnly = readOnly;
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    m_preedit.clear();
    QAccessible::State changed;
    changed.readOnly = true;
    QAccessibleStateChangeEvent ev(this, changed);
    QAccessible::updateAccessibility(&ev);
    viewport()->update();
}

void TextBox::setTabStop(bool tabStop)
{
    setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
}

// ---------------------------------------------------------------------------------------------
// Keeping up with the store

void TextBox::linesChanged()
{
    // While frozen this may run on the thread that fills the store: nothing but the flag.
    if (m_frozen.load(std::memory_order_acquire)) {
        m_changedWhileFrozen.store(true, std::memory_order_release);
        return;
    }
    m_scrollBarsDirty = true;
    viewport()->update();
    // Told at the first byte of a change, the box catches up once the change is done, so a
    // refill of millions of lines is noticed (and announced) once.
    if (!m_syncQueued) {
        m_syncQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            m_syncQueued = false;
            sync();
        }, Qt::QueuedConnection);
    }
}

void TextBox::setFrozen(bool frozen)
{
    if (frozen == isFrozen())
        return;
    if (frozen) {
        // The last picture is taken while the store may still be read.
        sync();
        m_frozenPicture = viewport()->grab();
        m_selecting = false;
        m_dragScroll.stop();
        m_blink.stop();
        m_changedWhileFrozen.store(false, std::memory_order_relaxed);
        m_frozen.store(true, std::memory_order_release);
        return;
    }
    m_frozen.store(false, std::memory_order_release);
    m_changedWhileFrozen.store(false, std::memory_order_relaxed);
    m_frozenPicture = QPixmap();
    sync();
    m_scrollBarsDirty = true;
    updateScrollBars();
    resetBlink();
    viewport()->update();
}

void TextBox::sync() const
{
    // The box is never const itself: only its view state is refreshed here.
    auto *self = const_cast<TextBox *>(this);
    if (isFrozen())
        return;
    if (m_lines.revision() == m_revision) {
        self->m_lines.acknowledgeChanges();
        return;
    }
    m_revision = m_lines.revision();
    resetCaches();
    self->m_undo.clear();
    self->m_undoDone = 0;
    self->m_preedit.clear();
    // The old selection meant text that is gone: kept, it would select (and offer as the primary
    // selection) a stretch of the new text that nobody chose.
    self->m_cursor = clamp(m_cursor);
    self->m_anchor = m_cursor;
    self->m_desiredX = -1;
    m_topLine = std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, m_lines.Count() - 1));
    self->m_lines.acknowledgeChanges();
    Q_EMIT self->textReplaced();
}

// Forgets what was laid out, not which revision of the store the box has seen: only sync() may
// move that on, or a font change right after an outside change would hide the change from it.
void TextBox::resetCaches() const
{
    m_segments.clear();
    m_geometry.clear();
    m_longestLine = -1;
    m_widestMeasured = 0;
    // The width of an x stands for the average character: exact for a fixed-pitch font, and what
    // tab stops and the widths of lines not yet laid out are counted in.
    m_avgCharWidth = std::max<qreal>(1, QFontMetricsF(font()).horizontalAdvance(QLatin1Char('x')));
    m_scrollBarsDirty = true;
}

int TextBox::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int TextBox::visibleLineCount() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

void TextBox::updateScrollBars() const
{
    m_scrollBarsDirty = false;
    const qint64 count = m_lines.Count();
    if (m_longestLine < 0 || m_longestLine >= count) {
        m_longestLine = 0;
        qint64 longest = -1;
        for (qint64 i = 0; i < count; ++i) {
            const qint64 len = m_lines.lineLength(i);
            if (len > longest) {
                longest = len;
                m_longestLine = i;
            }
        }
    }
    // The longest line in bytes need not be the widest; the caret's line is counted too, so that
    // the view can always scroll to the caret.
    double widest = m_widestMeasured;
    if (count > 0)
        widest = std::max(widest, lineWidth(m_longestLine));
    if (m_cursor.line < count)
        widest = std::max(widest, lineWidth(m_cursor.line));
    const int vw = viewport()->width();
    const qint64 maxX = std::max<qint64>(0, qint64(std::ceil(widest)) + 2 * LeftMargin + 2 - vw);
    const qint64 maxTop = std::max<qint64>(0, count - visibleLineCount());
    m_topLine = std::clamp<qint64>(m_topLine, 0, maxTop);
    m_maxX = maxX;
    m_xOffset = std::clamp<qint64>(m_xOffset, 0, maxX);

    m_settingBars = true;
    QScrollBar *v = verticalScrollBar();
    const int vMax = int(std::min<qint64>(maxTop, INT_MAX));
    v->setRange(0, vMax);
    v->setPageStep(visibleLineCount());
    v->setSingleStep(1);
    v->setValue(toBar(std::min(m_topLine, maxTop), maxTop, vMax));
    QScrollBar *h = horizontalScrollBar();
    const int hMax = int(std::min<qint64>(maxX, INT_MAX));
    h->setRange(0, hMax);
    h->setPageStep(std::max(1, vw));
    h->setSingleStep(std::max(1, int(m_avgCharWidth * 4)));
    h->setValue(toBar(std::min(m_xOffset, maxX), maxX, hMax));
    m_settingBars = false;
}

void TextBox::scrollContentsBy(int, int)
{
    if (m_settingBars || isFrozen())
        return;
    sync();
    // A bar that cannot count as far as the text goes is scaled; a position is taken from the
    // bar only when the bar moved, so that the other direction keeps its exact value.
    const QScrollBar *v = verticalScrollBar();
    const qint64 maxTop = std::max<qint64>(0, m_lines.Count() - visibleLineCount());
    if (toBar(m_topLine, maxTop, v->maximum()) != v->value())
        m_topLine = fromBar(v->value(), maxTop, v->maximum());
    const QScrollBar *h = horizontalScrollBar();
    if (toBar(m_xOffset, m_maxX, h->maximum()) != h->value())
        m_xOffset = fromBar(h->value(), m_maxX, h->maximum());
    viewport()->update();
}

void TextBox::scrollToLine(qint64 line)
{
    if (isFrozen())
        return;
    sync();
    m_topLine = std::clamp<qint64>(line, 0, std::max<qint64>(0, m_lines.Count() - visibleLineCount()));
    updateScrollBars();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Segments and widths

// A segment starts at the first grapheme boundary from k KiB on, so that a click never lands inside
// a flag or a syllable that the keyboard crosses whole. Like the keyboard, it looks only so far
// around that point: a grapheme longer than the window may still be cut.
qint64 TextBox::segmentStart(qint64 line, qint64 k) const
{
    if (k == 0)
        return 0;
    const QByteArrayView bytes = m_lines.line(line);
    const qint64 b = toCharStart(bytes, std::min<qint64>(k * SegmentBytes, bytes.size()), bytes.size());
    // Between two ASCII characters there is always a boundary, a line holding no CR LF.
    if (b >= bytes.size() || (uchar(bytes[b - 1]) < 0x80 && uchar(bytes[b]) < 0x80))
        return b;
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, b - GraphemeWindow), b);
    const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), b + GraphemeWindow), bytes.size());
    const Utf8Window w = Utf8Window::decode(bytes.sliced(begin, end - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.indexOf(b - begin));
    if (finder.isAtBoundary())
        return b;
    const qsizetype next = finder.toNextBoundary();
    return next < 0 ? end : begin + w.byteAt[size_t(next)];
}

qint64 TextBox::segmentCount(qint64 line) const
{
    const qint64 len = m_lines.lineLength(line);
    qint64 n = std::max<qint64>(1, (len + SegmentBytes - 1) / SegmentBytes);
    while (n > 1 && segmentStart(line, n - 1) >= len)
        --n;
    return n;
}

qint64 TextBox::segmentOf(qint64 line, qint64 byte) const
{
    const qint64 n = segmentCount(line);
    qint64 k = std::min(byte / SegmentBytes, n - 1);
    if (k > 0 && byte < segmentStart(line, k))
        --k;
    return k;
}

TextBox::LineGeometry &TextBox::geometry(qint64 line) const
{
    auto it = m_geometry.find(line);
    if (it == m_geometry.end()) {
        LineGeometry g;
        g.widths.assign(size_t(segmentCount(line)), -1.0f);
        it = m_geometry.emplace(line, std::move(g)).first;
    }
    it->second.lastUse = ++m_useClock;
    return it->second;
}

double TextBox::estimatedWidth(qint64 line, size_t k, size_t n) const
{
    const qint64 bytes = k + 1 < n ? SegmentBytes : m_lines.lineLength(line) - qint64(n - 1) * SegmentBytes;
    return double(bytes) * m_avgCharWidth;
}

TextBox::LineGeometry &TextBox::sums(qint64 line) const
{
    LineGeometry &g = geometry(line);
    if (g.treeDirty) {
        const size_t n = g.widths.size();
        g.tree.assign(n + 1, 0.0);
        g.total = 0;
        for (size_t i = 1; i <= n; ++i) {
            const double w = g.widths[i - 1] >= 0 ? double(g.widths[i - 1]) : estimatedWidth(line, i - 1, n);
            g.total += w;
            g.tree[i] += w;
            if (const size_t parent = i + (i & (~i + 1)); parent <= n)
                g.tree[parent] += g.tree[i];
        }
        g.treeDirty = false;
    }
    return g;
}

double TextBox::segmentX(qint64 line, qint64 k) const
{
    const LineGeometry &g = sums(line);
    double x = 0;
    for (size_t i = std::min(size_t(k), g.widths.size()); i > 0; i &= i - 1)
        x += g.tree[i];
    return x;
}

qint64 TextBox::segmentAtX(qint64 line, double x) const
{
    const LineGeometry &g = sums(line);
    const size_t n = g.widths.size();
    size_t pos = 0;
    size_t step = 1;
    while (step * 2 <= n)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (pos + step <= n && g.tree[pos + step] <= x) {
            pos += step;
            x -= g.tree[pos];
        }
    }
    return std::clamp<qint64>(qint64(pos), 0, qint64(n) - 1);
}

double TextBox::lineWidth(qint64 line) const
{
    return sums(line).total;
}

TextBox::Segment &TextBox::segment(qint64 line, qint64 k) const
{
    const quint64 key = segmentKey(line, k);
    auto it = m_segments.find(key);
    if (it != m_segments.end()) {
        it->second->lastUse = ++m_useClock;
        return *it->second;
    }
    auto seg = std::make_unique<Segment>();
    const qint64 n = segmentCount(line);
    seg->firstByte = segmentStart(line, k);
    seg->endByte = k + 1 < n ? segmentStart(line, k + 1) : m_lines.lineLength(line);
    const QByteArrayView bytes = m_lines.line(line).sliced(seg->firstByte, seg->endByte - seg->firstByte);
    seg->window = Utf8Window::decode(bytes, Utf8Window::Mode::Display);
    seg->layout = std::make_unique<QTextLayout>(seg->window.text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    // Each segment would otherwise guess its own direction from its first strong character.
    option.setTextDirection(Qt::LeftToRight);
    option.setTabStopDistance(8 * m_avgCharWidth);
    seg->layout->setTextOption(option);
    seg->layout->setCacheEnabled(true);
    seg->layout->beginLayout();
    QTextLine textLine = seg->layout->createLine();
    if (textLine.isValid())
        textLine.setLineWidth(1e7);
    seg->layout->endLayout();
    seg->width = textLine.isValid() ? textLine.horizontalAdvance() : 0;
    seg->lastUse = ++m_useClock;

    LineGeometry &g = sums(line);
    const size_t count = g.widths.size();
    if (size_t(k) < count && g.widths[size_t(k)] != float(seg->width)) {
        const double oldWidth =
            g.widths[size_t(k)] >= 0 ? double(g.widths[size_t(k)]) : estimatedWidth(line, size_t(k), count);
        // Stored as a float, as the sums will read it back.
        g.widths[size_t(k)] = float(seg->width);
        const double delta = double(g.widths[size_t(k)]) - oldWidth;
        // The caret's line stays put when a segment left of the view turns out wider or
        // narrower than estimated.
        if (line == m_cursor.line && segmentX(line, k) < double(m_xOffset)) {
            m_xOffset = std::max<qint64>(0, m_xOffset + qint64(std::llround(delta)));
            m_scrollBarsDirty = true;
        }
        for (size_t i = size_t(k) + 1; i <= count; i += i & (~i + 1))
            g.tree[i] += delta;
        g.total += delta;
        if (g.total > m_widestMeasured) {
            m_widestMeasured = g.total;
            m_scrollBarsDirty = true;
        }
    }
    return *m_segments.emplace(key, std::move(seg)).first->second;
}

double TextBox::xOf(TextPos pos) const
{
    if (m_lines.Count() == 0)
        return 0;
    const qint64 k = segmentOf(pos.line, pos.byte);
    const Segment &seg = segment(pos.line, k);
    const qsizetype index = seg.window.indexOf(pos.byte - seg.firstByte);
    return segmentX(pos.line, k) + seg.layout->lineAt(0).cursorToX(int(index));
}

qint64 TextBox::byteAtX(qint64 line, double x) const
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

void TextBox::measureAroundCaret(double span) const
{
    if (m_lines.Count() == 0)
        return;
    const qint64 k = segmentOf(m_cursor.line, m_cursor.byte);
    const qint64 n = segmentCount(m_cursor.line);
    double measured = 0;
    for (qint64 j = k; j >= 0 && measured < span; --j)
        measured += segment(m_cursor.line, j).width;
    measured = 0;
    for (qint64 j = k + 1; j < n && measured < span; ++j)
        measured += segment(m_cursor.line, j).width;
}

// ---------------------------------------------------------------------------------------------
// Positions

qint64 TextBox::clampByte(qint64 line, qint64 byte) const
{
    if (m_lines.Count() == 0)
        return 0;
    const QByteArrayView bytes = m_lines.line(line);
    byte = std::clamp<qint64>(byte, 0, bytes.size());
    while (byte > 0 && byte < bytes.size() && rq54::isContinuation(bytes[byte]))
        --byte;
    return byte;
}

TextPos TextBox::clamp(TextPos pos) const
{
    const qint64 count = m_lines.Count();
    if (count == 0)
        return {};
    pos.line = std::clamp<qint64>(pos.line, 0, count - 1);
    pos.byte = clampByte(pos.line, pos.byte);
    return pos;
}

qint64 TextBox::nextGrapheme(qint64 line, qint64 byte, bool forward) const
{
    const QByteArrayView bytes = m_lines.line(line);
    if (forward) {
        const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), byte + GraphemeWindow), bytes.size());
        const Utf8Window w = Utf8Window::decode(bytes.sliced(byte, end - byte));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
        finder.setPosition(0);
        const qsizetype next = finder.toNextBoundary();
        return byte + (next < 0 ? end - byte : w.byteAt[size_t(next)]);
    }
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, byte - GraphemeWindow), byte);
    const Utf8Window w = Utf8Window::decode(bytes.sliced(begin, byte - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.text.size());
    const qsizetype prev = finder.toPreviousBoundary();
    return begin + (prev < 0 ? 0 : w.byteAt[size_t(prev)]);
}

qint64 TextBox::nextWord(qint64 line, qint64 byte, bool forward) const
{
    const QByteArrayView bytes = m_lines.line(line);
    if (forward) {
        const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), byte + WordWindow), bytes.size());
        const Utf8Window w = Utf8Window::decode(bytes.sliced(byte, end - byte));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
        finder.setPosition(0);
        for (qsizetype p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary()) {
            if (p < w.text.size() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
                return byte + w.byteAt[size_t(p)];
        }
        return end;
    }
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, byte - WordWindow), byte);
    const Utf8Window w = Utf8Window::decode(bytes.sliced(begin, byte - begin));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    finder.setPosition(w.text.size());
    for (qsizetype p = finder.toPreviousBoundary(); p >= 0; p = finder.toPreviousBoundary()) {
        if ((finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) || p == 0)
            return begin + w.byteAt[size_t(p)];
    }
    return begin;
}

std::pair<qint64, qint64> TextBox::wordAt(TextPos pos) const
{
    if (m_lines.Count() == 0)
        return {0, 0};
    const QByteArrayView bytes = m_lines.line(pos.line);
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, pos.byte - WordWindow), pos.byte);
    const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), pos.byte + WordWindow), bytes.size());
    const Utf8Window w = Utf8Window::decode(bytes.sliced(begin, end - begin));
    if (w.text.isEmpty())
        return {pos.byte, pos.byte};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    qsizetype at = w.indexOf(pos.byte - begin);
    if (at == w.text.size() && at > 0)
        --at;
    finder.setPosition(at);
    qsizetype start = at;
    if (!finder.isAtBoundary())
        start = std::max<qsizetype>(0, finder.toPreviousBoundary());
    finder.setPosition(start);
    qsizetype stop = finder.toNextBoundary();
    if (stop < 0)
        stop = w.text.size();
    return {begin + w.byteAt[size_t(start)], begin + w.byteAt[size_t(stop)]};
}

TextPos TextBox::moved(TextPos from, Move move) const
{
    const qint64 count = m_lines.Count();
    if (count == 0)
        return {};
    const qint64 len = m_lines.lineLength(from.line);
    switch (move) {
    case Move::Left:
        if (from.byte > 0)
            return {from.line, nextGrapheme(from.line, from.byte, false)};
        return from.line > 0 ? TextPos{from.line - 1, m_lines.lineLength(from.line - 1)} : from;
    case Move::Right:
        if (from.byte < len)
            return {from.line, nextGrapheme(from.line, from.byte, true)};
        return from.line + 1 < count ? TextPos{from.line + 1, 0} : from;
    case Move::WordLeft:
        if (from.byte > 0)
            return {from.line, nextWord(from.line, from.byte, false)};
        return from.line > 0 ? TextPos{from.line - 1, m_lines.lineLength(from.line - 1)} : from;
    case Move::WordRight:
        if (from.byte < len)
            return {from.line, nextWord(from.line, from.byte, true)};
        return from.line + 1 < count ? TextPos{from.line + 1, 0} : from;
    case Move::Home:
        return {from.line, 0};
    case Move::End:
        return {from.line, len};
    case Move::DocStart:
        return {0, 0};
    case Move::DocEnd:
        return {count - 1, m_lines.lineLength(count - 1)};
    case Move::Up:
    case Move::Down:
    case Move::PageUp:
    case Move::PageDown: {
        const qint64 page = std::max(1, visibleLineCount() - 1);
        const qint64 step = move == Move::Up ? -1 : move == Move::Down ? 1 : move == Move::PageUp ? -page : page;
        const qint64 target = std::clamp<qint64>(from.line + step, 0, count - 1);
        if (target == from.line)
            return step < 0 ? TextPos{from.line, 0} : TextPos{from.line, len};
        const double x = m_desiredX >= 0 ? m_desiredX : xOf(from);
        return {target, byteAtX(target, x)};
    }
    }
    return from;
}

TextPos TextBox::cursorPosition() const
{
    sync();
    return m_cursor;
}

TextPos TextBox::anchorPosition() const
{
    sync();
    return m_anchor;
}

qint64 TextBox::firstVisibleLine() const
{
    sync();
    return m_topLine;
}

qint64 TextBox::horizontalOffset() const
{
    sync();
    return m_xOffset;
}

void TextBox::setCursorPosition(TextPos pos)
{
    if (isFrozen())
        return;
    sync();
    moveCursor(clamp(pos), false);
}

void TextBox::setSelection(TextPos anchor, TextPos cursor)
{
    if (isFrozen())
        return;
    sync();
    m_anchor = clamp(anchor);
    moveCursor(clamp(cursor), true);
}

QString TextBox::selectedText() const
{
    sync();
    if (!hasSelection())
        return {};
    return decodeText(m_lines.textBetween(selectionStart(), selectionEnd()));
}

void TextBox::moveCursor(TextPos to, bool keepAnchor, bool keepDesiredX)
{
    const bool selectionChanged = keepAnchor || hasSelection();
    m_cursor = to;
    if (!keepAnchor)
        m_anchor = to;
    if (!keepDesiredX)
        m_desiredX = -1;
    if (!m_undo.empty())
        m_undo.back().typing = false;
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    if (selectionChanged && QAccessible::isActive()) {
        QAccessibleTextSelectionEvent ev(this, 0, 0);
        TextBoxAccessible::fillSelectionEvent(this, &ev);
        QAccessible::updateAccessibility(&ev);
    }
}

void TextBox::cursorMoved()
{
    resetBlink();
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent ev(this, TextBoxAccessible::cursorIndex(this));
        QAccessible::updateAccessibility(&ev);
    }
    QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition | Qt::ImAnchorPosition);
}

void TextBox::ensureCursorVisible()
{
    const qint64 count = m_lines.Count();
    const int full = visibleLineCount();
    if (m_cursor.line < m_topLine)
        m_topLine = m_cursor.line;
    else if (m_cursor.line >= m_topLine + full)
        m_topLine = m_cursor.line - full + 1;
    m_topLine = std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, count - 1));

    const int vw = std::max(1, viewport()->width() - 2 * LeftMargin - 2);
    measureAroundCaret(vw);
    const double x = xOf(m_cursor);
    if (x < double(m_xOffset))
        m_xOffset = std::max<qint64>(0, qint64(x) - vw / 8);
    else if (x > double(m_xOffset + vw))
        m_xOffset = std::max<qint64>(0, qint64(std::ceil(x)) - vw + vw / 8);
    updateScrollBars();
}

QRect TextBox::cursorRect() const
{
    sync();
    const double x = xOf(m_cursor) - double(m_xOffset) + LeftMargin;
    const qint64 row = m_cursor.line - m_topLine;
    const int y = int(std::clamp<qint64>(row, -1, visibleLineCount() + 1)) * lineHeight();
    return QRect(int(std::floor(x)), y, 1, lineHeight());
}

TextPos TextBox::positionAt(QPoint p) const
{
    sync();
    if (m_lines.Count() == 0)
        return {};
    const int row = p.y() >= 0 ? p.y() / lineHeight() : -1 - (-p.y() - 1) / lineHeight();
    const qint64 line = std::clamp<qint64>(m_topLine + row, 0, m_lines.Count() - 1);
    const double x = double(p.x() - LeftMargin) + double(m_xOffset);
    return {line, byteAtX(line, std::max(0.0, x))};
}

QRect TextBox::characterRect(TextPos pos) const
{
    sync();
    pos = clamp(pos);
    const double x0 = xOf(pos);
    const TextPos next{pos.line, pos.byte < m_lines.lineLength(pos.line) ? nextGrapheme(pos.line, pos.byte, true) : pos.byte};
    const double x1 = xOf(next);
    const qint64 row = pos.line - m_topLine;
    const int y = int(std::clamp<qint64>(row, -2, visibleLineCount() + 2)) * lineHeight();
    return QRect(int(x0 - double(m_xOffset)) + LeftMargin, y, int(std::ceil(x1 - x0)), lineHeight());
}

// ---------------------------------------------------------------------------------------------
// Painting

void TextBox::paintEvent(QPaintEvent *event)
{
    if (isFrozen()) {
        QPainter painter(viewport());
        painter.fillRect(event->rect(), palette().brush(QPalette::Base));
        painter.drawPixmap(0, 0, m_frozenPicture);
        return;
    }
    sync();
    // Trim the caches between paints, never while a reference into them is held.
    if (m_segments.size() > MaxSegments) {
        std::vector<quint64> uses;
        for (const auto &[key, seg] : m_segments)
            uses.push_back(seg->lastUse);
        std::nth_element(uses.begin(), uses.begin() + qsizetype(uses.size() / 2), uses.end());
        const quint64 cut = uses[uses.size() / 2];
        std::erase_if(m_segments, [cut](const auto &item) { return item.second->lastUse < cut; });
    }
    if (m_geometry.size() > MaxGeometries) {
        std::vector<quint64> uses;
        for (const auto &[line, g] : m_geometry)
            uses.push_back(g.lastUse);
        std::nth_element(uses.begin(), uses.begin() + qsizetype(uses.size() / 2), uses.end());
        const quint64 cut = uses[uses.size() / 2];
        std::erase_if(m_geometry, [cut](const auto &item) { return item.second.lastUse < cut; });
    }
    if (m_scrollBarsDirty)
        updateScrollBars();

    QPainter painter(viewport());
    const QPalette pal = palette();
    painter.fillRect(event->rect(), pal.brush(QPalette::Base));
    painter.setPen(pal.color(QPalette::Text));

    const int lh = lineHeight();
    const int vw = viewport()->width();
    const qint64 count = m_lines.Count();
    const TextPos selBegin = selectionStart();
    const TextPos selEnd = selectionEnd();
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(pal.brush(hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::Highlight));
    selectedFormat.setForeground(pal.brush(hasFocus() ? QPalette::Active : QPalette::Inactive, QPalette::HighlightedText));

    const int rows = viewport()->height() / lh + 1;
    // A blinking caret repaints one line, not the view.
    const int firstRow = std::max(0, event->rect().top() / lh);
    const int lastRow = std::min(rows - 1, event->rect().bottom() / lh);
    for (int row = firstRow; row <= lastRow; ++row) {
        const qint64 line = m_topLine + row;
        if (line >= count)
            break;
        const int y = row * lh;
        const qint64 n = segmentCount(line);
        qint64 k = segmentAtX(line, double(m_xOffset));
        // Keeps a one-segment margin on the left, so a glyph overhanging its segment is drawn.
        if (k > 0)
            --k;
        double lineEndX = 0;
        for (; k < n; ++k) {
            const Segment &seg = segment(line, k);
            const double x = segmentX(line, k) - double(m_xOffset) + LeftMargin;
            if (x > vw)
                break;
            lineEndX = x + seg.width;
            if (x + seg.width < -64)
                continue;
            QList<QTextLayout::FormatRange> selections;
            if (hasSelection() && line >= selBegin.line && line <= selEnd.line) {
                const qint64 from = line == selBegin.line ? selBegin.byte : 0;
                const qint64 to = line == selEnd.line ? selEnd.byte : m_lines.lineLength(line);
                const qint64 a = std::max(from, seg.firstByte) - seg.firstByte;
                const qint64 b = std::min(to, seg.endByte) - seg.firstByte;
                if (a < b) {
                    const qsizetype ia = seg.window.indexOf(a);
                    const qsizetype ib = seg.window.indexOf(b);
                    selections.append({int(ia), int(ib - ia), selectedFormat});
                }
            }
            seg.layout->draw(&painter, QPointF(x, y), selections);
        }
        if (hasSelection() && line >= selBegin.line && line < selEnd.line && k >= n)
            painter.fillRect(QRectF(lineEndX, y, m_avgCharWidth, lh), selectedFormat.background());
    }

    if (hasFocus() && m_caretOn && m_cursor.line >= m_topLine && m_cursor.line < m_topLine + rows) {
        const QRect caret = cursorRect();
        if (!m_preedit.isEmpty()) {
            QTextLayout pre(m_preedit, font());
            QTextCharFormat underline;
            underline.setFontUnderline(true);
            pre.setFormats({{0, int(m_preedit.size()), underline}});
            pre.beginLayout();
            QTextLine l = pre.createLine();
            l.setLineWidth(1e6);
            pre.endLayout();
            const QRectF box(caret.x(), caret.y(), l.horizontalAdvance() + 1, lh);
            painter.fillRect(box, pal.brush(QPalette::Base));
            pre.draw(&painter, box.topLeft());
        } else {
            painter.fillRect(caret, pal.brush(QPalette::Text));
        }
    }
    // Segments measured in this paint may have moved the view's edge or widened the text.
    if (m_scrollBarsDirty) {
        const qint64 x = m_xOffset;
        updateScrollBars();
        if (x != m_xOffset)
            viewport()->update();
    }
}

void TextBox::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    m_scrollBarsDirty = true;
    if (!isFrozen())
        updateScrollBars();
}

void TextBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        resetCaches();
        viewport()->update();
    }
    QAbstractScrollArea::changeEvent(event);
}

void TextBox::resetBlink()
{
    m_caretOn = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void TextBox::timerEvent(QTimerEvent *event)
{
    if (isFrozen() && (event->timerId() == m_blink.timerId() || event->timerId() == m_dragScroll.timerId())) {
        m_blink.stop();
        m_dragScroll.stop();
        return;
    }
    if (event->timerId() == m_blink.timerId()) {
        m_caretOn = !m_caretOn;
        viewport()->update(cursorRect().adjusted(-1, 0, 1, 0));
        return;
    }
    if (event->timerId() == m_dragScroll.timerId()) {
        if (m_selecting)
            moveCursor(positionAt(m_dragPoint), true);
        else
            m_dragScroll.stop();
        return;
    }
    QAbstractScrollArea::timerEvent(event);
}

void TextBox::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    if (!isFrozen())
        resetBlink();
    viewport()->update();
}

void TextBox::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Keys

namespace {

struct MoveKey
{
    QKeySequence::StandardKey key;
    int move;
    bool select;
};

bool isPlainText(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier);
    if (mods != Qt::NoModifier)
        return false;
    const QString text = event->text();
    return !text.isEmpty() && text.at(0) >= QChar(u' ') && text.at(0) != QChar(u'\x7f');
}

bool isReturn(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// Both redo keys work everywhere: the platform's bindings give only one of them (X11 desktops
// lack Ctrl+Y), and users come with either habit.
bool isRedo(QKeyEvent *event)
{
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    return event == QKeySequence::Redo || (event->key() == Qt::Key_Y && mods == Qt::ControlModifier)
        || (event->key() == Qt::Key_Z && mods == (Qt::ControlModifier | Qt::ShiftModifier));
}

} // namespace

bool TextBox::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && !isFrozen()) {
        auto *ke = static_cast<QKeyEvent *>(event);
        const bool ours = isPlainText(ke) || isReturn(ke) || ke == QKeySequence::Copy || ke == QKeySequence::Cut
            || ke == QKeySequence::Paste || ke == QKeySequence::Undo || isRedo(ke)
            || ke == QKeySequence::SelectAll || ke == QKeySequence::Delete || ke == QKeySequence::DeleteStartOfWord
            || ke == QKeySequence::DeleteEndOfWord || ke == QKeySequence::MoveToStartOfDocument
            || ke == QKeySequence::MoveToEndOfDocument || ke == QKeySequence::SelectStartOfDocument
            || ke == QKeySequence::SelectEndOfDocument || ke == QKeySequence::MoveToNextWord
            || ke == QKeySequence::MoveToPreviousWord || ke == QKeySequence::SelectNextWord
            || ke == QKeySequence::SelectPreviousWord || ke->key() == Qt::Key_Backspace
            || (ke->key() == Qt::Key_Insert && (ke->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)));
        if (ours) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void TextBox::keyPressEvent(QKeyEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    sync();
    static constexpr MoveKey moves[] = {
        {QKeySequence::MoveToNextChar, int(Move::Right), false},
        {QKeySequence::MoveToPreviousChar, int(Move::Left), false},
        {QKeySequence::MoveToNextWord, int(Move::WordRight), false},
        {QKeySequence::MoveToPreviousWord, int(Move::WordLeft), false},
        {QKeySequence::MoveToNextLine, int(Move::Down), false},
        {QKeySequence::MoveToPreviousLine, int(Move::Up), false},
        {QKeySequence::MoveToStartOfLine, int(Move::Home), false},
        {QKeySequence::MoveToEndOfLine, int(Move::End), false},
        {QKeySequence::MoveToNextPage, int(Move::PageDown), false},
        {QKeySequence::MoveToPreviousPage, int(Move::PageUp), false},
        {QKeySequence::MoveToStartOfDocument, int(Move::DocStart), false},
        {QKeySequence::MoveToEndOfDocument, int(Move::DocEnd), false},
        {QKeySequence::SelectNextChar, int(Move::Right), true},
        {QKeySequence::SelectPreviousChar, int(Move::Left), true},
        {QKeySequence::SelectNextWord, int(Move::WordRight), true},
        {QKeySequence::SelectPreviousWord, int(Move::WordLeft), true},
        {QKeySequence::SelectNextLine, int(Move::Down), true},
        {QKeySequence::SelectPreviousLine, int(Move::Up), true},
        {QKeySequence::SelectStartOfLine, int(Move::Home), true},
        {QKeySequence::SelectEndOfLine, int(Move::End), true},
        {QKeySequence::SelectNextPage, int(Move::PageDown), true},
        {QKeySequence::SelectPreviousPage, int(Move::PageUp), true},
        {QKeySequence::SelectStartOfDocument, int(Move::DocStart), true},
        {QKeySequence::SelectEndOfDocument, int(Move::DocEnd), true},
    };
    for (const MoveKey &m : moves) {
        if (event != m.key)
            continue;
        const auto move = Move(m.move);
        if (!m.select && hasSelection() && (move == Move::Left || move == Move::Right)) {
            moveCursor(move == Move::Left ? selectionStart() : selectionEnd(), false);
        } else {
            const bool vertical = move == Move::Up || move == Move::Down || move == Move::PageUp || move == Move::PageDown;
            if (vertical && m_desiredX < 0)
                m_desiredX = xOf(m_cursor);
            const TextPos to = moved(m_cursor, move);
            if (move == Move::PageUp || move == Move::PageDown) {
                const qint64 page = std::max(1, visibleLineCount() - 1);
                m_topLine = std::max<qint64>(0, m_topLine + (move == Move::PageUp ? -page : page));
            }
            moveCursor(to, m.select, vertical);
        }
        event->accept();
        return;
    }
    if (event == QKeySequence::Copy || (event->key() == Qt::Key_Insert && event->modifiers() == Qt::ControlModifier)) {
        copy();
        event->accept();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        event->accept();
        return;
    }
    if (isReturn(event)) {
        if (m_wantReturns && !m_readOnly)
            insertText(QStringLiteral("\r\n"));
        event->accept();
        return;
    }
    if (handleEditKey(event)) {
        event->accept();
        return;
    }
    event->ignore();
}

bool TextBox::handleEditKey(QKeyEvent *event)
{
    // In a read-only box every edit key is taken and refused, so it reaches nothing else.
    const bool ro = m_readOnly;
    if (event == QKeySequence::Undo) {
        if (!ro)
            undo();
        return true;
    }
    if (isRedo(event)) {
        if (!ro)
            redo();
        return true;
    }
    if (event == QKeySequence::Cut) {
        if (!ro)
            cut();
        return true;
    }
    if (event == QKeySequence::Paste) {
        if (!ro)
            paste();
        return true;
    }
    if (event == QKeySequence::DeleteStartOfWord || event == QKeySequence::DeleteEndOfWord) {
        if (!ro && !hasSelection() && m_lines.Count() > 0)
            deleteTo(moved(m_cursor, event == QKeySequence::DeleteStartOfWord ? Move::WordLeft : Move::WordRight));
        else if (!ro)
            deleteSelection();
        return true;
    }
    if (event->key() == Qt::Key_Backspace && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        if (ro || m_lines.Count() == 0)
            return true;
        if (!hasSelection()) {
            // Backspace takes back one character, so a combining mark can be typed again.
            TextPos from = m_cursor;
            if (from.byte > 0) {
                const QByteArrayView bytes = m_lines.line(from.line);
                do
                    --from.byte;
                while (from.byte > 0 && rq54::isContinuation(bytes[from.byte]));
            } else if (from.line > 0) {
                from = {from.line - 1, m_lines.lineLength(from.line - 1)};
            }
            deleteTo(from);
        } else {
            deleteSelection();
        }
        return true;
    }
    if (event == QKeySequence::Delete) {
        if (ro || m_lines.Count() == 0)
            return true;
        if (!hasSelection())
            deleteTo(moved(m_cursor, Move::Right));
        else
            deleteSelection();
        return true;
    }
    if (isPlainText(event)) {
        if (!ro)
            insertText(event->text(), true);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Mouse

void TextBox::mousePressEvent(QMouseEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    sync();
    const TextPos pos = positionAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        moveCursor(pos, event->modifiers() & Qt::ShiftModifier);
        m_selecting = true;
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton && !m_readOnly && QGuiApplication::clipboard()->supportsSelection()) {
        const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
        if (!text.isEmpty()) {
            moveCursor(pos, false);
            insertText(text);
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TextBox::mouseMoveEvent(QMouseEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        m_dragPoint = event->position().toPoint();
        moveCursor(positionAt(m_dragPoint), true);
        // Outside the view the selection goes on growing, and the view scrolling, while the
        // button is held.
        if (viewport()->rect().contains(m_dragPoint))
            m_dragScroll.stop();
        else if (!m_dragScroll.isActive())
            m_dragScroll.start(50, this);
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TextBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    if (event->button() == Qt::LeftButton && m_selecting) {
        m_selecting = false;
        m_dragScroll.stop();
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TextBox::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    sync();
    const TextPos pos = positionAt(event->position().toPoint());
    const auto [begin, end] = wordAt(pos);
    m_anchor = {pos.line, begin};
    moveCursor({pos.line, end}, true);
    event->accept();
}

void TextBox::wheelEvent(QWheelEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    // A mouse has no sideways wheel, and here a whole file is often one line: Shift turns the
    // wheel sideways, as elsewhere on the desktop (Qt would page up and down instead).
    if ((event->modifiers() & Qt::ShiftModifier) && event->angleDelta().x() == 0) {
        QWheelEvent sideways(event->position(), event->globalPosition(), event->pixelDelta().transposed(),
                             event->angleDelta().transposed(), event->buttons(),
                             event->modifiers() & ~Qt::ShiftModifier, event->phase(), event->inverted(),
                             event->source());
        QCoreApplication::sendEvent(horizontalScrollBar(), &sideways);
        event->setAccepted(sideways.isAccepted());
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Clipboard, editing, undo

std::unique_ptr<QMimeData> TextBox::createSelectionMimeData() const
{
    return std::make_unique<SelectionMimeData>(this);
}

// A cleared selection leaves the primary selection alone: the box stays its owner, with nothing
// to give until something is selected again.
void TextBox::updatePrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!hasSelection() || !clipboard->supportsSelection())
        return;
    // While it is still ours, the object already answers with whatever range is selected now;
    // setting it again would only announce a new owner to every other program.
    if (m_primary && clipboard->ownsSelection() && clipboard->mimeData(QClipboard::Selection) == m_primary)
        return;
    auto mime = createSelectionMimeData();
    m_primary = mime.get();
    clipboard->setMimeData(mime.release(), QClipboard::Selection);
}

void TextBox::copy()
{
    if (isFrozen())
        return;
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void TextBox::cut()
{
    if (isFrozen())
        return;
    if (m_readOnly || !hasSelection())
        return;
    copy();
    deleteSelection();
}

void TextBox::paste()
{
    if (isFrozen())
        return;
    if (m_readOnly)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        insertText(text);
}

void TextBox::selectAll()
{
    if (isFrozen())
        return;
    sync();
    if (m_lines.Count() == 0)
        return;
    m_anchor = {0, 0};
    moveCursor(moved(m_cursor, Move::DocEnd), true);
}

void TextBox::deleteSelection()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !hasSelection())
        return;
    replaceBytes(m_lines.byteOffset(selectionStart()), m_lines.byteOffset(selectionEnd()), {}, false);
}

void TextBox::deleteTo(TextPos other)
{
    // The selection is left alone, so an undo puts back a bare caret where it was.
    const qint64 a = m_lines.byteOffset(std::min(other, m_cursor));
    const qint64 b = m_lines.byteOffset(std::max(other, m_cursor));
    replaceBytes(a, b, {}, false);
}

void TextBox::insertText(const QString &text, bool typing)
{
    sync();
    if (m_readOnly)
        return;
    const QByteArray bytes = normaliseLineBreaks(text.toUtf8());
    const qint64 from = m_lines.Count() ? m_lines.byteOffset(selectionStart()) : 0;
    const qint64 to = m_lines.Count() ? m_lines.byteOffset(selectionEnd()) : 0;
    replaceBytes(from, to, bytes, typing);
}

void TextBox::replaceBytes(qint64 from, qint64 to, const QByteArray &text, bool typing)
{
    if (from == to && text.isEmpty())
        return;
    const bool wasEmpty = m_lines.Count() == 0;
    UndoStep step;
    step.offset = from;
    step.removed = m_lines.bytes().sliced(from, to - from).toByteArray();
    step.inserted = text;
    step.anchorBefore = m_lines.Count() ? m_lines.byteOffset(m_anchor) : 0;
    step.cursorBefore = m_lines.Count() ? m_lines.byteOffset(m_cursor) : 0;
    step.typing = typing;
    step.wasEmpty = m_lines.Count() == 0;
    m_undo.resize(m_undoDone);
    UndoStep *last = m_undo.empty() ? nullptr : &m_undo.back();
    if (typing && last && last->typing && step.removed.isEmpty() && last->offset + last->inserted.size() == from) {
        last->inserted += text;
    } else {
        m_undo.push_back(std::move(step));
        ++m_undoDone;
    }
    QByteArray removed = m_lines.bytes().sliced(from, to - from).toByteArray();
    applyStep(from, to - from, text);
    const TextPos after = clamp(posFromOffset(from + text.size()));
    m_cursor = m_anchor = after;
    m_desiredX = -1;
    ensureCursorVisible();
    cursorMoved();
    if (!m_undo.empty())
        m_undo.back().typing = typing;
    emitEdited(from, std::move(removed), text, wasEmpty, false);
}

// An empty store has no line break to edit next to: its first line brings one along, and taking
// that line back leaves no bytes at all.
void TextBox::emitEdited(qint64 offset, QByteArray removed, QByteArray inserted, bool wasEmpty, bool nowEmpty)
{
    if (wasEmpty)
        inserted.append("\r\n");
    if (nowEmpty)
        removed.append("\r\n");
    Q_EMIT textEdited(offset, removed, inserted);
}

TextPos TextBox::clampedPosition(TextPos pos) const
{
    if (isFrozen())
        return pos;
    sync();
    return clamp(pos);
}

TextPos TextBox::positionOfOffset(qint64 byteOffset) const
{
    if (isFrozen())
        return {};
    sync();
    return posFromOffset(byteOffset);
}

TextPos TextBox::posFromOffset(qint64 offset) const
{
    const qint64 count = m_lines.Count();
    if (count == 0)
        return {};
    qint64 lo = 0;
    qint64 hi = count - 1;
    while (lo < hi) {
        const qint64 mid = lo + (hi - lo + 1) / 2;
        if (m_lines.byteOffset({mid, 0}) <= offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    return {lo, offset - m_lines.byteOffset({lo, 0})};
}

void TextBox::applyStep(qint64 offset, qint64 removeLength, const QByteArray &insert)
{
    const qint64 countBefore = m_lines.Count();
    TextPos a = posFromOffset(offset);
    TextPos b = posFromOffset(offset + removeLength);
    // An edit that joined a lone CR to a lone LF made a line break of them; undoing it starts or
    // ends between the two bytes of that break, where no position of a line is. Such an end is
    // widened by the byte of the break beside it, which is put back along with the text.
    QByteArray text = insert;
    if (countBefore && a.byte > m_lines.lineLength(a.line)) {
        a.byte = m_lines.lineLength(a.line);
        text.prepend('\r');
    }
    if (countBefore && b.byte > m_lines.lineLength(b.line)) {
        b = {b.line + 1, 0};
        text.append('\n');
    }
    const qint64 firstSegment = countBefore ? std::max<qint64>(0, segmentOf(a.line, a.byte) - 1) : 0;
    const qint64 longestBefore = m_longestLine >= 0 && m_longestLine < countBefore ? m_lines.lineLength(m_longestLine) : -1;
    m_lines.replace(a, b, text);
    const qint64 countAfter = m_lines.Count();

    // Everything before the edit stays measured; the edited line keeps the segments before it.
    std::erase_if(m_segments, [&](const auto &item) {
        const qint64 line = qint64(item.first >> 24);
        const qint64 k = qint64(item.first & 0xFFFFFF);
        return line > a.line || (line == a.line && k >= firstSegment);
    });
    std::erase_if(m_geometry, [&](const auto &item) { return item.first > a.line; });
    if (auto it = m_geometry.find(a.line); it != m_geometry.end()) {
        std::vector<float> &widths = it->second.widths;
        widths.resize(size_t(segmentCount(a.line)), -1.0f);
        std::fill(widths.begin() + std::min<qsizetype>(qsizetype(widths.size()), qsizetype(firstSegment)), widths.end(), -1.0f);
        it->second.treeDirty = true;
    }
    // The widest line measured so far may be the one edited, or one of those whose widths were just
    // dropped; a wider bar than any line left would let the view scroll onto nothing.
    m_widestMeasured = 0;
    for (const auto &[line, g] : m_geometry) {
        if (std::any_of(g.widths.begin(), g.widths.end(), [](float w) { return w >= 0; }))
            m_widestMeasured = std::max(m_widestMeasured, lineWidth(line));
    }
    // Typing into the longest line keeps it the longest; only a shorter one sends the next update
    // through every line to find it again.
    const bool longestEdited = m_longestLine >= a.line && m_longestLine <= b.line;
    if (countAfter != countBefore ||
        (longestEdited && !(a.line == b.line && m_lines.lineLength(a.line) >= longestBefore)))
        m_longestLine = -1;
    else if (m_longestLine >= 0 && m_lines.lineLength(a.line) > m_lines.lineLength(m_longestLine))
        m_longestLine = a.line;
    m_revision = m_lines.revision();
    m_lines.acknowledgeChanges();
    m_scrollBarsDirty = true;
    viewport()->update();
}

void TextBox::undo()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !canUndo())
        return;
    const UndoStep &step = m_undo[--m_undoDone];
    const qint64 offset = step.offset;
    const QByteArray removed = step.inserted;
    const QByteArray inserted = step.removed;
    applyStep(step.offset, step.inserted.size(), step.removed);
    if (step.wasEmpty) {
        // The first insertion into an empty box made its first line; undoing it leaves none.
        m_lines.Clear();
        m_revision = m_lines.revision();
        resetCaches();
        m_lines.acknowledgeChanges();
    }
    m_anchor = clamp(posFromOffset(step.anchorBefore));
    m_cursor = clamp(posFromOffset(step.cursorBefore));
    m_desiredX = -1;
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    emitEdited(offset, removed, inserted, false, m_lines.Count() == 0);
}

void TextBox::redo()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !canRedo())
        return;
    const bool wasEmpty = m_lines.Count() == 0;
    const UndoStep &step = m_undo[m_undoDone++];
    applyStep(step.offset, step.removed.size(), step.inserted);
    m_cursor = m_anchor = clamp(posFromOffset(step.offset + step.inserted.size()));
    m_desiredX = -1;
    ensureCursorVisible();
    cursorMoved();
    emitEdited(step.offset, step.removed, step.inserted, wasEmpty, false);
}

// ---------------------------------------------------------------------------------------------
// Context menu

std::unique_ptr<QMenu> TextBox::createStandardContextMenu()
{
    sync();
    auto menu = std::make_unique<QMenu>();
    const bool sel = hasSelection();
    auto add = [this, m = menu.get()](const QString &text, void (TextBox::*slot)(), bool enabled, QKeySequence keys) {
        QAction *action = m->addAction(text);
        action->setShortcut(keys);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, slot);
    };
    if (!m_readOnly) {
        add(tr("&Undo"), &TextBox::undo, canUndo(), QKeySequence::Undo);
        add(tr("&Redo"), &TextBox::redo, canRedo(), QKeySequence::Redo);
        menu->addSeparator();
        add(tr("Cu&t"), &TextBox::cut, sel, QKeySequence::Cut);
    }
    add(tr("&Copy"), &TextBox::copy, sel, QKeySequence::Copy);
    if (!m_readOnly) {
        const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
        add(tr("&Paste"), &TextBox::paste, mime && mime->hasText(), QKeySequence::Paste);
        add(tr("Delete"), &TextBox::deleteSelection, sel, QKeySequence());
    }
    menu->addSeparator();
    add(tr("Select All"), &TextBox::selectAll, m_lines.Count() > 0, QKeySequence::SelectAll);
    return menu;
}

void TextBox::contextMenuEvent(QContextMenuEvent *event)
{
    if (isFrozen())
        return;
    const std::unique_ptr<QMenu> menu = createStandardContextMenu();
    menu->exec(event->globalPos());
}

// ---------------------------------------------------------------------------------------------
// Input methods

QString TextBox::surroundingText(qint64 *startByte) const
{
    *startByte = 0;
    if (m_lines.Count() == 0)
        return {};
    const QByteArrayView bytes = m_lines.line(m_cursor.line);
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, m_cursor.byte - 512), m_cursor.byte);
    const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), m_cursor.byte + 512), bytes.size());
    *startByte = begin;
    return decodeText(bytes.sliced(begin, end - begin));
}

void TextBox::inputMethodEvent(QInputMethodEvent *event)
{
    if (isFrozen()) {
        event->ignore();
        return;
    }
    sync();
    if (m_readOnly) {
        event->ignore();
        return;
    }
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && !hasSelection() && m_lines.Count() > 0) {
            // The replacement counts UTF-16 units from the caret, within the caret's line.
            qint64 start = 0;
            const QString around = surroundingText(&start);
            const Utf8Window w = Utf8Window::decode(QByteArrayView(around.toUtf8()));
            const qsizetype at = w.indexOf(m_cursor.byte - start);
            const qsizetype from = std::clamp<qsizetype>(at + event->replacementStart(), 0, w.text.size());
            const qsizetype to = std::clamp<qsizetype>(from + event->replacementLength(), 0, w.text.size());
            m_anchor = {m_cursor.line, start + w.byteAt[size_t(from)]};
            m_cursor = {m_cursor.line, start + w.byteAt[size_t(to)]};
        }
        if (event->commitString().isEmpty())
            deleteSelection();
        else
            insertText(event->commitString(), true);
    }
    m_preedit = event->preeditString();
    viewport()->update();
    event->accept();
}

QVariant TextBox::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (isFrozen()) {
        if (query == Qt::ImEnabled || query == Qt::ImReadOnly)
            return query == Qt::ImReadOnly;
        if (query == Qt::ImFont || query == Qt::ImHints)
            return query == Qt::ImFont ? QVariant(font()) : QVariant(int(Qt::ImhMultiLine));
        return {};
    }
    sync();
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly;
    case Qt::ImCursorRectangle:
        return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImSurroundingText: {
        qint64 start = 0;
        return surroundingText(&start);
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        qint64 start = 0;
        const QString around = surroundingText(&start);
        const TextPos p = query == Qt::ImCursorPosition || m_anchor.line != m_cursor.line ? m_cursor : m_anchor;
        const Utf8Window w = Utf8Window::decode(QByteArrayView(around.toUtf8()));
        return int(w.indexOf(std::clamp<qint64>(p.byte - start, 0, qint64(w.byteAt.back()))));
    }
    case Qt::ImCurrentSelection:
        return selectionStart().line == selectionEnd().line ? selectedText() : QString();
    case Qt::ImReadOnly:
        return m_readOnly;
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}
