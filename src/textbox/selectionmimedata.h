// SPDX-License-Identifier: MIT
#pragma once

#include "linestore.h"

#include <QMimeData>
#include <QPointer>

namespace rq54 {

class TextControl;

// The text between two positions as the desktop exchanges it: lines joined by LF, the platform's
// line break; a lone CR or LF inside a line is copied as it is.
QByteArray clipboardText(const LineStore &lines, TextPos from, TextPos to);

// The primary selection of a box: another program pastes it by asking for it, and only then is
// the text read out of the store, so a selection of any size costs nothing to make. It answers
// with whatever the box has selected when asked, and with nothing once the box (and so its
// control) is gone or while it is frozen.
class SelectionMimeData : public QMimeData
{
public:
    explicit SelectionMimeData(const TextControl *box);
    QStringList formats() const override;

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType preferredType) const override;

private:
    QPointer<const TextControl> m_box;
};

} // namespace rq54
