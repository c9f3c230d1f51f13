// SPDX-License-Identifier: MIT
#pragma once

#include "accessibletext.h"

#include <QAccessibleWidget>
#include <QObject>
#include <QString>

#include <optional>

class TextBox;

// What assistive technology sees of a text box, as of Qt's own plain text editor: editable text
// (also when read-only, then with the read-only state), named only by its accessible name, with
// the editable text interface on an editable box. The text is the whole store, as AccessibleText
// reads it; while the box is frozen (its store in another thread's hands) the text is empty and
// nothing changes.
class TextBoxAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface
{
public:
    explicit TextBoxAccessible(TextBox *box, qint64 pieceBytes = rq54::AccessibleText::DefaultPieceBytes);

    // Has Qt take this interface for every text box from now on. The box itself does not know
    // of it; whoever shows boxes to assistive technology calls this first (the main window does).
    static void install();
    static QAccessibleInterface *factory(const QString &className, QObject *object);

    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    void *interface_cast(QAccessible::InterfaceType t) override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // Edits through the box's own editing, so they can be undone and are announced like typing.
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

private:
    TextBox *box() const;
    bool editable() const;
    rq54::AccessibleText readable() const;
    rq54::TextPos positionOf(const rq54::AccessibleText &w, int index) const;
    using Lookup = rq54::AccessibleText::Range (rq54::AccessibleText::*)(int, QAccessible::TextBoundaryType) const;
    QString item(Lookup lookup, int offset, QAccessible::TextBoundaryType kind, int *startOffset, int *endOffset) const;

    qint64 m_pieceBytes;
    mutable rq54::AccessibleText::Memo m_memo;
};

// Tells assistive technology what changed in a box's text, as Qt's editor does: an insertion, a
// removal or a replacement for each edit, at its place in the text; once the whole text for a
// refill from outside (however many lines it brought). An announcement carries at most
// AnnouncedUnits of a text; the text last told is kept while it is small, so that a refill names
// what it replaced, and told as blanks of its length beyond that, as Qt's editor tells removals.
class TextBoxAccessibleEvents : public QObject
{
    Q_OBJECT

public:
    // Makes the box's one announcer, if it has none yet and someone listens: Qt makes a box's
    // interface also while nobody does, and a box nobody has asked about needs no announcer.
    static void attach(TextBox *box);

    // Where announcements go instead of QAccessible, which passes them on only while assistive
    // technology listens (never on the offscreen platform); for tests. Null: QAccessible again.
    using Sink = void (*)(QAccessibleEvent *event);
    static void setSink(Sink sink) noexcept { s_sink = sink; }

    static bool listened() { return s_sink || QAccessible::isActive(); }

    static constexpr int AnnouncedUnits = 1 << 23;
    static constexpr int KeptUnits = 1 << 16;

private:
    static void send(QAccessibleEvent *event);
    static inline Sink s_sink = nullptr;

    explicit TextBoxAccessibleEvents(TextBox *box);
    void edited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted);
    void replaced();
    void cursorMoved();
    void selectionMoved();
    const rq54::AccessibleText &current();
    void remember(const rq54::AccessibleText &now);
    QString told() const;

    TextBox *m_box;
    bool m_known = false;
    quint64 m_revision = 0;
    int m_size = 0;
    QString m_text;
    std::optional<rq54::AccessibleText> m_current;
    quint64 m_currentRevision = 0;
};
