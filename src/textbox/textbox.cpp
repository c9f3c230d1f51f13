#include "textbox.h"

#include "accessibletext.h"
#include "textnavigation.h"
#include "utf8window.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

using rq54::EditCursor;
using rq54::Move;
using rq54::TextPos;

namespace {

qint64 offsetIn(const rq54::LineStore &lines, TextPos pos)
{
    return lines.Count() ? lines.byteOffset(pos) : 0;
}

constexpr int LeftMargin = 3;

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

// A viewport coordinate from a distance in the text, which on a long line can be far beyond what
// an int holds; anything that far is off the view either way.
int toViewport(double x)
{
    constexpr double Far = double(1 << 28);
    return int(std::floor(std::clamp(x, -Far, Far)));
}

} // namespace

struct TextBox::PaintStyle
{
    QTextCharFormat selected;
    int lineHeight = 1;
    int viewWidth = 0;
};

TextBox::TextBox(QWidget *parent) : TextBox(SegmentBytes, parent)
{
}

TextBox::TextBox(qint64 segmentBytes, QWidget *parent) : QAbstractScrollArea(parent), m_layout(m_lines, segmentBytes), m_editor(m_lines, m_layout)
{
    m_lines.setObserver(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    m_layout.setFont(font());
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
    const auto bytes = m_lines.bytes();
    QByteArrayView all = bytes;
    if (all.endsWith("\r\n"))
        all.chop(2);
    return rq54::decodeText(all);
}

void TextBox::setPlainText(const QString &text)
{
    // Like the store itself: only CR LF ends a line, so plainText() comes back unchanged. The
    // new text is built aside and then swapped in, so that a failure leaves the old one whole;
    // the swap is a change of the store even where the text stays the same (empty, say), so
    // every call forgets the undo history alike.
    rq54::LineStore fresh(m_lines.layout());
    if (!text.isEmpty())
        fresh.Add(text.toUtf8());
    m_lines = std::move(fresh);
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
    if (isFrozen()) {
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

bool TextBox::stale() const noexcept
{
    return !isFrozen() && m_lines.revision() != m_revision;
}

void TextBox::sync()
{
    if (isFrozen())
        return;
    if (m_lines.revision() == m_revision) {
        m_lines.acknowledgeChanges();
        return;
    }
    m_revision = m_lines.revision();
    m_editor.clearHistory();
    m_preedit.clear();
    m_edit = m_edit.clampedInto(m_lines);
    m_layout.setPinnedLine(m_edit.caret.line);
    m_topLine = topLine();
    m_scrollBarsDirty = true;
    m_lines.acknowledgeChanges();
    Q_EMIT textReplaced();
}

EditCursor TextBox::current() const
{
    return stale() ? m_edit.clampedInto(m_lines) : m_edit;
}

qint64 TextBox::topLine() const
{
    if (!stale())
        return m_topLine;
    return std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, m_lines.Count() - 1));
}

int TextBox::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int TextBox::visibleLineCount() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

void TextBox::updateScrollBars()
{
    m_scrollBarsDirty = false;
    const qint64 count = m_lines.Count();
    const int vw = viewport()->width();
    const double widest = m_layout.scrollWidth(m_edit.caret.line);
    const qint64 maxX = std::max<qint64>(0, qint64(std::ceil(widest)) + 2 * LeftMargin + 2 - vw);
    const qint64 maxTop = std::max<qint64>(0, count - visibleLineCount());
    m_topLine = std::clamp<qint64>(m_topLine, 0, maxTop);
    m_maxX = maxX;
    m_layout.setViewLeft(std::clamp<qint64>(m_layout.viewLeft(), 0, maxX));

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
    h->setSingleStep(std::max(1, int(m_layout.averageCharWidth() * 4)));
    h->setValue(toBar(std::min(m_layout.viewLeft(), maxX), maxX, hMax));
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
    if (toBar(m_layout.viewLeft(), m_maxX, h->maximum()) != h->value())
        m_layout.setViewLeft(fromBar(h->value(), m_maxX, h->maximum()));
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
// Positions

TextPos TextBox::cursorPosition() const
{
    return isFrozen() ? m_edit.caret : current().caret;
}

TextPos TextBox::anchorPosition() const
{
    return isFrozen() ? m_edit.anchor : current().anchor;
}

TextPos TextBox::selectionStart() const
{
    return isFrozen() ? m_edit.selectionStart() : current().selectionStart();
}

TextPos TextBox::selectionEnd() const
{
    return isFrozen() ? m_edit.selectionEnd() : current().selectionEnd();
}

bool TextBox::hasSelection() const
{
    return !stale() && m_edit.hasSelection();
}

bool TextBox::canUndo() const noexcept
{
    return !isFrozen() && !stale() && m_editor.canUndo();
}

bool TextBox::canRedo() const noexcept
{
    return !isFrozen() && !stale() && m_editor.canRedo();
}

qint64 TextBox::firstVisibleLine() const
{
    return isFrozen() ? m_topLine : topLine();
}

qint64 TextBox::horizontalOffset() const
{
    return m_layout.viewLeft();
}

TextPos TextBox::clampedPosition(TextPos pos) const
{
    return isFrozen() ? pos : rq54::clampPosition(m_lines, pos);
}

TextPos TextBox::positionOfOffset(qint64 byteOffset) const
{
    return isFrozen() ? TextPos{} : rq54::positionOfOffset(m_lines, byteOffset);
}

void TextBox::setCursorPosition(TextPos pos)
{
    if (isFrozen())
        return;
    sync();
    moveCursor(rq54::clampPosition(m_lines, pos), false);
}

void TextBox::setSelection(TextPos anchor, TextPos cursor)
{
    if (isFrozen())
        return;
    sync();
    m_edit.anchor = rq54::clampPosition(m_lines, anchor);
    moveCursor(rq54::clampPosition(m_lines, cursor), true);
}

QString TextBox::selectedText() const
{
    if (!hasSelection())
        return {};
    return rq54::decodeText(m_lines.textBetween(m_edit.selectionStart(), m_edit.selectionEnd()));
}

void TextBox::moveCursor(TextPos to, bool keepAnchor, bool keepDesiredX)
{
    const bool selectionChanged = keepAnchor || m_edit.hasSelection();
    m_edit.moveTo(to, keepAnchor, keepDesiredX);
    m_editor.breakTyping();
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    if (selectionChanged && QAccessible::isActive()) {
        // In offsets of the text assistive technology reads (the accessible interface's).
        const rq54::AccessibleText read(m_lines, offsetIn(m_lines, m_edit.caret));
        QAccessibleTextSelectionEvent ev(this, read.indexOf(offsetIn(m_lines, selectionStart())),
                                         read.indexOf(offsetIn(m_lines, selectionEnd())));
        ev.setCursorPosition(read.indexOf(offsetIn(m_lines, m_edit.caret)));
        QAccessible::updateAccessibility(&ev);
    }
}

void TextBox::cursorMoved()
{
    m_layout.setPinnedLine(m_edit.caret.line);
    resetBlink();
    viewport()->update();
    if (QAccessible::isActive()) {
        const qint64 caret = offsetIn(m_lines, m_edit.caret);
        QAccessibleTextCursorEvent ev(this, rq54::AccessibleText(m_lines, caret).indexOf(caret));
        QAccessible::updateAccessibility(&ev);
    }
    QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition | Qt::ImAnchorPosition);
}

void TextBox::ensureCursorVisible()
{
    const qint64 count = m_lines.Count();
    const int full = visibleLineCount();
    const TextPos caret = m_edit.caret;
    if (caret.line < m_topLine)
        m_topLine = caret.line;
    else if (caret.line >= m_topLine + full)
        m_topLine = caret.line - full + 1;
    m_topLine = std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, count - 1));

    const int vw = std::max(1, viewport()->width() - 2 * LeftMargin - 2);
    m_layout.setPinnedLine(caret.line);
    m_layout.measureAround(caret, vw);
    const double x = m_layout.xOf(caret);
    const qint64 left = m_layout.viewLeft();
    if (x < double(left))
        m_layout.setViewLeft(std::max<qint64>(0, qint64(x) - vw / 8));
    else if (x > double(left + vw))
        m_layout.setViewLeft(std::max<qint64>(0, qint64(std::ceil(x)) - vw + vw / 8));
    updateScrollBars();
}

QRect TextBox::cursorRect() const
{
    if (isFrozen())
        return {};
    const TextPos caret = current().caret;
    const double x = m_layout.xOf(caret) - double(m_layout.viewLeft()) + LeftMargin;
    const qint64 row = caret.line - topLine();
    const int y = int(std::clamp<qint64>(row, -1, visibleLineCount() + 1)) * lineHeight();
    return QRect(toViewport(x), y, 1, lineHeight());
}

TextPos TextBox::positionAt(QPoint p) const
{
    if (isFrozen() || m_lines.Count() == 0)
        return {};
    const int row = p.y() >= 0 ? p.y() / lineHeight() : -1 - (-p.y() - 1) / lineHeight();
    const qint64 line = std::clamp<qint64>(topLine() + row, 0, m_lines.Count() - 1);
    const double x = double(p.x() - LeftMargin) + double(m_layout.viewLeft());
    return {line, m_layout.byteAtX(line, std::max(0.0, x))};
}

QRect TextBox::characterRect(TextPos pos) const
{
    if (isFrozen())
        return {};
    pos = rq54::clampPosition(m_lines, pos);
    // No line to look into: the one position is where the first line would start.
    if (m_lines.Count() == 0)
        return QRect(LeftMargin, 0, 0, lineHeight());
    const double x0 = m_layout.xOf(pos);
    const TextPos next{pos.line, pos.byte < m_lines.lineLength(pos.line)
                                     ? rq54::nav::nextGrapheme(m_lines.line(pos.line), pos.byte, true)
                                     : pos.byte};
    const double x1 = m_layout.xOf(next);
    const qint64 row = pos.line - topLine();
    const int y = int(std::clamp<qint64>(row, -2, visibleLineCount() + 2)) * lineHeight();
    const int left = toViewport(x0 - double(m_layout.viewLeft()) + LeftMargin);
    return QRect(left, y, toViewport(std::ceil(x1 - x0)), lineHeight());
}

// ---------------------------------------------------------------------------------------------
// Painting

void TextBox::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const QPalette pal = palette();
    painter.fillRect(event->rect(), pal.brush(QPalette::Base));
    if (isFrozen()) {
        painter.drawPixmap(0, 0, m_frozenPicture);
        return;
    }
    sync();
    m_layout.trim();
    if (const bool changed = m_layout.takeGeometryChanged(); changed || m_scrollBarsDirty)
        updateScrollBars();

    painter.setPen(pal.color(QPalette::Text));
    PaintStyle style;
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    style.selected.setBackground(pal.brush(group, QPalette::Highlight));
    style.selected.setForeground(pal.brush(group, QPalette::HighlightedText));
    style.lineHeight = lineHeight();
    style.viewWidth = viewport()->width();

    const int lh = style.lineHeight;
    const int rows = viewport()->height() / lh + 1;
    // A blinking caret repaints one line, not the view.
    const int firstRow = std::max(0, event->rect().top() / lh);
    const int lastRow = std::min(rows - 1, event->rect().bottom() / lh);
    for (int row = firstRow; row <= lastRow && m_topLine + row < m_lines.Count(); ++row)
        paintLine(painter, m_topLine + row, row * lh, m_edit, style);

    const TextPos caret = m_edit.caret;
    if (hasFocus() && m_caretOn && caret.line >= m_topLine && caret.line < m_topLine + rows) {
        const QRect caretRect = cursorRect();
        if (!m_preedit.isEmpty()) {
            QTextLayout pre(m_preedit, font());
            QTextCharFormat underline;
            underline.setFontUnderline(true);
            pre.setFormats({{0, int(m_preedit.size()), underline}});
            pre.beginLayout();
            QTextLine l = pre.createLine();
            l.setLineWidth(1e6);
            pre.endLayout();
            const QRectF box(caretRect.x(), caretRect.y(), l.horizontalAdvance() + 1, lh);
            painter.fillRect(box, pal.brush(QPalette::Base));
            pre.draw(&painter, box.topLeft());
        } else {
            painter.fillRect(caretRect, pal.brush(QPalette::Text));
        }
    }
    // Segments measured in this paint may have moved the view's edge or widened the text.
    if (const bool changed = m_layout.takeGeometryChanged(); changed || m_scrollBarsDirty) {
        const qint64 x = m_layout.viewLeft();
        updateScrollBars();
        if (x != m_layout.viewLeft())
            viewport()->update();
    }
}

void TextBox::paintLine(QPainter &painter, qint64 line, int y, const EditCursor &cursor, const PaintStyle &style)
{
    const TextPos selBegin = cursor.selectionStart();
    const TextPos selEnd = cursor.selectionEnd();
    const bool selected = cursor.hasSelection() && line >= selBegin.line && line <= selEnd.line;
    const qint64 n = m_layout.segmentCount(line);
    const double left = double(m_layout.viewLeft());
    // Left of the edge, not at it: segments not measured yet may be estimated at no width (a
    // line of zero-width marks), and the first of several starting at the edge is the one drawn
    // there.
    qint64 k = m_layout.segmentAtX(line, left - 0.5);
    // Keeps a one-segment margin on the left, so a glyph overhanging its segment is drawn.
    if (k > 0)
        --k;
    double lineEndX = 0;
    // Segments drawn next to nothing (zero-width marks, a megabyte of them on one letter) all
    // land on the same spot; past a few of them, more only cost time, so the rest of such a run
    // is skipped unseen, up to the next segment that takes up room.
    constexpr int MostNarrow = 8;
    int narrow = 0;
    for (; k < n; ++k) {
        const double lineX = m_layout.segmentX(line, k);
        if (narrow >= MostNarrow && m_layout.segmentX(line, k + 1) - lineX < 0.5) {
            const qint64 runEnd = m_layout.segmentAtX(line, lineX + 0.5);
            narrow = 0;
            if (runEnd > k) {
                k = runEnd - 1;
                continue;
            }
        }
        const rq54::SegmentLayout::Segment &seg = m_layout.segment(line, k);
        const double x = m_layout.segmentX(line, k) - double(m_layout.viewLeft()) + LeftMargin;
        if (x > style.viewWidth)
            break;
        lineEndX = x + seg.width;
        narrow = seg.width < 0.5 ? narrow + 1 : 0;
        if (x + seg.width < -64)
            continue;
        QList<QTextLayout::FormatRange> selections;
        if (selected) {
            const qint64 from = line == selBegin.line ? selBegin.byte : 0;
            const qint64 to = line == selEnd.line ? selEnd.byte : m_lines.lineLength(line);
            const qint64 a = std::max(from, seg.firstByte) - seg.firstByte;
            const qint64 b = std::min(to, seg.endByte) - seg.firstByte;
            if (a < b) {
                const qsizetype ia = seg.window.indexOf(a);
                const qsizetype ib = seg.window.indexOf(b);
                selections.append({int(ia), int(ib - ia), style.selected});
            }
        }
        seg.layout->draw(&painter, QPointF(x, y), selections);
    }
    // The line break of a selected line shows as a selected space.
    if (selected && line < selEnd.line && k >= n)
        painter.fillRect(QRectF(lineEndX, y, m_layout.averageCharWidth(), style.lineHeight),
                         style.selected.background());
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
        m_layout.setFont(font());
        m_scrollBarsDirty = true;
        viewport()->update();
    }
    QAbstractScrollArea::changeEvent(event);
}

void TextBox::resetBlink()
{
    m_caretOn = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0 && !isFrozen())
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
    resetBlink();
    viewport()->update();
}

void TextBox::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    viewport()->update();
}
