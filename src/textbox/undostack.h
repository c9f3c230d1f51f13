// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace rq54 {

// One edit, in byte offsets of the store's bytes, so that it replays exactly whatever lines it
// crossed.
struct UndoStep
{
    qint64 offset = 0;
    QByteArray removed;
    QByteArray inserted;
    qint64 anchorBefore = 0;
    qint64 caretBefore = 0;
    bool wasEmpty = false; // the store had no lines before the edit
    bool typing = false;   // typed, and may still grow by what is typed at its end
};

// Edits done, and undone ones that can be redone. Steps are recorded once applied, so a failed
// edit leaves nothing to undo; characters typed one after the other are one step.
class UndoStack
{
public:
    bool canUndo() const noexcept { return m_done > 0; }
    bool canRedo() const noexcept { return m_done < m_steps.size(); }

    // Makes room for the step of an edit inserting that many bytes, so that recording it once
    // the edit is done cannot fail. Throws std::bad_alloc, changing nothing else.
    void reserveFor(qsizetype insertedBytes);
    // An edit that has been applied; it drops whatever could be redone. A typed one joins the
    // step before it while typing goes on at its end.
    void record(UndoStep step, bool typing);
    // The next typed character starts a step of its own (the caret moved, or something else
    // was done). Only the last step done can be joined: after an undo, the last one in the list
    // is one that was taken back.
    void breakTyping() noexcept
    {
        if (m_done > 0)
            m_steps[m_done - 1].typing = false;
    }
    void clear() noexcept;

    // The step to take back or do again; the stack moves only once that has succeeded.
    const UndoStep &nextUndo() const { return m_steps[m_done - 1]; }
    const UndoStep &nextRedo() const { return m_steps[m_done]; }
    // Either ends a typing run: what is typed next is a step of its own.
    void undone() noexcept
    {
        --m_done;
        breakTyping();
    }
    void redone() noexcept
    {
        ++m_done;
        breakTyping();
    }

private:
    std::vector<UndoStep> m_steps;
    size_t m_done = 0;
};

} // namespace rq54
