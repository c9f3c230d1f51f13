// SPDX-License-Identifier: MIT
#include "storefiles.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "linestore.h"
#include "sourceformat.h"
#include "stages.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <cstring>
#include <memory>
#include <vector>

namespace rq54 {

namespace {

// Small beside a large text, large enough that a read and a comparison cost little beside its
// bytes (the streaming pass's piece); for a smaller text, the pass's piece for it, as a press
// again writes beside the comparison and should take no more than the first press did.
constexpr qsizetype comparedPiece(qint64 textBytes) noexcept
{
    return std::min(qsizetype(1) << 20, LineStore::passPiece(textBytes));
}
// The bytes of an undecided sequence that wait for the next piece (see decodeUtf8Piece).
constexpr qsizetype kWaiting = 3;

// The store's text from its start, matched against the decoded source as it comes.
class StoreCursor
{
public:
    explicit StoreCursor(const LineStore &store)
    {
        store.forEachPiece([this](QByteArrayView piece) { m_pieces.push_back(piece); });
    }
    // Whether the store's next bytes are text; if so, moves past them.
    bool matches(QByteArrayView text) noexcept
    {
        while (!text.isEmpty()) {
            if (m_piece == m_pieces.size())
                return false;
            const QByteArrayView here = m_pieces[m_piece].sliced(m_at);
            const qsizetype n = std::min(here.size(), text.size());
            if (std::memcmp(here.data(), text.data(), std::size_t(n)) != 0)
                return false;
            text = text.sliced(n);
            m_at += n;
            m_matched += n;
            if (m_at == m_pieces[m_piece].size())
                ++m_piece, m_at = 0;
        }
        return true;
    }
    bool atEnd() const noexcept { return m_piece == m_pieces.size(); }
    // The bytes matched so far.
    qint64 matched() const noexcept { return m_matched; }

private:
    std::vector<QByteArrayView> m_pieces;
    std::size_t m_piece = 0;
    qsizetype m_at = 0;
    qint64 m_matched = 0;
};

// The store's first `bytes` bytes, appended to out.
void appendStart(const LineStore &store, qint64 bytes, QByteArray &out)
{
    store.forEachPiece([&](QByteArrayView piece) {
        const qsizetype n = qsizetype(std::min<qint64>(piece.size(), bytes));
        out.append(piece.data(), n);
        bytes -= n;
    });
}

} // namespace

bool loadFromReader(LineStore &store, const ReadFunction &read, qint64 sizeHint, qsizetype pieceSize,
                    const std::function<void()> &beforeChange)
{
    return withOutOfMemoryReported([&] {
        if (store.Count() == 0) {
            // Nothing to compare with: read whole.
            QByteArray raw;
            readRest(read, sizeHint, raw);
            if (beforeChange && !raw.isEmpty())
                beforeChange();
            return store.setFileBytes(std::move(raw));
        }
        StoreCursor cursor(store);
        const auto piece = std::make_unique_for_overwrite<char[]>(std::size_t(kWaiting + pieceSize));
        char *const buffer = piece.get();
        const kernels::Isa isa = kernels::bestIsa();
        qsizetype waiting = 0; // at buffer[0, waiting)
        qint64 rawRead = 0;
        char end[2] = {0, 0}; // the decoded text's last two bytes
        qsizetype decoded = 0; // how many of them there are
        // The source differs from the store: the text is the store's equal start, then `more`
        // (decoded), then what waited and the rest of the source, decoded with the whole.
        auto differ = [&](qint64 equal, QByteArrayView more, QByteArrayView raw, bool readOn) {
            if (beforeChange)
                beforeChange();
            QByteArray text;
            text.reserve(qsizetype(equal) + more.size() + raw.size() +
                         qsizetype(readOn ? std::max<qint64>(sizeHint - rawRead, 0) : 0) + 2);
            appendStart(store, equal, text);
            text.append(more.data(), more.size());
            text.append(raw.data(), raw.size());
            if (readOn)
                readRest(read, sizeHint - rawRead, text);
            return store.setFileBytes(std::move(text));
        };
        for (;;) {
            const qsizetype got = read(buffer + waiting, pieceSize);
            rawRead += got;
            qsizetype n = waiting + got;
            bool last = got == 0;
            // The text ends at its first NUL: nothing after it is read.
            if (const void *nul = std::memchr(buffer + waiting, 0, std::size_t(got))) {
                n = static_cast<const char *>(nul) - buffer;
                last = true;
            }
            const kernels::DecodedPiece d = kernels::decodeUtf8Piece(buffer, std::size_t(n), last, isa);
            const QByteArrayView text(buffer, qsizetype(d.written));
            const qint64 before = cursor.matched();
            if (!cursor.matches(text)) {
                const QByteArrayView raw(buffer + d.consumed, n - qsizetype(d.consumed));
                return differ(before, text, raw, !last);
            }
            if (text.size() >= 2) {
                std::memcpy(end, text.data() + text.size() - 2, 2);
                decoded = 2;
            } else if (text.size() == 1) {
                end[0] = end[1];
                end[1] = text[0];
                decoded = std::min<qsizetype>(decoded + 1, 2);
            }
            if (last)
                break;
            waiting = n - qsizetype(d.consumed);
            std::memmove(buffer, buffer + d.consumed, std::size_t(waiting));
        }
        const bool closes = needsClosingLineBreak(QByteArrayView(end + 2 - decoded, decoded));
        if ((closes && !cursor.matches(QByteArrayView("\r\n", 2))) || !cursor.atEnd())
            return differ(cursor.matched(), {}, {}, false);
        return false;
    });
}

bool LoadFromFile(LineStore &store, const FilePath &path, const std::function<void()> &beforeChange)
{
    SourceFile source(path, SourceFile::RegularFilesOnly);
    return loadFromReader(
        store, [&](char *to, qsizetype capacity) { return source.read(to, capacity); }, source.sizeHint(),
        comparedPiece(source.sizeHint()), beforeChange);
}

void SaveToFile(const LineStore &store, const FilePath &path)
{
    withOutOfMemoryReported([&] {
        DestinationWriter writer(path);
        SaveToFile(store, writer);
    });
}

void writeProduced(DestinationWriter &writer, const std::function<void(const PieceSink &)> &produce,
                   std::exception_ptr *writeFailure, qsizetype pieceSize)
{
    // Four pieces in flight, as the streaming pass holds them: enough that a write that waits for
    // writeback does not stop the pieces behind it.
    constexpr int kSlots = 4;
    const qsizetype kSlot = pieceSize;
    struct Slot
    {
        QByteArrayView text;
        bool last = false;
        std::exception_ptr failure;
    };
    withOutOfMemoryReported([&] {
        const auto room = std::make_unique_for_overwrite<char[]>(std::size_t(kSlots * kSlot));
        std::mutex lock;
        std::condition_variable changed;
        qint64 filled = 0, freed = 0;
        Slot slots[kSlots];
        auto publish = [&](Slot slot) {
            std::lock_guard guard(lock);
            slots[filled % kSlots] = std::move(slot);
            ++filled;
            changed.notify_all();
        };
        auto freeSlot = [&] {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return filled - freed < kSlots; });
            return room.get() + (filled % kSlots) * kSlot;
        };
        auto producing = [&]() noexcept {
            std::exception_ptr failure;
            try {
                produce([&](QByteArrayView piece, bool lasting) {
                    if (lasting && !piece.isEmpty()) {
                        freeSlot();
                        publish({piece, false, {}});
                        return;
                    }
                    while (!piece.isEmpty()) {
                        char *const to = freeSlot();
                        const qsizetype n = std::min(piece.size(), kSlot);
                        std::memcpy(to, piece.data(), std::size_t(n));
                        publish({QByteArrayView(to, n), false, {}});
                        piece = piece.sliced(n);
                    }
                });
            } catch (...) {
                failure = std::current_exception();
            }
            freeSlot();
            publish({{}, true, failure});
        };
        std::exception_ptr producerFailed, writeFailed;
        {
            const StageThread producer(producing);
            // Every piece is taken, written or not, so that the producer always comes to its end.
            for (qint64 k = 0;; ++k) {
                Slot slot;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return filled > k; });
                    slot = std::move(slots[k % kSlots]);
                }
                if (slot.last) {
                    producerFailed = slot.failure;
                    break;
                }
                if (!writeFailed) {
                    try {
                        writer.write(slot.text);
                    } catch (...) {
                        writeFailed = std::current_exception();
                    }
                }
                std::lock_guard guard(lock);
                ++freed;
                changed.notify_all();
            }
        }
        if (producerFailed)
            std::rethrow_exception(producerFailed);
        if (writeFailed && writeFailure)
            *writeFailure = writeFailed;
        else if (writeFailed)
            std::rethrow_exception(writeFailed);
    });
}

void SaveToFile(const LineStore &store, DestinationWriter &writer)
{
    // A store whose text is all its own is written as its pieces stand, the last one kept by the
    // store until the commit, so that no piece is copied where the text must be held until then.
    // One with pending blocks has them massaged on a thread of its own while this one writes.
    withOutOfMemoryReported([&] {
        if (!store.hasPending()) {
            QByteArrayView held;
            store.forEachPiece([&](QByteArrayView piece) {
                if (!held.isEmpty())
                    writer.write(held);
                held = piece;
            });
            writer.commitWith(held);
            return;
        }
        writeUncommitted(store, writer);
        writer.commit();
    });
}

void writeUncommitted(const LineStore &store, DestinationWriter &writer, const std::function<void()> &beforePiece)
{
    writeProduced(
        writer,
        [&](const PieceSink &sink) {
            store.forEachPieceLeavingPending([&](QByteArrayView piece, bool lasting) {
                if (beforePiece)
                    beforePiece();
                sink(piece, lasting);
            });
        },
        nullptr, LineStore::savePiece(store.byteSize()));
}

} // namespace rq54
