// SPDX-License-Identifier: MIT
// The text box as a widget: following its control, scrolling, painting, the caret's blink, and
// what it announces to assistive technology. Its input events are in textboxinput.cpp.
#include "textbox.h"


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
using rq54::TextControl;
using rq54::TextPos;

namespace {

constexpr int LeftMargin = TextControl::LeftMargin;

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

struct TextBox::PaintStyle
{
    QTextCharFormat selected;
    int lineHeight = 1;
    int viewWidth = 0;
};

TextBox::TextBox(QWidget *parent) : TextBox(SegmentBytes, parent)
{
}

TextBox::TextBox(qint64 segmentBytes, QWidget *parent) : QAbstractScrollArea(parent), m_control(segmentBytes, *this)
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent, true);
    m_control.setFont(font());
}

TextBox::~TextBox() = default;

void TextBox::setReadOnly(bool readOnly)
{
    if (isReadOnly() == readOnly)
        return;
    m_control.setReadOnly(readOnly);
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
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
// Following the control

QSize TextBox::viewportSize() const
{
    return viewport()->size();
}

void TextBox::requestUpdate()
{
    viewport()->update();
}

void TextBox::notifyTextEdited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted)
{
    Q_EMIT textEdited(byteOffset, removed, inserted);
}

void TextBox::notifyTextReplaced()
{
    Q_EMIT textReplaced();
}

void TextBox::setFrozen(bool frozen)
{
    if (frozen == isFrozen())
        return;
    if (frozen) {
        // The last picture is taken while the store may still be read.
        m_control.sync();
        m_frozenPicture = viewport()->grab();
        m_selecting = false;
        m_dragScroll.stop();
        m_blink.stop();
        m_control.setFrozen(true);
        return;
    }
    m_frozenPicture = QPixmap();
    m_control.setFrozen(false);
    resetBlink();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Scrolling

void TextBox::setScrollBars()
{
    const qint64 maxTop = m_control.maxTopLine();
    const qint64 maxX = m_control.maxViewLeft();
    const rq54::SegmentLayout &layout = m_control.layout();
    m_settingBars = true;
    QScrollBar *v = verticalScrollBar();
    const int vMax = int(std::min<qint64>(maxTop, INT_MAX));
    v->setRange(0, vMax);
    v->setPageStep(m_control.visibleLineCount());
    v->setSingleStep(1);
    v->setValue(toBar(std::min(m_control.firstVisibleLine(), maxTop), maxTop, vMax));
    QScrollBar *h = horizontalScrollBar();
    const int hMax = int(std::min<qint64>(maxX, INT_MAX));
    h->setRange(0, hMax);
    h->setPageStep(std::max(1, viewport()->width()));
    h->setSingleStep(std::max(1, int(layout.averageCharWidth() * 4)));
    h->setValue(toBar(std::min(layout.viewLeft(), maxX), maxX, hMax));
    m_settingBars = false;
}

void TextBox::scrollContentsBy(int, int)
{
    if (m_settingBars || isFrozen())
        return;
    m_control.sync();
    // A bar that cannot count as far as the text goes is scaled; a position is taken from the
    // bar only when the bar moved, so that the other direction keeps its exact value.
    const QScrollBar *v = verticalScrollBar();
    const qint64 maxTop = m_control.maxTopLine();
    if (toBar(m_control.topLine(), maxTop, v->maximum()) != v->value())
        m_control.setTopLine(fromBar(v->value(), maxTop, v->maximum()));
    const QScrollBar *h = horizontalScrollBar();
    rq54::SegmentLayout &layout = m_control.layout();
    const qint64 maxX = m_control.maxViewLeft();
    if (toBar(layout.viewLeft(), maxX, h->maximum()) != h->value())
        layout.setViewLeft(fromBar(h->value(), maxX, h->maximum()));
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Caret moves

void TextBox::notifyCaretMoved()
{
    resetBlink();
    viewport()->update();
    Q_EMIT cursorMoved();
    QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle | Qt::ImCursorPosition | Qt::ImAnchorPosition);
}

void TextBox::notifySelectionMoved()
{
    Q_EMIT selectionMoved();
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
    m_control.beginPaint();
    const rq54::LineStore &lines = Lines();
    const qint64 topLine = m_control.firstVisibleLine();
    const EditCursor &edit = m_control.shownCursor();

    painter.setPen(pal.color(QPalette::Text));
    PaintStyle style;
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    style.selected.setBackground(pal.brush(group, QPalette::Highlight));
    style.selected.setForeground(pal.brush(group, QPalette::HighlightedText));
    style.lineHeight = m_control.lineHeight();
    style.viewWidth = viewport()->width();

    const int lh = style.lineHeight;
    const int rows = viewport()->height() / lh + 1;
    // A blinking caret repaints one line, not the view.
    const int firstRow = std::max(0, event->rect().top() / lh);
    const int lastRow = std::min(rows - 1, event->rect().bottom() / lh);
    for (int row = firstRow; row <= lastRow && topLine + row < lines.Count(); ++row)
        paintLine(painter, topLine + row, row * lh, edit, style);

    const TextPos caret = edit.caret;
    if (hasFocus() && m_caretOn && caret.line >= topLine && caret.line < topLine + rows) {
        const QRect caretRect = cursorRect();
        if (const QString &preedit = m_control.preedit(); !preedit.isEmpty()) {
            QTextLayout pre(preedit, font());
            QTextCharFormat underline;
            underline.setFontUnderline(true);
            pre.setFormats({{0, int(preedit.size()), underline}});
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
    if (m_control.endPaint())
        viewport()->update();
}

void TextBox::paintLine(QPainter &painter, qint64 line, int y, const EditCursor &cursor, const PaintStyle &style)
{
    const TextPos selBegin = cursor.selectionStart();
    const TextPos selEnd = cursor.selectionEnd();
    const bool selected = cursor.hasSelection() && line >= selBegin.line && line <= selEnd.line;
    const rq54::SegmentLayout &layout = m_control.layout();
    const qint64 n = layout.segmentCount(line);
    const double left = double(layout.viewLeft());
    // Left of the edge, not at it: segments not measured yet may be estimated at no width (a
    // line of zero-width marks), and the first of several starting at the edge is the one drawn
    // there.
    qint64 k = layout.segmentAtX(line, left - 0.5);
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
        const double lineX = layout.segmentX(line, k);
        if (narrow >= MostNarrow && layout.segmentX(line, k + 1) - lineX < 0.5) {
            const qint64 runEnd = layout.segmentAtX(line, lineX + 0.5);
            narrow = 0;
            if (runEnd > k) {
                k = runEnd - 1;
                continue;
            }
        }
        const rq54::SegmentLayout::Segment &seg = layout.segment(line, k);
        const double x = layout.segmentX(line, k) - double(layout.viewLeft()) + LeftMargin;
        if (x > style.viewWidth)
            break;
        lineEndX = x + seg.width;
        narrow = seg.width < 0.5 ? narrow + 1 : 0;
        if (x + seg.width < -64)
            continue;
        QList<QTextLayout::FormatRange> selections;
        if (selected) {
            const qint64 from = line == selBegin.line ? selBegin.byte : 0;
            const qint64 to = line == selEnd.line ? selEnd.byte : Lines().lineLength(line);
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
        painter.fillRect(QRectF(lineEndX, y, layout.averageCharWidth(), style.lineHeight),
                         style.selected.background());
}

void TextBox::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    m_control.markScrollBarsDirty();
    if (!isFrozen())
        m_control.updateScrollBars();
}

void TextBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        m_control.setFont(font());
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
            m_control.moveCursor(positionAt(m_dragPoint), true);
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
