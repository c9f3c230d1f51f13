// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <utility>

namespace rq54 {

struct PendingLine;

// A line's text kept beside a store after the pass (the window's working texts sTmp and sTmp2).
// A short line is copied; a long one that makes up most of its store's buffer is kept as a share
// of that buffer, which its reference count keeps alive: the text stays what it was whatever later
// happens to the store (an edit or a reload gives the store a buffer of its own first), and no
// second copy of a huge line is made as long as the store keeps it.
class LineText
{
public:
    LineText() = default;
    LineText(QByteArray bytes) noexcept : m_size(bytes.size()), m_buffer(std::move(bytes)) {}
    // The bytes [offset, offset + size) of buffer: a share of it where they are long and most of
    // it, a copy otherwise.
    static LineText sliceOf(const QByteArray &buffer, qsizetype offset, qsizetype size);

    QByteArrayView view() const noexcept
    {
        if (m_pending) [[unlikely]]
            fillPending();
        return QByteArrayView(m_buffer.constData() + m_offset, m_size);
    }
    operator QByteArrayView() const noexcept { return view(); }
    QByteArray toByteArray() const { return view().toByteArray(); }
    qsizetype size() const noexcept { return m_size; }
    bool isEmpty() const noexcept { return m_size == 0; }
    // Whether the text is a share of a store's buffer rather than bytes of its own.
    bool isShared() const noexcept { return m_buffer.size() != m_size; }

    friend bool operator==(const LineText &a, const LineText &b) noexcept { return a.view() == b.view(); }

private:
    friend class LineStore;
    // A long line of the pass that waits to be written (see PendingLine) is shared as it is: its
    // bytes are written when this text or the store first reads them.
    LineText(QByteArray buffer, qsizetype offset, qsizetype size, std::shared_ptr<PendingLine> pending = {}) noexcept
        : m_offset(offset), m_size(size), m_buffer(std::move(buffer)), m_pending(std::move(pending))
    {
    }
    void fillPending() const noexcept;
    static constexpr qsizetype kShareFrom = 64 * 1024;

    qsizetype m_offset = 0;
    qsizetype m_size = 0;
    QByteArray m_buffer;
    mutable std::shared_ptr<PendingLine> m_pending;
};

} // namespace rq54
