// SPDX-License-Identifier: MIT
#include "texteditor.h"

#include "segmentlayout.h"

namespace rq54 {

namespace {

// An empty store has no line break to edit next to: its first line brings one along, and taking
// that line back leaves no bytes at all.
constexpr QByteArrayView LineBreak("\r\n");

QByteArray withLineBreak(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + LineBreak.size());
    out.append(bytes).append(LineBreak);
    return out;
}

} // namespace

std::optional<TextEditor::Outcome> TextEditor::replace(qint64 from, qint64 to, const QByteArray &text, bool typing,
                                                       const EditCursor &before)
{
    if (from == to && text.isEmpty())
        return std::nullopt;
    const bool wasEmpty = m_lines.Count() == 0;
    UndoStep step;
    step.offset = from;
    step.removed = m_lines.slice(from, to);
    step.inserted = text;
    step.anchorBefore = offsetOf(before.anchor);
    step.caretBefore = offsetOf(before.caret);
    step.wasEmpty = wasEmpty;
    // Everything that allocates comes before the store changes: from then on nothing may fail,
    // or the edit would stand without its step.
    Outcome outcome{from, step.removed, wasEmpty ? withLineBreak(text) : text, {}};
    m_undo.reserveFor(text.size());
    apply(from, to - from, text);
    // Only an edit that happened can be undone: recording cannot fail once room is made for it.
    m_undo.record(std::move(step), typing);
    const TextPos after = positionAt(from + text.size());
    outcome.cursor = {after, after, -1};
    return outcome;
}

std::optional<TextEditor::Outcome> TextEditor::undo()
{
    if (!m_undo.canUndo())
        return std::nullopt;
    const UndoStep &step = m_undo.nextUndo();
    // The first insertion into an empty box made its first line; undoing it leaves none.
    Outcome outcome{step.offset, step.wasEmpty ? withLineBreak(step.inserted) : step.inserted, step.removed, {}};
    apply(step.offset, step.inserted.size(), step.removed);
    if (step.wasEmpty)
        m_lines.Clear();
    outcome.cursor = {positionAt(step.caretBefore), positionAt(step.anchorBefore), -1};
    m_undo.undone();
    return outcome;
}

std::optional<TextEditor::Outcome> TextEditor::redo()
{
    if (!m_undo.canRedo())
        return std::nullopt;
    const bool wasEmpty = m_lines.Count() == 0;
    const UndoStep &step = m_undo.nextRedo();
    Outcome outcome{step.offset, step.removed, wasEmpty ? withLineBreak(step.inserted) : step.inserted, {}};
    apply(step.offset, step.removed.size(), step.inserted);
    const TextPos after = positionAt(step.offset + step.inserted.size());
    outcome.cursor = {after, after, -1};
    m_undo.redone();
    return outcome;
}

void TextEditor::apply(qint64 offset, qint64 removeLength, const QByteArray &insert)
{
    const qint64 countBefore = m_lines.Count();
    TextPos a = positionOfOffset(m_lines, offset);
    TextPos b = positionOfOffset(m_lines, offset + removeLength);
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
    const SegmentLayout::Edit edit = m_layout.beforeEdit(a, b);
    m_lines.replace(a, b, text);
    m_layout.afterEdit(edit);
}

} // namespace rq54
