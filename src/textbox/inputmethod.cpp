#include "inputmethod.h"

#include "utf8window.h"

#include <algorithm>

namespace rq54 {

SurroundingText SurroundingText::around(const LineStore &lines, TextPos caret, qint64 radius)
{
    if (lines.Count() == 0)
        return {};
    const QByteArrayView bytes = lines.line(caret.line);
    const qint64 begin = toCharStart(bytes, std::max<qint64>(0, caret.byte - radius), caret.byte);
    const qint64 end = toCharStart(bytes, std::min<qint64>(bytes.size(), caret.byte + radius), bytes.size());
    return {decodeText(bytes.sliced(begin, end - begin)), begin};
}

int SurroundingText::indexOf(qint64 byte) const
{
    const Utf8Window w = Utf8Window::decode(QByteArrayView(text.toUtf8()));
    return int(w.indexOf(std::clamp<qint64>(byte - firstByte, 0, qint64(w.byteAt.back()))));
}

std::pair<TextPos, TextPos> SurroundingText::replacement(TextPos caret, int start, int length) const
{
    const Utf8Window w = Utf8Window::decode(QByteArrayView(text.toUtf8()));
    const qsizetype at = w.indexOf(caret.byte - firstByte);
    const qsizetype from = std::clamp<qsizetype>(at + start, 0, w.text.size());
    const qsizetype to = std::clamp<qsizetype>(from + length, 0, w.text.size());
    return {{caret.line, firstByte + w.byteAt[size_t(from)]}, {caret.line, firstByte + w.byteAt[size_t(to)]}};
}

} // namespace rq54
