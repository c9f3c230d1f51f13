#include "streamcopy.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "posixio.h"
#include "sourcefile.h"
#include "sourceformat.h"

#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rq54 {

namespace {

// The most bytes a piece leaves for the next one: a sequence is read at most four bytes ahead.
constexpr qsizetype kMostWaiting = 3;
// They wait just before the room for the next piece, which stays on a cache line's start: the
// kernel copies a read into a misaligned buffer at a fraction of its speed (on 1 GB read from the
// page cache, 0.39 s spent in reads against 0.04 s).
constexpr qsizetype kFront = 64;
constexpr QByteArrayView kCrLf("\r\n", 2);

// The old text stays whole on disk until the new one takes its place, but its pages in memory
// need not wait: dropped before the new text is written, they are at hand for its pages, where
// fresh memory would have to be found anew (on a machine that hands freed memory back to its host,
// 100 MB over an old copy after a pause of a few seconds: 0.32 s, and 0.24 s with the old pages
// dropped first, as fast as dd conv=fsync, which empties the old file first). Not where the
// destination is the source, still to be read; nothing here is a failure, it only saves time.
void dropCachedOldText(const FilePath &source, const FilePath &destination) noexcept
{
    struct stat old;
    if (destination.isStandardStream() || ::stat(destination.native().constData(), &old) != 0 ||
        !S_ISREG(old.st_mode))
        return;
    struct stat in;
    const int got = source.isStandardStream() ? ::fstat(STDIN_FILENO, &in) : ::stat(source.native().constData(), &in);
    if (got != 0 || (in.st_dev == old.st_dev && in.st_ino == old.st_ino))
        return;
    const posix::FileDescriptor fd(::open(destination.native().constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.isOpen())
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

} // namespace

StreamingMassage::StreamingMassage(qsizetype pieceSize)
    : m_pieceSize(pieceSize),
      m_in(std::make_unique_for_overwrite<char[]>(std::size_t(2 * kFront + pieceSize))),
      // The massage never lengthens a text; the vector kernels store whole blocks past its end,
      // and the last piece may take the closing CR LF.
      m_out(std::make_unique_for_overwrite<char[]>(
          std::size_t(kMostWaiting + pieceSize) + kernels::kMassageSlack + std::size_t(kCrLf.size())))
{
    const auto base = reinterpret_cast<std::uintptr_t>(m_in.get());
    m_room = m_in.get() + (kFront - base % kFront) % kFront + kFront;
}

StreamingMassage::~StreamingMassage() = default;

char *StreamingMassage::room() noexcept
{
    return m_room;
}

QByteArrayView StreamingMassage::take(qsizetype n) noexcept
{
    // The text ends at its first NUL: what follows it is neither decoded nor read.
    const char *const piece = room();
    if (const auto *nul = static_cast<const char *>(std::memchr(piece, 0, std::size_t(n)))) {
        m_ended = true;
        return decodeAndMassage(m_waiting + (nul - piece), true);
    }
    return decodeAndMassage(m_waiting + n, false);
}

QByteArrayView StreamingMassage::finish() noexcept
{
    const qsizetype massaged = m_ended ? 0 : decodeAndMassage(m_waiting, true).size();
    m_ended = true;
    // How the decoded source ends decides, not the massaged text: CR 'a' LF massages to CR LF,
    // yet as a source line it still needs its own.
    if (needsClosingLineBreak(QByteArrayView(m_end + 2 - m_decoded, m_decoded))) {
        std::memcpy(m_out.get() + massaged, kCrLf.data(), std::size_t(kCrLf.size()));
        return QByteArrayView(m_out.get(), massaged + kCrLf.size());
    }
    return QByteArrayView(m_out.get(), massaged);
}

QByteArrayView StreamingMassage::decodeAndMassage(qsizetype n, bool last) noexcept
{
    // The bytes that waited, then the piece.
    char *const in = room() - m_waiting;
    const kernels::DecodedPiece decoded = kernels::decodeUtf8Piece(in, std::size_t(n), last);
    const qsizetype written = qsizetype(decoded.written);
    if (written >= 2) {
        std::memcpy(m_end, in + written - 2, 2);
        m_decoded = 2;
    } else if (written == 1) {
        m_end[0] = m_end[1];
        m_end[1] = in[0];
        m_decoded = std::min<qsizetype>(m_decoded + 1, 2);
    }
    const qsizetype massaged = qsizetype(kernels::massage(in, decoded.written, m_out.get()));
    // What was not decided waits in front of the room for the bytes that follow it.
    m_waiting = n - qsizetype(decoded.consumed);
    std::memmove(room() - m_waiting, in + decoded.consumed, std::size_t(m_waiting));
    return QByteArrayView(m_out.get(), massaged);
}

void streamCopy(const FilePath &source, const FilePath &destination, qint64 &handedOn, qsizetype pieceSize)
{
    // Opened in the whole-text path's order, so that the same failure is told first: a source that
    // cannot be opened leaves the destination untouched, not even checked.
    SourceFile in(source);
    StreamingMassage massage = withOutOfMemoryReported([&] { return StreamingMassage(pieceSize); });
    DestinationWriter out(destination);
    dropCachedOldText(source, destination);
    while (!massage.ended()) {
        const qsizetype got = in.read(massage.room(), massage.pieceSize());
        if (got == 0)
            break;
        // Counted before it goes: a write that fails may still have sent part of it.
        const QByteArrayView text = massage.take(got);
        handedOn += text.size();
        out.write(text);
    }
    const QByteArrayView rest = massage.finish();
    handedOn += rest.size();
    out.commitWith(rest);
}

} // namespace rq54
