// SPDX-License-Identifier: MIT
#include "textboxaccessible.h"

#include "textbox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QInputMethodEvent>

#include <algorithm>

using rq54::AccessibleText;
using namespace Qt::StringLiterals;
using rq54::TextPos;

TextBoxAccessible::TextBoxAccessible(TextBox *box, qint64 pieceBytes)
    : QAccessibleWidget(box, QAccessible::EditableText), m_pieceBytes(std::max<qint64>(1, pieceBytes))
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

AccessibleText readableOf(const TextBox *box, qint64 pieceBytes = AccessibleText::DefaultPieceBytes)
{
    if (box->isFrozen())
        return {};
    return AccessibleText(box->Lines(), pieceBytes);
}

} // namespace

AccessibleText TextBoxAccessible::readable() const
{
    // Whoever asks about the text listens to its changes too.
    TextBoxAccessibleEvents::attach(box());
    if (box()->isFrozen())
        return {};
    return AccessibleText(box()->Lines(), m_pieceBytes, &m_memo);
}

TextPos TextBoxAccessible::positionOf(const AccessibleText &w, int index) const
{
    return box()->clampedPosition(box()->positionOfOffset(w.byteAt(index)));
}

QAccessible::Role TextBoxAccessible::role() const
{
    return QAccessible::EditableText;
}

bool TextBoxAccessible::editable() const
{
    return !box()->isReadOnly() && !box()->isFrozen();
}

QAccessible::State TextBoxAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = box()->isReadOnly();
    s.editable = editable();
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TextBoxAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Value) {
        // The whole text, as Qt's editor gives it, while that stays a text to hand around; of a
        // larger one the caret's line, which is what a reader of the value wants there.
        const AccessibleText w = readable();
        if (w.size() <= TextBoxAccessibleEvents::KeptUnits)
            return w.text();
        return w.textOf(w.at(w.indexOf(caretByte(box())), QAccessible::LineBoundary));
    }
    return QAccessibleWidget::text(t);
}

void *TextBoxAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    // A frozen box takes no edit, so while frozen it offers none: a call that still came would be
    // answered as done by Qt's bridge, which always answers so, though nothing changed.
    if (t == QAccessible::EditableTextInterface && editable())
        return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

void TextBoxAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || box()->isFrozen() || !box()->hasSelection())
        return;
    const AccessibleText w = readable();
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
    const AccessibleText w = readable();
    box()->setSelection(positionOf(w, startOffset), positionOf(w, endOffset));
}

int TextBoxAccessible::cursorPosition() const
{
    if (box()->isFrozen())
        return 0;
    const AccessibleText w = readable();
    if (box()->Lines().Count())
        w.lineNumbered(box()->cursorPosition().line); // the line a reader asks about next
    return w.indexOf(caretByte(box()));
}

void TextBoxAccessible::setCursorPosition(int position)
{
    if (box()->isFrozen())
        return;
    box()->setCursorPosition(positionOf(readable(), position));
}

QString TextBoxAccessible::text(int startOffset, int endOffset) const
{
    const AccessibleText w = readable();
    startOffset = std::clamp(startOffset, 0, w.size());
    // -1 as the end is the end of the text, as AT-SPI's callers mean it
    endOffset = endOffset < 0 ? w.size() : std::clamp(endOffset, startOffset, w.size());
    return w.textOf({startOffset, endOffset});
}

QString TextBoxAccessible::item(Lookup lookup, int offset, QAccessible::TextBoundaryType kind, int *startOffset,
                                int *endOffset) const
{
    const AccessibleText w = readable();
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

namespace {

// The attributes Qt's own editor gives every character of a plain text, in its words and order:
// the box's font, on the baseline, aligned left.
QString plainTextAttributes(const QFont &font)
{
    QString attributes;
    QString family = font.families().value(0);
    if (!family.isEmpty()) {
        for (const QChar special : {u'\\', u':', u',', u'=', u';', u'"'})
            family.replace(special, QString(u'\\') + special);
        attributes += u"font-family:\""_s + family + u"\";"_s;
    }
    if (const int size = int(font.pointSize()); size != 0)
        attributes += u"font-size:%1pt;"_s.arg(size);
    attributes += font.weight() > QFont::Normal ? u"font-weight:bold;"_s : u"font-weight:normal;"_s;
    attributes += font.style() == QFont::StyleItalic    ? u"font-style:italic;"_s
                  : font.style() == QFont::StyleOblique ? u"font-style:oblique;"_s
                                                        : u"font-style:normal;"_s;
    attributes += u"text-position:baseline;text-align:left;"_s;
    return attributes;
}

} // namespace

QString TextBoxAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    const AccessibleText w = readable();
    if (offset == -2)
        offset = box()->isFrozen() ? 0 : w.indexOf(caretByte(box()));
    const AccessibleText::Range run = w.attributeRun(offset);
    *startOffset = run.start;
    *endOffset = run.end;
    return run.start < 0 ? QString() : plainTextAttributes(box()->font());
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
    const AccessibleText w = readable();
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
    connect(box, &TextBox::cursorMoved, this, &TextBoxAccessibleEvents::cursorMoved);
    connect(box, &TextBox::selectionMoved, this, &TextBoxAccessibleEvents::selectionMoved);
    if (!box->isFrozen())
        remember(readableOf(box));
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
    m_revision = m_box->Lines().revision();
    m_size = now.size();
    m_text = now.size() <= KeptUnits ? now.text() : QString();
}

QString TextBoxAccessibleEvents::told() const
{
    if (m_text.size() == m_size)
        return m_text;
    // Qt's own editor, which keeps nothing of a removed text, tells it as blanks of its length.
    return QString(std::min(m_size, AnnouncedUnits), u' ');
}

void TextBoxAccessibleEvents::edited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted)
{
    if (m_box->isFrozen())
        return;
    if (!listened()) {
        m_known = false;
        return;
    }
    if (!m_known) {
        replaced();
        return;
    }
    // Positions and texts as the text read shows them (a CR LF is one LF there, and the break
    // after the last line is no text): the inserted text read out of the store, the removed one
    // decoded from what the edit removed, each only as far as an announcement carries.
    const AccessibleText now = readableOf(m_box);
    const int at = now.indexOf(byteOffset);
    const int insertedEnd = now.indexOf(byteOffset + qint64(inserted.size()));
    const QString insertedText = now.textOf({at, std::min(insertedEnd, at + AnnouncedUnits)});
    const QByteArrayView removedShown = QByteArrayView(removed).first(std::min(removed.size(), 4 * qsizetype(AnnouncedUnits)));
    const QString removedText = rq54::Utf8Window::decode(removedShown, rq54::Utf8Window::Mode::Accessible).text.left(AnnouncedUnits);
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
    const bool same = m_known && m_revision == m_box->Lines().revision();
    const QString old = m_known ? told() : QString();
    const AccessibleText now = readableOf(m_box);
    remember(now);
    if (!listened() || same)
        return; // nothing that is read has changed
    QAccessibleTextUpdateEvent ev(m_box, 0, old, now.textOf({0, std::min(now.size(), AnnouncedUnits)}));
    send(&ev);
}

const AccessibleText &TextBoxAccessibleEvents::current()
{
    // A caret move that changes the selection is told twice (the caret, the selection): the text
    // is measured once for both.
    if (!m_current || m_currentRevision != m_box->Lines().revision()) {
        m_current = readableOf(m_box);
        m_currentRevision = m_box->Lines().revision();
    }
    return *m_current;
}

void TextBoxAccessibleEvents::cursorMoved()
{
    if (m_box->isFrozen() || !listened())
        return;
    QAccessibleTextCursorEvent ev(m_box, current().indexOf(caretByte(m_box)));
    send(&ev);
}

void TextBoxAccessibleEvents::selectionMoved()
{
    if (m_box->isFrozen() || !listened())
        return;
    const AccessibleText &text = current();
    const rq54::LineStore &lines = m_box->Lines();
    const auto at = [&](TextPos p) { return text.indexOf(lines.Count() ? lines.byteOffset(p) : 0); };
    QAccessibleTextSelectionEvent ev(m_box, at(m_box->selectionStart()), at(m_box->selectionEnd()));
    ev.setCursorPosition(text.indexOf(caretByte(m_box)));
    send(&ev);
}
