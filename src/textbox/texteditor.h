// SPDX-License-Identifier: MIT
#pragma once

#include "editcursor.h"
#include "linestore.h"
#include "undostack.h"

#include <QByteArray>

#include <optional>

namespace rq54 {

class SegmentLayout;

// Edits of a store made through a box, with their undo history: each edit goes into the store at
// once and tells the layout cache what it spared. Knows nothing of widgets.
class TextEditor
{
public:
    // What an edit did to the store's bytes (every line followed by CR LF), and where it leaves
    // the caret and anchor.
    struct Outcome
    {
        qint64 offset = 0;
        QByteArray removed;
        QByteArray inserted;
        EditCursor cursor;
    };

    TextEditor(LineStore &lines, SegmentLayout &layout) : m_lines(lines), m_layout(layout) {}

    bool canUndo() const noexcept { return m_undo.canUndo(); }
    bool canRedo() const noexcept { return m_undo.canRedo(); }
    void clearHistory() noexcept { m_undo.clear(); }
    // The next typed character starts an undo step of its own.
    void breakTyping() noexcept { m_undo.breakTyping(); }

    // Replaces the bytes from..to of the store with text (UTF-8, CR LF between lines); before is
    // the caret and anchor an undo puts back. Typed text joins the undo step of the text typed
    // just before it. Nothing to do: no outcome. On a failure (std::bad_alloc) the store and the
    // history are as they were.
    std::optional<Outcome> replace(qint64 from, qint64 to, const QByteArray &text, bool typing,
                                   const EditCursor &before);
    std::optional<Outcome> undo();
    std::optional<Outcome> redo();

private:
    void apply(qint64 offset, qint64 removeLength, const QByteArray &insert);
    qint64 offsetOf(TextPos pos) const { return m_lines.Count() ? m_lines.byteOffset(pos) : 0; }
    TextPos positionAt(qint64 offset) const { return clampPosition(m_lines, positionOfOffset(m_lines, offset)); }

    LineStore &m_lines;
    SegmentLayout &m_layout;
    UndoStack m_undo;
};

} // namespace rq54
