// SPDX-License-Identifier: MIT
#include "selectionmimedata.h"

#include "textcontrol.h"
#include "utf8window.h"

namespace rq54 {

QByteArray clipboardText(const LineStore &lines, TextPos from, TextPos to)
{
    // A line holds no CR LF, so every CR LF here is a line break.
    QByteArray text = lines.textBetween(from, to);
    text.replace("\r\n", "\n");
    return text;
}

SelectionMimeData::SelectionMimeData(const TextControl *box) : m_box(box)
{
}

QStringList SelectionMimeData::formats() const
{
    if (m_box.isNull() || m_box->isFrozen() || !m_box->hasSelection())
        return {};
    return {QStringLiteral("text/plain")};
}

QVariant SelectionMimeData::retrieveData(const QString &mimeType, QMetaType preferredType) const
{
    if (mimeType != u"text/plain" || m_box.isNull() || m_box->isFrozen() || !m_box->hasSelection())
        return {};
    const QByteArray utf8 = clipboardText(m_box->Lines(), m_box->selectionStart(), m_box->selectionEnd());
    if (preferredType.id() == QMetaType::QString)
        return decodeText(utf8);
    // Bytes put in through the store's own interface need not be UTF-8.
    if (QByteArrayView(utf8).isValidUtf8())
        return utf8;
    return decodeText(utf8).toUtf8();
}

} // namespace rq54
