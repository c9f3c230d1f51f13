// SPDX-License-Identifier: MIT
// A text box's input events: each goes to the control, and what the control does not take goes
// on as in any scroll area. Mouse drags, the wheel and the context menu are the widget's own.
#include "textbox.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QWheelEvent>

using rq54::TextPos;

// Qt sends ShortcutOverride before it matches a key against shortcuts. Accepting it makes the key
// arrive as an ordinary key press, so the control can claim keys that a menu or window also binds.
// Everything else takes the scroll area's normal dispatch to the handlers below.
bool TextBox::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && m_control.shortcutOverride(static_cast<QKeyEvent *>(event))) {
        event->accept();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void TextBox::keyPressEvent(QKeyEvent *event)
{
    // A key the control declines stays unaccepted and travels on to the parent widget; the scroll
    // area's own key scrolling is not called.
    event->setAccepted(m_control.keyPress(event));
}

void TextBox::mousePressEvent(QMouseEvent *event)
{
    // Has to be tested here: sync() returns silently while frozen, and moveCursor() has no such
    // check before it lays out lines of the store.
    if (isFrozen()) {
        event->ignore();
        return;
    }
    // Catches up first, so that the position is computed from the current text and scroll offset;
    // moveCursor() takes it unclamped.
    m_control.sync();
    const TextPos pos = positionAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        // Shift keeps the anchor: with it at byte 3, a Shift-click at byte 10 of that line selects
        // bytes 3 to 10.
        m_control.moveCursor(pos, event->modifiers() & Qt::ShiftModifier);
        m_selecting = true;
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton && m_control.pasteSelectionAt(pos)) {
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
    // Both tests are needed: the flag says the drag began with a press in this box, the button
    // state that it is still held.
    if (m_selecting && (event->buttons() & Qt::LeftButton)) {
        m_control.sync();
        m_dragPoint = event->position().toPoint();
        m_control.moveCursor(positionAt(m_dragPoint), true);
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
    m_control.sync();
    // Leaves the anchor at the word's start and the caret at its end, so a following Shift-click
    // extends from the start.
    m_control.selectWordAt(positionAt(event->position().toPoint()));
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
        // Swaps the axes, so an angle delta of (0, 120) becomes (120, 0). An event that already
        // has a sideways angle never gets here.
        QWheelEvent sideways(event->position(), event->globalPosition(), event->pixelDelta().transposed(),
                             event->angleDelta().transposed(), event->buttons(),
                             event->modifiers() & ~Qt::ShiftModifier, event->phase(), event->inverted(),
                             event->source());
        // Delivered before the call returns, so the event can live on the stack and its accepted
        // state can be read back.
        QCoreApplication::sendEvent(horizontalScrollBar(), &sideways);
        event->setAccepted(sideways.isAccepted());
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void TextBox::contextMenuEvent(QContextMenuEvent *event)
{
    // Building the menu reads the line count, which must not happen while another thread may hold
    // the store.
    if (isFrozen())
        return;
    const std::unique_ptr<QMenu> menu = createStandardContextMenu();
    // Blocks until the menu closes; only then is the menu destroyed.
    menu->exec(event->globalPos());
}

std::unique_ptr<QMenu> TextBox::createStandardContextMenu()
{
    // hasSelection() is false while the control is behind the store, so without this a selection
    // that survives the change would leave Copy disabled.
    m_control.sync();
    auto menu = std::make_unique<QMenu>();
    const bool sel = hasSelection();
    const bool readOnly = isReadOnly();
    auto add = [this, m = menu.get()](const QString &text, void (TextBox::*slot)(), bool enabled, QKeySequence keys) {
        QAction *action = m->addAction(text);
        action->setShortcut(keys);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this, slot);
    };
    if (!readOnly) {
        add(tr("&Undo"), &TextBox::undo, canUndo(), QKeySequence::Undo);
        add(tr("&Redo"), &TextBox::redo, canRedo(), QKeySequence::Redo);
        menu->addSeparator();
        add(tr("Cu&t"), &TextBox::cut, sel, QKeySequence::Cut);
    }
    add(tr("&Copy"), &TextBox::copy, sel, QKeySequence::Copy);
    if (!readOnly) {
        // The clipboard may have no data object at all, hence the null test below.
        const QMimeData *mime = QGuiApplication::clipboard()->mimeData();
        add(tr("&Paste"), &TextBox::paste, mime && mime->hasText(), QKeySequence::Paste);
        add(tr("Delete"), &TextBox::deleteSelection, sel, QKeySequence());
    }
    menu->addSeparator();
    add(tr("Select All"), &TextBox::selectAll, Lines().Count() > 0, QKeySequence::SelectAll);
    return menu;
}

void TextBox::inputMethodEvent(QInputMethodEvent *event)
{
    event->setAccepted(m_control.inputMethodEvent(event));
}

QVariant TextBox::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // An empty optional means the control has no answer and the scroll area is asked; an invalid
    // QVariant is an answer and is returned as it is.
    std::optional<QVariant> answer = m_control.inputMethodQuery(query);
    if (!answer)
        return QAbstractScrollArea::inputMethodQuery(query);
    // The control answers in the viewport's coordinates, the input method asks in the box's.
    if (query == Qt::ImCursorRectangle && answer->isValid())
        return answer->toRectF().translated(viewport()->pos());
    return *answer;
}

std::unique_ptr<QMimeData> TextBox::createSelectionMimeData() const
{
    return m_control.createSelectionMimeData();
}

void TextBox::copy()
{
    m_control.copy();
}

void TextBox::cut()
{
    m_control.cut();
}

void TextBox::paste()
{
    m_control.paste();
}

// Only edits since the last outside change can be undone: sync() clears the history when it finds
// the store replaced.
void TextBox::undo()
{
    m_control.undo();
}

void TextBox::redo()
{
    m_control.redo();
}

void TextBox::selectAll()
{
    m_control.selectAll();
}

void TextBox::deleteSelection()
{
    m_control.deleteSelection();
}
