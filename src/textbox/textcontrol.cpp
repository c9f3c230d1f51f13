// SPDX-License-Identifier: MIT
// A text box's control: following the store, the caret and the selection, scrolling and the
// view's geometry. What it does on input (keys, input methods, the clipboard, edits and undo) is
// in textcontrolinput.cpp.
#include "textcontrol.h"

#include "selectionmimedata.h"
#include "textnavigation.h"
#include "utf8window.h"

#include <QFontMetrics>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace rq54 {

namespace {

// A viewport coordinate from a distance in the text, which on a long line can be far beyond what
// an int holds; anything that far is off the view either way.
int toViewport(double x)
{
    constexpr double Far = double(1 << 28);
    return int(std::floor(std::clamp(x, -Far, Far)));
}

} // namespace

TextControl::WakeFd::WakeFd() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

TextControl::WakeFd::~WakeFd()
{
    ::close(fd);
}

TextControl::TextControl(qint64 segmentBytes, TextControlHost &host, QObject *parent)
    : QObject(parent), m_host(host), m_layout(m_lines, segmentBytes), m_editor(m_lines, m_layout),
      m_wake(qintptr(m_wakeFd.fd), QSocketNotifier::Read)
{
    connect(&m_wake, &QSocketNotifier::activated, this, &TextControl::catchUp);
    m_lines.setObserver(this);
    m_layout.setFont(m_font);
}

TextControl::~TextControl()
{
    m_lines.setObserver(nullptr);
}

void TextControl::Clear()
{
    m_lines.Clear();
}

QString TextControl::plainText() const
{
    const auto bytes = m_lines.bytes();
    QByteArrayView all = bytes;
    if (all.endsWith("\r\n"))
        all.chop(2);
    return decodeText(all);
}

void TextControl::setPlainText(const QString &text)
{
    // Like the store itself: only CR LF ends a line, so plainText() comes back unchanged. The
    // new text is built aside and then swapped in, so that a failure leaves the old one whole;
    // the swap is a change of the store even where the text stays the same (empty, say), so
    // every call forgets the undo history alike.
    LineStore fresh(m_lines.layout());
    if (!text.isEmpty())
        fresh.Add(text.toUtf8());
    m_lines = std::move(fresh);
}

void TextControl::setReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    m_preedit.clear();
}

void TextControl::setFont(const QFont &font)
{
    m_font = font;
    m_layout.setFont(font);
    m_scrollBarsDirty = true;
}

// ---------------------------------------------------------------------------------------------
// Keeping up with the store

void TextControl::linesChanged() noexcept
{
    // While frozen this may run on the thread that fills the store: nothing but the flag check.
    if (isFrozen())
        return;
    // Told at the first byte of a change, the control catches up once the change is done, so a
    // refill of millions of lines is noticed (and announced) once. An eventfd's write neither
    // allocates nor, with the flag keeping its count at one, fails.
    if (!m_syncQueued.exchange(true, std::memory_order_acq_rel)) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t woken = ::write(m_wakeFd.fd, &one, sizeof one);
    }
}

void TextControl::catchUp()
{
    quint64 count = 0;
    [[maybe_unused]] const ssize_t reset = ::read(m_wakeFd.fd, &count, sizeof count);
    // Cleared before the sync acknowledges the store, so that a change made after it wakes us again.
    m_syncQueued.store(false, std::memory_order_release);
    // Frozen since the notice: unfreezing catches up.
    if (isFrozen())
        return;
    m_scrollBarsDirty = true;
    m_host.requestUpdate();
    sync();
}

void TextControl::setFrozen(bool frozen)
{
    if (frozen == isFrozen())
        return;
    if (frozen) {
        sync();
        m_frozen.store(true, std::memory_order_release);
        return;
    }
    m_frozen.store(false, std::memory_order_release);
    sync();
    m_scrollBarsDirty = true;
    updateScrollBars();
}

bool TextControl::stale() const noexcept
{
    return !isFrozen() && m_lines.revision() != m_revision;
}

void TextControl::sync()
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
    m_host.notifyTextReplaced();
}

EditCursor TextControl::current() const
{
    return stale() ? m_edit.clampedInto(m_lines) : m_edit;
}

// ---------------------------------------------------------------------------------------------
// Scrolling

qint64 TextControl::topLine() const
{
    if (!stale())
        return m_topLine;
    return std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, m_lines.Count() - 1));
}

qint64 TextControl::firstVisibleLine() const
{
    return isFrozen() ? m_topLine : topLine();
}

int TextControl::lineHeight() const
{
    return std::max(1, QFontMetrics(m_font).lineSpacing());
}

int TextControl::visibleLineCount() const
{
    return std::max(1, m_host.viewportSize().height() / lineHeight());
}

qint64 TextControl::maxTopLine() const
{
    return std::max<qint64>(0, m_lines.Count() - visibleLineCount());
}

void TextControl::updateScrollBars()
{
    m_scrollBarsDirty = false;
    const int vw = m_host.viewportSize().width();
    const double widest = m_layout.scrollWidth(m_edit.caret.line);
    const qint64 maxX = std::max<qint64>(0, qint64(std::ceil(widest)) + 2 * LeftMargin + 2 - vw);
    m_topLine = std::clamp<qint64>(m_topLine, 0, maxTopLine());
    m_maxX = maxX;
    m_layout.setViewLeft(std::clamp<qint64>(m_layout.viewLeft(), 0, maxX));
    m_host.setScrollBars();
}

void TextControl::scrollToLine(qint64 line)
{
    if (isFrozen())
        return;
    sync();
    m_topLine = std::clamp<qint64>(line, 0, maxTopLine());
    updateScrollBars();
    m_host.requestUpdate();
}

void TextControl::beginPaint()
{
    sync();
    m_layout.trim();
    if (const bool changed = m_layout.takeGeometryChanged(); changed || m_scrollBarsDirty)
        updateScrollBars();
}

bool TextControl::endPaint()
{
    if (const bool changed = m_layout.takeGeometryChanged(); changed || m_scrollBarsDirty) {
        const qint64 x = m_layout.viewLeft();
        updateScrollBars();
        return x != m_layout.viewLeft();
    }
    return false;
}

void TextControl::ensureCursorVisible()
{
    const qint64 count = m_lines.Count();
    const int full = visibleLineCount();
    const TextPos caret = m_edit.caret;
    if (caret.line < m_topLine)
        m_topLine = caret.line;
    else if (caret.line >= m_topLine + full)
        m_topLine = caret.line - full + 1;
    m_topLine = std::clamp<qint64>(m_topLine, 0, std::max<qint64>(0, count - 1));

    const int vw = std::max(1, m_host.viewportSize().width() - 2 * LeftMargin - 2);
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

// ---------------------------------------------------------------------------------------------
// Positions

TextPos TextControl::cursorPosition() const
{
    return isFrozen() ? m_edit.caret : current().caret;
}

TextPos TextControl::anchorPosition() const
{
    return isFrozen() ? m_edit.anchor : current().anchor;
}

TextPos TextControl::selectionStart() const
{
    return isFrozen() ? m_edit.selectionStart() : current().selectionStart();
}

TextPos TextControl::selectionEnd() const
{
    return isFrozen() ? m_edit.selectionEnd() : current().selectionEnd();
}

bool TextControl::hasSelection() const
{
    return !stale() && m_edit.hasSelection();
}

bool TextControl::canUndo() const noexcept
{
    return !isFrozen() && !stale() && m_editor.canUndo();
}

bool TextControl::canRedo() const noexcept
{
    return !isFrozen() && !stale() && m_editor.canRedo();
}

TextPos TextControl::clampedPosition(TextPos pos) const
{
    return isFrozen() ? pos : clampPosition(m_lines, pos);
}

TextPos TextControl::positionOfOffset(qint64 byteOffset) const
{
    return isFrozen() ? TextPos{} : rq54::positionOfOffset(m_lines, byteOffset);
}

void TextControl::setCursorPosition(TextPos pos)
{
    if (isFrozen())
        return;
    sync();
    moveCursor(clampPosition(m_lines, pos), false);
}

void TextControl::setSelection(TextPos anchor, TextPos cursor)
{
    if (isFrozen())
        return;
    sync();
    m_edit.anchor = clampPosition(m_lines, anchor);
    moveCursor(clampPosition(m_lines, cursor), true);
}

QString TextControl::selectedText() const
{
    if (!hasSelection())
        return {};
    return decodeText(m_lines.textBetween(m_edit.selectionStart(), m_edit.selectionEnd()));
}

std::unique_ptr<QMimeData> TextControl::createSelectionMimeData() const
{
    return std::make_unique<SelectionMimeData>(this);
}

void TextControl::moveCursor(TextPos to, bool keepAnchor, bool keepDesiredX)
{
    const bool selectionChanged = keepAnchor || m_edit.hasSelection();
    m_edit.moveTo(to, keepAnchor, keepDesiredX);
    m_editor.breakTyping();
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    if (selectionChanged)
        m_host.notifySelectionMoved();
}

void TextControl::selectWordAt(TextPos pos)
{
    const auto [begin, end] = m_lines.Count() ? nav::wordAt(StoreLine(m_lines, pos.line), pos.byte)
                                              : std::pair<qint64, qint64>{0, 0};
    m_edit.anchor = {pos.line, begin};
    moveCursor({pos.line, end}, true);
}

void TextControl::cursorMoved()
{
    m_layout.setPinnedLine(m_edit.caret.line);
    m_host.notifyCaretMoved();
}

QRect TextControl::cursorRect() const
{
    if (isFrozen())
        return {};
    const TextPos caret = current().caret;
    const double x = m_layout.xOf(caret) - double(m_layout.viewLeft()) + LeftMargin;
    const qint64 row = caret.line - topLine();
    const int y = int(std::clamp<qint64>(row, -1, visibleLineCount() + 1)) * lineHeight();
    return QRect(toViewport(x), y, 1, lineHeight());
}

TextPos TextControl::positionAt(QPoint p) const
{
    if (isFrozen() || m_lines.Count() == 0)
        return {};
    const int row = p.y() >= 0 ? p.y() / lineHeight() : -1 - (-p.y() - 1) / lineHeight();
    const qint64 line = std::clamp<qint64>(topLine() + row, 0, m_lines.Count() - 1);
    const double x = double(p.x() - LeftMargin) + double(m_layout.viewLeft());
    return {line, m_layout.byteAtX(line, std::max(0.0, x))};
}

QRect TextControl::characterRect(TextPos pos) const
{
    if (isFrozen())
        return {};
    pos = clampPosition(m_lines, pos);
    // No line to look into: the one position is where the first line would start.
    if (m_lines.Count() == 0)
        return QRect(LeftMargin, 0, 0, lineHeight());
    const double x0 = m_layout.xOf(pos);
    const TextPos next{pos.line, pos.byte < m_lines.lineLength(pos.line)
                                     ? nav::nextGrapheme(StoreLine(m_lines, pos.line), pos.byte, true)
                                     : pos.byte};
    const double x1 = m_layout.xOf(next);
    const qint64 row = pos.line - topLine();
    const int y = int(std::clamp<qint64>(row, -2, visibleLineCount() + 2)) * lineHeight();
    const int left = toViewport(x0 - double(m_layout.viewLeft()) + LeftMargin);
    return QRect(left, y, toViewport(std::ceil(x1 - x0)), lineHeight());
}

} // namespace rq54
