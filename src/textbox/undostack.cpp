// SPDX-License-Identifier: MIT
#include "undostack.h"

#include <algorithm>

namespace rq54 {

void UndoStack::record(UndoStep step, bool typing)
{
    m_steps.resize(m_done);
    UndoStep *last = m_steps.empty() ? nullptr : &m_steps.back();
    if (typing && last && last->typing && step.removed.isEmpty()
        && last->offset + last->inserted.size() == step.offset) {
        last->inserted += step.inserted;
    } else {
        m_steps.push_back(std::move(step));
        ++m_done;
    }
    m_steps.back().typing = typing;
}

void UndoStack::reserveFor(qsizetype insertedBytes)
{
    m_steps.reserve(m_done + 1);
    if (m_done > 0 && m_steps[m_done - 1].typing) {
        // Grown by half again when full, not to the byte: reserving exactly what each key adds
        // would copy the whole run typed so far on every key.
        QByteArray &inserted = m_steps[m_done - 1].inserted;
        if (const qsizetype wanted = inserted.size() + insertedBytes; wanted > inserted.capacity())
            inserted.reserve(std::max(wanted, inserted.capacity() + inserted.capacity() / 2));
    }
}

void UndoStack::clear() noexcept
{
    m_steps.clear();
    m_done = 0;
}

} // namespace rq54
