#include "streamcopy.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "kernels.h"
#include "sourcefile.h"
#include "sourceformat.h"

#include <cstring>

namespace rq54 {

namespace {

// The most bytes a piece leaves for the next one: a sequence is read at most four bytes ahead.
constexpr qsizetype kMostWaiting = 3;
constexpr QByteArrayView kCrLf("\r\n", 2);

} // namespace

StreamingMassage::StreamingMassage(qsizetype pieceSize)
    : m_pieceSize(pieceSize),
      m_in(std::make_unique_for_overwrite<char[]>(std::size_t(kMostWaiting + pieceSize))),
      // The massage never lengthens a text; the vector kernels store whole blocks past its end,
      // and the last piece may take the closing CR LF.
      m_out(std::make_unique_for_overwrite<char[]>(
          std::size_t(kMostWaiting + pieceSize) + kernels::kMassageSlack + std::size_t(kCrLf.size())))
{
}

StreamingMassage::~StreamingMassage() = default;

char *StreamingMassage::room() noexcept
{
    return m_in.get() + m_waiting;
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
    char *const in = m_in.get();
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
    // What was not decided waits at the front for the bytes that follow it.
    m_waiting = n - qsizetype(decoded.consumed);
    std::memmove(in, in + decoded.consumed, std::size_t(m_waiting));
    return QByteArrayView(m_out.get(), massaged);
}

void streamCopy(const FilePath &source, const FilePath &destination, qint64 &handedOn, qsizetype pieceSize)
{
    // Opened in the whole-text path's order, so that the same failure is told first: a source that
    // cannot be opened leaves the destination untouched, not even checked.
    SourceFile in(source);
    StreamingMassage massage = withOutOfMemoryReported([&] { return StreamingMassage(pieceSize); });
    DestinationWriter out(destination);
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
