// SPDX-License-Identifier: MIT
// What a text box's control does on input: keys, input methods, the clipboard, edits and undo.
#include "textcontrol.h"

#include "inputmethod.h"
#include "keybindings.h"
#include "selectionmimedata.h"
#include "textnavigation.h"
#include "utf8window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>

namespace rq54 {

namespace {

// The order matters: CR LF is folded to LF first, so that the CR pass doesn't turn one break into
// two. Only then can each LF become CR LF. "a\r\nb\rc" goes through "a\nb\nc" to "a\r\nb\r\nc".
// Working on UTF-8 bytes is sound, since CR and LF never occur inside a multi-byte sequence.
QByteArray normaliseLineBreaks(QByteArray text)
{
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    text.replace("\n", "\r\n");
    return text;
}

} // namespace

bool TextControl::shortcutOverride(const QKeyEvent *event) const
{
    if (isFrozen())
        return false;
    const auto binding = keyBinding(event);
    return binding && binding->overridesShortcut;
}

bool TextControl::keyPress(const QKeyEvent *event)
{
    // While frozen, the key counts as unbound, so neither the store nor the caret is read and the
    // key goes back to the view.
    const auto binding = isFrozen() ? std::nullopt : keyBinding(event);
    if (!binding || binding->command == KeyBinding::Command::None)
        return false;
    // The caret, the selection and the line count read below must belong to the store as it is
    // now, so outside changes are caught up first.
    sync();
    using Command = KeyBinding::Command;
    const Move move = binding->move;
    // In a read-only box every edit key is taken and refused, so it reaches nothing else.
    const bool editable = !m_readOnly;
    const bool empty = m_lines.Count() == 0;
    switch (binding->command) {
    case Command::Move:
    case Command::Select:
        // A plain Left or Right over a selection goes to that edge of it instead of one step from
        // the caret.
        if (binding->command == Command::Move && m_edit.hasSelection() && (move == Move::Left || move == Move::Right)) {
            moveCursor(move == Move::Left ? m_edit.selectionStart() : m_edit.selectionEnd(), false);
        } else {
            const bool vertical = isVertical(move);
            // A negative desiredX means none is remembered. The first vertical move measures it
            // from the caret, and moveCursor() is told to keep it, so a run of Up or Down through
            // a short line returns to the old column.
            if (vertical && m_edit.desiredX < 0)
                m_edit.desiredX = m_layout.xOf(m_edit.caret);
            // A page leaves one line of overlap and is at least 1: with 20 lines visible it is 19,
            // with one or none visible still 1.
            const qint64 page = std::max(1, visibleLineCount() - 1);
            const TextPos to = moved(m_lines, m_layout, m_edit.caret, move, m_edit.desiredX, page);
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
        // The other branch also takes the read-only and empty cases, which deleteSelection()
        // refuses by itself.
        if (editable && !m_edit.hasSelection() && !empty) {
            const Move word = binding->command == Command::DeleteWordBack ? Move::WordLeft : Move::WordRight;
            deleteTo(moved(m_lines, m_layout, m_edit.caret, word, -1, 1));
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
            deleteTo(moved(m_lines, m_layout, m_edit.caret, Move::Right, -1, 1));
        } else {
            // Backspace takes back one character, so a combining mark can be typed again.
            const TextPos caret = m_edit.caret;
            // An "e" followed by a two-byte combining mark, with the caret at byte 3, loses bytes
            // 1 to 3 and keeps the "e". At byte 0 the range runs from the end of the line above to
            // the caret, which is just the line break, so the two lines join. At the very start of
            // the text nothing happens.
            if (caret.byte > 0)
                deleteTo({caret.line, nav::previousChar(StoreLine(m_lines, caret.line), caret.byte)});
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
    return true;
}

// ---------------------------------------------------------------------------------------------
// Input methods

bool TextControl::inputMethodEvent(const QInputMethodEvent *event)
{
    if (isFrozen() || m_readOnly)
        return false;
    sync();
    // An event that carries only preedit text skips this block and leaves the store and the undo
    // history alone.
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) {
        // The range to replace is made the selection, so the ordinary insert or delete below
        // replaces it in one undo step. An existing selection takes precedence, and the
        // replacement range is then ignored.
        if (event->replacementLength() > 0 && !m_edit.hasSelection() && m_lines.Count() > 0) {
            // The replacement counts UTF-16 units from the caret, within the caret's line.
            const auto around = SurroundingText::around(m_lines, m_edit.caret);
            const auto [from, to] = around.replacement(m_edit.caret, event->replacementStart(), event->replacementLength());
            m_edit.anchor = from;
            m_edit.caret = to;
        }
        if (event->commitString().isEmpty())
            deleteSelection();
        else
            insertText(event->commitString(), true);
    }
    // Preedit text is held apart from the store and replaced whole by each event, so an empty
    // string ends the composition. The update is requested here because an event without an edit
    // doesn't pass through edited().
    m_preedit = event->preeditString();
    m_host.requestUpdate();
    return true;
}

std::optional<QVariant> TextControl::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // These answers need nothing from the store, so they are given even while frozen; the rest
    // wait for the check below.
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly && !isFrozen();
    case Qt::ImFont:
        return m_font;
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImReadOnly:
        return m_readOnly || isFrozen();
    default:
        break;
    }
    // Another thread may be changing the store now, so the remaining queries get an empty value
    // without reading it.
    if (isFrozen())
        return QVariant();
    // A query must not change the control, so it works on the caret as sync() would make it
    // instead of calling sync().
    const EditCursor cursor = current();
    switch (query) {
    case Qt::ImCursorRectangle:
        return QRectF(cursorRect());
    case Qt::ImSurroundingText:
        return SurroundingText::around(m_lines, cursor.caret).text();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition: {
        const auto around = SurroundingText::around(m_lines, cursor.caret);
        // Indexes count within the text around the caret. An anchor on another line has no index
        // there, so the caret's is given for both, which reads as no selection.
        const TextPos p =
            query == Qt::ImCursorPosition || cursor.anchor.line != cursor.caret.line ? cursor.caret : cursor.anchor;
        return around.indexOf(p.byte);
    }
    case Qt::ImCurrentSelection:
        return cursor.selectionStart().line == cursor.selectionEnd().line ? selectedText() : QString();
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Clipboard

bool TextControl::pasteSelectionAt(TextPos pos)
{
    if (m_readOnly || !QGuiApplication::clipboard()->supportsSelection())
        return false;
    // The text is read before the caret moves. If this control owns the primary selection, its
    // data answers with the current range, and moveCursor() drops that range, leaving nothing to
    // paste.
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Selection);
    if (!text.isEmpty()) {
        // Dropping the selection first makes insertText() insert at pos instead of replacing what
        // was selected.
        moveCursor(pos, false);
        insertText(text);
    }
    return true;
}

// A cleared selection leaves the primary selection alone: the control stays its owner, with
// nothing to give until something is selected again.
void TextControl::updatePrimarySelection()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!m_edit.hasSelection() || !clipboard->supportsSelection())
        return;
    // While it is still ours, the object already answers with whatever range is selected now;
    // setting it again would only announce a new owner to every other program.
    if (m_primary && clipboard->ownsSelection() && clipboard->mimeData(QClipboard::Selection) == m_primary)
        return;
    auto mime = createSelectionMimeData();
    // The pointer is noted before release() hands the object to the clipboard. Being a QPointer,
    // it turns null when the clipboard deletes the object, so the comparison above never sees a
    // dangling address.
    m_primary = mime.get();
    clipboard->setMimeData(mime.release(), QClipboard::Selection);
}

void TextControl::copy()
{
    if (isFrozen())
        return;
    sync();
    // Without a selection the clipboard keeps what it had.
    if (m_edit.hasSelection()) {
        const QByteArray text = clipboardText(m_lines, m_edit.selectionStart(), m_edit.selectionEnd());
        QGuiApplication::clipboard()->setText(decodeText(text));
    }
}

void TextControl::cut()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !m_edit.hasSelection())
        return;
    // Copying must come first, since the deletion takes away the range that copy() reads.
    copy();
    deleteSelection();
}

void TextControl::paste()
{
    if (isFrozen() || m_readOnly)
        return;
    const QString text = QGuiApplication::clipboard()->text();
    // Empty text stops here, because insertText() with nothing to insert would still delete the
    // selection. No sync() is needed before this, as insertText() does its own.
    if (!text.isEmpty())
        insertText(text);
}

void TextControl::selectAll()
{
    if (isFrozen())
        return;
    sync();
    if (m_lines.Count() == 0)
        return;
    // The anchor is set directly and then kept by moveCursor(), so the selection runs from the
    // first byte to wherever DocEnd leads.
    m_edit.anchor = {0, 0};
    moveCursor(moved(m_lines, m_layout, m_edit.caret, Move::DocEnd, -1, 1), true);
}

// ---------------------------------------------------------------------------------------------
// Editing and undo

void TextControl::deleteSelection()
{
    if (isFrozen())
        return;
    sync();
    if (m_readOnly || !m_edit.hasSelection())
        return;
    replaceBytes(m_lines.byteOffset(m_edit.selectionStart()), m_lines.byteOffset(m_edit.selectionEnd()), {}, false);
}

// The caller must have synced and ruled out a read-only box and an empty store, as keyPress()
// does. The other position may lie on either side of the caret; if it equals the caret, the range
// is empty and no edit is made.
void TextControl::deleteTo(TextPos other)
{
    // The selection is left alone, so an undo puts back a bare caret where it was.
    const qint64 a = m_lines.byteOffset(std::min(other, m_edit.caret));
    const qint64 b = m_lines.byteOffset(std::max(other, m_edit.caret));
    replaceBytes(a, b, {}, false);
}

void TextControl::insertText(const QString &text, bool typing)
{
    sync();
    if (m_readOnly)
        return;
    const QByteArray bytes = normaliseLineBreaks(text.toUtf8());
    // An empty store has no line whose offset could be asked for, so the text goes in at 0.
    // Otherwise, without a selection both offsets are the caret's and this is a pure insertion;
    // typing "x" over bytes 4 to 7 replaces those three with one.
    const bool empty = m_lines.Count() == 0;
    const qint64 from = empty ? 0 : m_lines.byteOffset(m_edit.selectionStart());
    const qint64 to = empty ? 0 : m_lines.byteOffset(m_edit.selectionEnd());
    replaceBytes(from, to, bytes, typing);
}

void TextControl::replaceBytes(qint64 from, qint64 to, const QByteArray &text, bool typing)
{
    // m_edit still holds the caret and anchor from before the edit, which the undo step records.
    // If replace() throws, edited() isn't reached and the control's state stays as it was.
    edited(m_editor.replace(from, to, text, typing, m_edit));
}

void TextControl::edited(const std::optional<TextEditor::Outcome> &outcome)
{
    if (!outcome)
        return;
    // Taking over the store's new revision keeps the control's own edit from passing for a change
    // made outside.
    m_revision = m_lines.revision();
    m_lines.acknowledgeChanges();
    m_scrollBarsDirty = true;
    m_host.requestUpdate();
    // The new caret must be in place before the calls below, which scroll to it, report it and
    // offer its selection. The host hears of the edit last, when the control's state is already up
    // to date.
    m_edit = outcome->cursor;
    ensureCursorVisible();
    cursorMoved();
    updatePrimarySelection();
    m_host.notifyTextEdited(outcome->offset, outcome->removed, outcome->inserted);
}

void TextControl::undo()
{
    if (isFrozen())
        return;
    // Undo steps hold byte offsets, which fit only the text they were recorded on, so outside
    // changes are caught up before one is applied.
    sync();
    if (!m_readOnly)
        edited(m_editor.undo());
}

void TextControl::redo()
{
    if (isFrozen())
        return;
    sync();
    // Unlike undo, which restores the recorded caret and anchor, a redo leaves a bare caret after
    // the text it put back: 3 bytes at offset 10 give 13.
    if (!m_readOnly)
        edited(m_editor.redo());
}

} // namespace rq54
