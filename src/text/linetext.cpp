// SPDX-License-Identifier: MIT
#include "linetext.h"

#include "textblock.h"

namespace rq54 {

LineText LineText::sliceOf(const QByteArray &buffer, qsizetype offset, qsizetype size)
{
    // A long text that is most of its buffer is shared: a copy would double what it takes, and
    // the rest of the buffer that the share keeps alive is smaller than the text. A short one is
    // copied, so that it never keeps a large buffer alive.
    if (size >= kShareFrom && 2 * size >= buffer.size())
        return LineText(buffer, offset, size);
    return LineText(QByteArray(buffer.constData() + offset, size));
}

void LineText::fillPending() const noexcept
{
    m_pending->fill(0, m_pending->start.back());
    m_pending.reset();
}

} // namespace rq54
