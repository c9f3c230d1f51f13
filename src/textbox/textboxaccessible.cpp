#include "textboxaccessible.h"

#include "textbox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QInputMethodEvent>

#include <algorithm>

using rq54::AccessibleText;
using rq54::TextPos;

TextBoxAccessible::TextBoxAccessible(TextBox *box, qint64 windowBytes)
    : QAccessibleWidget(box, QAccessible::EditableText), m_windowBytes(std::max<qint64>(1, windowBytes))
{
}

namespace {

// Once assistive technology starts listening, every box gets its announcer: Qt may have made a
// box's interface while nobody listened, and a screen reader must learn of a refill of a box it
// has not asked about yet.
class ListeningStarts : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool active) override
    {
        if (!active)
            return;
        for (QWidget *widget : QApplication::allWidgets()) {
            if (auto *box = qobject_cast<TextBox *>(widget))
                TextBoxAccessibleEvents::attach(box);
        }
    }
};

} // namespace

void TextBoxAccessible::install()
{
    static ListeningStarts observer; // lives as long as the program, as Qt's list of observers
    static const bool installed = (QAccessible::installActivationObserver(&observer), true);
    Q_UNUSED(installed);
    QAccessible::installFactory(&TextBoxAccessible::factory); // a second install is ignored
    if (QAccessible::isActive())
        observer.accessibilityActiveChanged(true);
}

QAccessibleInterface *TextBoxAccessible::factory(const QString &, QObject *object)
{
    auto *box = qobject_cast<TextBox *>(object);
    if (!box)
        return nullptr;
    TextBoxAccessibleEvents::attach(box);
    return new TextBoxAccessible(box); // owned by Qt's accessibility cache
}

TextBox *TextBoxAccessible::box() const
{
    return static_cast<TextBox *>(widget());
}

namespace {

// Where the caret is in the store's bytes; only for a box that is not frozen.
qint64 caretByte(const TextBox *box)
{
    return box->Lines().Count() ? box->Lines().byteOffset(box->cursorPosition()) : 0;
}

AccessibleText windowOf(const TextBox *box, qint64 windowBytes = AccessibleText::DefaultWindowBytes)
{
    if (box->isFrozen())
        return {};
    return AccessibleText(box->Lines(), caretByte(box), windowBytes);
}

} // namespace

const AccessibleText &TextBoxAccessible::readable() const
{
    // Whoever asks about the text listens to its changes too.
    TextBoxAccessibleEvents::attach(box());
    const TextBox *b = box();
    if (b->isFrozen()) {
        m_read = {};
        m_readBlock = -1;
        return m_read;
    }
    const rq54::LineStore &lines = b->Lines();
    const qint64 caret = caretByte(b);
    // The window depends on nothing but the text and the block that holds the caret (a caret at
    // the very end counting in the last byte's block).
    const qint64 size = std::max<qint64>(0, lines.byteSize() - 2);
    const qint64 block = (caret == size && caret > 0 ? caret - 1 : caret) / m_windowBytes;
    if (lines.revision() != m_readRevision || block != m_readBlock) {
        m_read = AccessibleText(lines, caret, m_windowBytes);
        m_readRevision = lines.revision();
        m_readBlock = block;
    }
    return m_read;
}

TextPos TextBoxAccessible::positionOf(const AccessibleText &w, int index) const
{
    return box()->clampedPosition(box()->positionOfOffset(w.byteAt(index)));
}

QAccessible::Role TextBoxAccessible::role() const
{
    return QAccessible::EditableText;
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
    if (t == QAccessible::Value)
        return readable().text();
    return QAccessibleWidget::text(t);
}

void *TextBoxAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (t == QAccessible::EditableTextInterface && !box()->isReadOnly())
        return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

void TextBoxAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || box()->isFrozen() || !box()->hasSelection())
        return;
    const AccessibleText &w = readable();
    const rq54::LineStore &lines = box()->Lines();
    *startOffset = w.indexOf(lines.byteOffset(box()->selectionStart()));
    *endOffset = w.indexOf(lines.byteOffset(box()->selectionEnd()));
}

int TextBoxAccessible::selectionCount() const
{
    return !box()->isFrozen() && box()->hasSelection() ? 1 : 0;
}

void TextBoxAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TextBoxAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0 && !box()->isFrozen())
        box()->setCursorPosition(box()->cursorPosition());
}

void TextBoxAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0 || box()->isFrozen())
        return;
    const AccessibleText &w = readable();
    box()->setSelection(positionOf(w, startOffset), positionOf(w, endOffset));
}

int TextBoxAccessible::cursorPosition() const
{
    if (box()->isFrozen())
        return 0;
    return readable().indexOf(caretByte(box()));
}

void TextBoxAccessible::setCursorPosition(int position)
{
    if (box()->isFrozen())
        return;
    box()->setCursorPosition(positionOf(readable(), position));
}

QString TextBoxAccessible::text(int startOffset, int endOffset) const
{
    const AccessibleText &w = readable();
    startOffset = std::clamp(startOffset, 0, w.size());
    endOffset = std::clamp(endOffset, startOffset, w.size());
    return w.text().mid(startOffset, endOffset - startOffset);
}

QString TextBoxAccessible::item(Lookup lookup, int offset, QAccessible::TextBoundaryType kind, int *startOffset,
                                int *endOffset) const
{
    const AccessibleText &w = readable();
    // By convention -2 stands for the caret (and -1 for the end, which the text itself knows).
    if (offset == -2)
        offset = box()->isFrozen() ? 0 : w.indexOf(caretByte(box()));
    const AccessibleText::Range r = (w.*lookup)(offset, kind);
    *startOffset = r.start;
    *endOffset = r.end;
    return w.textOf(r);
}

QString TextBoxAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                            int *endOffset) const
{
    return item(&AccessibleText::before, offset, boundaryType, startOffset, endOffset);
}

QString TextBoxAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                           int *endOffset) const
{
    return item(&AccessibleText::after, offset, boundaryType, startOffset, endOffset);
}

QString TextBoxAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                                        int *endOffset) const
{
    return item(&AccessibleText::at, offset, boundaryType, startOffset, endOffset);
}

int TextBoxAccessible::characterCount() const
{
    return readable().size();
}

QRect TextBoxAccessible::characterRect(int offset) const
{
    if (box()->isFrozen())
        return {};
    const QRect r = box()->characterRect(positionOf(readable(), offset));
    return QRect(box()->viewport()->mapToGlobal(r.topLeft()), r.size());
}

int TextBoxAccessible::offsetAtPoint(const QPoint &point) const
{
    if (box()->isFrozen())
        return -1;
    if (box()->Lines().Count() == 0)
        return 0;
    const TextPos pos = box()->positionAt(box()->viewport()->mapFromGlobal(point));
    return readable().indexOf(box()->Lines().byteOffset(pos));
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

void TextBoxAccessible::deleteText(int startOffset, int endOffset)
{
    replaceText(startOffset, endOffset, QString());
}

void TextBoxAccessible::insertText(int offset, const QString &text)
{
    replaceText(offset, offset, text);
}

void TextBoxAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    TextBox *b = box();
    if (b->isFrozen() || b->isReadOnly())
        return;
    const AccessibleText &w = readable();
    b->setSelection(positionOf(w, startOffset), positionOf(w, std::max(startOffset, endOffset)));
    if (text.isEmpty()) {
        b->deleteSelection();
        return;
    }
    // What an input method commits: the box replaces the selection with it.
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(b, &commit);
}

// --- the announcer ---------------------------------------------------------------------------

void TextBoxAccessibleEvents::attach(TextBox *box)
{
    if (listened() && !box->findChild<TextBoxAccessibleEvents *>(QString(), Qt::FindDirectChildrenOnly))
        new TextBoxAccessibleEvents(box); // owned by the box
}

TextBoxAccessibleEvents::TextBoxAccessibleEvents(TextBox *box) : QObject(box), m_box(box)
{
    connect(box, &TextBox::textEdited, this, &TextBoxAccessibleEvents::edited);
    connect(box, &TextBox::textReplaced, this, &TextBoxAccessibleEvents::replaced);
    if (!box->isFrozen())
        remember(windowOf(box));
}

void TextBoxAccessibleEvents::send(QAccessibleEvent *event)
{
    if (s_sink)
        s_sink(event);
    else
        QAccessible::updateAccessibility(event);
}

void TextBoxAccessibleEvents::remember(const AccessibleText &now)
{
    m_known = !m_box->isFrozen();
    m_firstByte = now.firstByte();
    m_text = now.text();
}

void TextBoxAccessibleEvents::edited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted)
{
    if (m_box->isFrozen())
        return;
    if (!listened()) {
        m_known = false;
        return;
    }
    const AccessibleText now = windowOf(m_box);
    const qint64 endByte = now.byteAt(now.size());
    if (!m_known || now.firstByte() != m_firstByte || byteOffset < now.firstByte() || byteOffset > endByte) {
        replaced();
        return;
    }
    // Positions and texts as the text read shows them (a CR LF is one LF there, and the break
    // after the last line is no text), so the inserted text is read out of the new window and the
    // removed one out of the old.
    const int at = now.indexOf(byteOffset);
    const int insertedEnd = now.indexOf(std::min(endByte, byteOffset + qint64(inserted.size())));
    const QString insertedText = now.text().mid(at, insertedEnd - at);
    // Only as much of the removed bytes is decoded as the old window can show (a character takes
    // at most four bytes), so deleting a gigabyte costs no more than deleting a window.
    const int shown = int(m_text.size()) - std::min(at, int(m_text.size()));
    const QByteArrayView removedShown = QByteArrayView(removed).first(std::min(removed.size(), 4 * qsizetype(shown) + 4));
    const int removedLength = std::min(
        shown, int(rq54::Utf8Window::decode(removedShown, rq54::Utf8Window::Mode::Accessible).text.size()));
    const QString removedText = m_text.mid(at, removedLength);
    remember(now);
    if (removedText.isEmpty() && insertedText.isEmpty())
        return;
    if (removedText.isEmpty()) {
        QAccessibleTextInsertEvent ev(m_box, at, insertedText);
        send(&ev);
    } else if (insertedText.isEmpty()) {
        QAccessibleTextRemoveEvent ev(m_box, at, removedText);
        send(&ev);
    } else {
        QAccessibleTextUpdateEvent ev(m_box, at, removedText, insertedText);
        send(&ev);
    }
}

void TextBoxAccessibleEvents::replaced()
{
    if (m_box->isFrozen())
        return;
    // Kept up also while nobody listens (once per refill, not per key), so that the first edit
    // told afterwards is told as itself.
    const QString old = m_known ? m_text : QString();
    const AccessibleText now = windowOf(m_box);
    const bool same = m_known && now.firstByte() == m_firstByte && now.text() == old;
    remember(now);
    if (!listened() || same)
        return; // nothing that is read has changed
    QAccessibleTextUpdateEvent ev(m_box, 0, old, now.text());
    send(&ev);
}
