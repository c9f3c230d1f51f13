// What a text box does on input: keys, mouse, wheel, input methods, the clipboard and edits. The
// rest of the widget (following the store, scrolling, positions, painting) is in textbox.cpp.
#include "textbox.h"

#include "inputmethod.h"
#include "keybindings.h"
#include "selectionmimedata.h"
#include "textboxaccessible.h"
#include "textnavigation.h"
#include "utf8window.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QWheelEvent>

using rq54::EditCursor;
using rq54::Move;
using rq54::TextPos;

namespace {

QByteArray normaliseLineBreaks(QByteArray text)
{
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    text.replace("\n", "\r\n");
    return text;
}

} // namespace

bool TextBox::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && !isFrozen()) {
        const auto binding = rq54::keyBinding(static_cast<QKeyEvent *>(event));
        if (binding && binding->overridesShortcut) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void TextBox::keyPressEvent(QKeyEvent *event)
{
    const auto binding = isFrozen() ? std::nullopt : rq54::keyBinding(event);
    if (!binding || binding->command == rq54::KeyBinding::Command::None) {
        event->ignore();
        return;
    }
    sync();
    using Command = rq54::KeyBinding::Command;
    const Move move = binding->move;
    // In a read-only box every edit key is taken and refused, so it reaches nothing else.
    const bool editable = !m_readOnly;
    const bool empty = m_lines.Count() == 0;
    switch (binding->command) {
    case Command::Move:
    case Command::Select:
        if (binding->command == Command::Move && m_edit.hasSelection() && (move == Move::Left || move == Move::Right)) {
            moveCursor(move == Move::Left ? m_edit.selectionStart() : m_edit.selectionEnd(), false);
        } else {
            const bool vertical = rq54::isVertical(move);
            if (vertical && m_edit.desiredX < 0)
                m_edit.desiredX = m_layout.xOf(m_edit.caret);
            const qint64 page = std::max(1, visibleLineCount() - 1);
            const TextPos to = rq54::moved(m_lines, m_layout, m_edit.caret, move, m_edit.desiredX, page);
            if (move == Move::PageUp || move == Move::PageDown)
                m_topLine = std::max<qint64>(0, m_topLine + (move == Move::PageUp ? -page : page));
            moveCursor(to, binding->command == Command::Select, vertical);
        }
        break;
    case Command::Copy:
        copy();
        break;
    case Command::SelectAll:
        selectAll();
        break;
    case Command::Return:
        if (m_wantReturns && editable)
            insertText(QStringLiteral("\r\n"));
        break;
    case Command::Undo:
        undo();
        break;
    case Command::Redo:
        redo();
        break;
    case Command::Cut:
        cut();
        break;
    case Command::Paste:
        paste();
        break;
    case Command::DeleteWordBack:
    case Command::DeleteWordForward:
        if (editable && !m_edit.hasSelection() && !empty) {
            const Move word = binding->command == Command::DeleteWordBack ? Move::WordLeft : Move::WordRight;
            deleteTo(rq54::moved(m_lines, m_layout, m_edit.caret, word, -1, 1));
        } else {
            deleteSelection();
        }
        break;
    case Command::Backspace:
    case Command::Delete:
        if (!editable || empty)
            break;
        if (m_edit.hasSelection()) {
            deleteSelection();
        } else if (binding->command == Command::Delete) {
            deleteTo(rq54::moved(m_lines, m_layout, m_edit.caret, Move::Right, -1, 1));
        } else {
            // Backspace takes back one character, so a combining mark can be typed again.
            const TextPos caret = m_edit.caret;
            if (caret.byte > 0)
                deleteTo({caret.line, rq54::nav::previousChar(m_lines.line(caret.line), caret.byte)});
            else if (caret.line > 0)
                deleteTo({caret.line - 1, m_lines.lineLength(caret.line - 1)});
        }
        break;
    case Command::Type:
        if (editable)
            insertText(event->text(), true);
        break;
    case Command::None:
        break;
    }
    event->accept();
}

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
        sync();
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
    const auto [begin, end] = m_lines.Count() ? rq54::nav::wordAt(m_lines.line(pos.line), pos.byte)
                                              : std::pair<qint64, qint64>{0, 0};
    m_edit.anchor = {pos.line, begin};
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

void TextBox::contextMenuEvent(QContextMenuEvent *event)
{
    if (isFrozen())
        return;
    const std::unique_ptr<QMenu> menu = createStandardContextMenu();
    menu->exec(event->globalPos());
}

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

// ---------------------------------------------------------------------------------------------
// Input methods

void TextBox::inputMethodEvent(QInputMethodEvent *event)
{
    if (isFrozen() || m_readOnly) {
        event->ignore();
        return;
    }
    sync();
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        if (event->replacementLength() > 0 && !m_edit.hasSelection() && m_lines.Count() > 0) {
            // The replacement counts UTF-16 units from the caret, within the caret's line.
            const auto around = rq54::SurroundingText::around(m_lines, m_edit.caret);
            const auto [from, to] = around.replacement(m_edit.caret, event->replacementStart(), event->replacementLength());
            m_edit.anchor = from;
            m_edit.caret = to;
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
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly && !isFrozen();
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImReadOnly:
        return m_readOnly || isFrozen();
    default:
        break;
    }
    if (isFrozen())
        return {};
    const EditCursor cursor = current();
    switch (query) {
    case Qt::ImCursorRectangle:
        return QRectF(cursorRect().translated(viewport()->pos()));
    case Qt::ImSurroundingText:
        return rq54::SurroundingText::around(m_lines, cursor.caret).text;
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        const auto around = rq54::SurroundingText::around(m_lines, cursor.caret);
        const TextPos p =
            query == Qt::ImCursorPosition || cursor.anchor.line != cursor.caret.line ? cursor.caret : cursor.anchor;
        return around.indexOf(p.byte);
    }
    case Qt::ImCurrentSelection:
        return cursor.selectionStart().line == cursor.selectionEnd().line ? selectedText() : QString();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// ---------------------------------------------------------------------------------------------
// Clipboard

std::unique_ptr<QMimeData> TextBox::createSelectionMimeData() const
{
    return std::make_unique<rq54::SelectionMimeData>(this);
}

// A cleared selection leaves the primary selection alone: the box stays its owner, with nothing
// to give until something is selected again.
void TextBox::updatePrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!m_edit.hasSelection() || !clipboard->supportsSelection())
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
    sync();
    if (m_edit.hasSelection()) {
        const QByteArray text = rq54::clipboardText(m_lines, m_edit.selectionStart(), m_edit.selectionEnd());
        QGuiApplication::clipboard()->setText(rq54::decodeText(text));
    }
}

void TextBox::cut()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !m_edit.hasSelection())
        return;
    copy();
    deleteSelection();
}

void TextBox::paste()
{
    if (isFrozen() || m_readOnly)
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
    m_edit.anchor = {0, 0};
    moveCursor(rq54::moved(m_lines, m_layout, m_edit.caret, Move::DocEnd, -1, 1), true);
}

// ---------------------------------------------------------------------------------------------
// Editing and undo

void TextBox::deleteSelection()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !m_edit.hasSelection())
        return;
    replaceBytes(m_lines.byteOffset(m_edit.selectionStart()), m_lines.byteOffset(m_edit.selectionEnd()), {}, false);
}

void TextBox::deleteTo(TextPos other)
{
    // The selection is left alone, so an undo puts back a bare caret where it was.
    const qint64 a = m_lines.byteOffset(std::min(other, m_edit.caret));
    const qint64 b = m_lines.byteOffset(std::max(other, m_edit.caret));
    replaceBytes(a, b, {}, false);
}

void TextBox::insertText(const QString &text, bool typing)
{
    sync();
    if (m_readOnly)
        return;
    const QByteArray bytes = normaliseLineBreaks(text.toUtf8());
    const bool empty = m_lines.Count() == 0;
    const qint64 from = empty ? 0 : m_lines.byteOffset(m_edit.selectionStart());
    const qint64 to = empty ? 0 : m_lines.byteOffset(m_edit.selectionEnd());
    replaceBytes(from, to, bytes, typing);
}

void TextBox::replaceBytes(qint64 from, qint64 to, const QByteArray &text, bool typing)
{
    edited(m_editor.replace(from, to, text, typing, m_edit));
}

void TextBox::edited(const std::optional<rq54::TextEditor::Outcome> &outcome)
{
    if (!outcome)
        return;
    m_revision = m_lines.revision();
    m_lines.acknowledgeChanges();
    m_scrollBarsDirty = true;
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextUpdateEvent ev(this, 0, QString(), QString());
        QAccessible::updateAccessibility(&ev);
    }
    m_edit = outcome->cursor;
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    Q_EMIT textEdited(outcome->offset, outcome->removed, outcome->inserted);
}

void TextBox::undo()
{
    if (isFrozen())
        return;
    sync();
    if (!m_readOnly)
        edited(m_editor.undo());
}

void TextBox::redo()
{
    if (isFrozen())
        return;
    sync();
    if (!m_readOnly)
        edited(m_editor.redo());
}
