#include "textboxaccessible.h"

#include "textbox.h"

#include <algorithm>

using rq54::TextPos;

TextBoxAccessible::TextBoxAccessible(TextBox *box) : QAccessibleWidget(box, QAccessible::EditableText)
{
}

QAccessibleInterface *TextBoxAccessible::factory(const QString &, QObject *object)
{
    if (auto *box = qobject_cast<TextBox *>(object))
        return new TextBoxAccessible(box); // owned by Qt's accessibility cache
    return nullptr;
}

TextBox *TextBoxAccessible::box() const
{
    return static_cast<TextBox *>(widget());
}

QAccessible::Role TextBoxAccessible::role() const
{
    return box()->isReadOnly() ? QAccessible::StaticText : QAccessible::EditableText;
}

QAccessible::State TextBoxAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = box()->isReadOnly();
    s.editable = !box()->isReadOnly();
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TextBoxAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Name) {
        const QString name = box()->accessibleName();
        return name.isEmpty() ? box()->objectName() : name;
    }
    if (t == QAccessible::Value) {
        const Window w = window(box());
        return w.text.text;
    }
    return QAccessibleWidget::text(t);
}

void *TextBoxAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

TextBoxAccessible::Window TextBoxAccessible::window(const TextBox *box)
{
    const TextPos cursor = box->cursorPosition();
    Window w;
    const rq54::LineStore &lines = box->Lines();
    if (lines.Count() == 0)
        return w;
    QByteArrayView all = lines.bytes();
    all.chop(2); // the last line's break is no text of its own
    const qint64 caret = lines.byteOffset(cursor);
    // The window starts at a whole block, so its offsets stay put while the caret moves inside
    // one block, and reaches a block beyond the caret's either way.
    qint64 begin = std::max<qint64>(0, (caret / WindowBytes - 1) * WindowBytes);
    while (begin < caret && rq54::isContinuation(all[begin]))
        ++begin;
    if (begin > 0 && all[begin] == '\n' && all[begin - 1] == '\r')
        ++begin;
    qint64 end = std::min<qint64>(all.size(), (caret / WindowBytes + 2) * WindowBytes);
    while (end < all.size() && rq54::isContinuation(all[end]))
        ++end;
    if (end < all.size() && end > 0 && all[end - 1] == '\r' && all[end] == '\n')
        ++end;
    w.firstByte = begin;
    w.text = rq54::Utf8Window::decode(all.sliced(begin, end - begin), rq54::Utf8Window::Mode::Accessible);
    return w;
}

int TextBoxAccessible::indexOf(const TextBox *box, const Window &w, TextPos pos)
{
    if (box->Lines().Count() == 0)
        return 0;
    const qint64 offset = box->Lines().byteOffset(pos) - w.firstByte;
    return int(w.text.indexOf(std::max<qint64>(0, offset)));
}

TextPos TextBoxAccessible::posOf(const TextBox *box, const Window &w, int index)
{
    index = std::clamp<int>(index, 0, int(w.text.text.size()));
    return box->clampedPosition(box->positionOfOffset(w.firstByte + w.text.byteAt[size_t(index)]));
}

int TextBoxAccessible::cursorIndex(const TextBox *box)
{
    return indexOf(box, window(box), box->cursorPosition());
}

void TextBoxAccessible::fillSelectionEvent(const TextBox *box, QAccessibleTextSelectionEvent *event)
{
    const Window w = window(box);
    event->setSelection(indexOf(box, w, box->selectionStart()), indexOf(box, w, box->selectionEnd()));
    event->setCursorPosition(indexOf(box, w, box->cursorPosition()));
}

void TextBoxAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !box()->hasSelection())
        return;
    const Window w = window(box());
    *startOffset = indexOf(box(), w, box()->selectionStart());
    *endOffset = indexOf(box(), w, box()->selectionEnd());
}

int TextBoxAccessible::selectionCount() const
{
    return box()->hasSelection() ? 1 : 0;
}

void TextBoxAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TextBoxAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        box()->setCursorPosition(box()->cursorPosition());
}

void TextBoxAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    const Window w = window(box());
    box()->setSelection(posOf(box(), w, startOffset), posOf(box(), w, endOffset));
}

int TextBoxAccessible::cursorPosition() const
{
    return cursorIndex(box());
}

void TextBoxAccessible::setCursorPosition(int position)
{
    const Window w = window(box());
    box()->setCursorPosition(posOf(box(), w, position));
}

QString TextBoxAccessible::text(int startOffset, int endOffset) const
{
    const Window w = window(box());
    const int size = int(w.text.text.size());
    startOffset = std::clamp(startOffset, 0, size);
    endOffset = std::clamp(endOffset, startOffset, size);
    return w.text.text.mid(startOffset, endOffset - startOffset);
}

int TextBoxAccessible::characterCount() const
{
    return int(window(box()).text.text.size());
}

QRect TextBoxAccessible::characterRect(int offset) const
{
    const Window w = window(box());
    const QRect r = box()->characterRect(posOf(box(), w, offset));
    return QRect(box()->viewport()->mapToGlobal(r.topLeft()), r.size());
}

int TextBoxAccessible::offsetAtPoint(const QPoint &point) const
{
    const Window w = window(box());
    return indexOf(box(), w, box()->positionAt(box()->viewport()->mapFromGlobal(point)));
}

void TextBoxAccessible::scrollToSubstring(int startIndex, int)
{
    setCursorPosition(startIndex);
}

QString TextBoxAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = offset;
    return {};
}
