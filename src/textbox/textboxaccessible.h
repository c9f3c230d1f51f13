#pragma once

#include "linestore.h"
#include "utf8window.h"

#include <QAccessibleWidget>

class TextBox;

// What assistive technology sees of a text box: editable text, or static text in a read-only
// box (also marked read-only), named by its accessible name or else its object name.
//
// A box may hold gigabytes, and this interface counts in int UTF-16 units, so its text is a
// window of the store: the block of WindowBytes bytes that holds the caret and one block either
// side of it, cut at characters, with each CR LF as one LF. Offsets count from the window's start,
// which stays put while the caret stays in its block; a text of up to two blocks is exposed whole.
class TextBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    static constexpr qint64 WindowBytes = 8192;

    explicit TextBoxAccessible(TextBox *box);

    static QAccessibleInterface *factory(const QString &className, QObject *object);
    static int cursorIndex(const TextBox *box);
    static void fillSelectionEvent(const TextBox *box, QAccessibleTextSelectionEvent *event);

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
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    struct Window
    {
        qint64 firstByte = 0;
        rq54::Utf8Window text;
    };
    static Window window(const TextBox *box);
    static int indexOf(const TextBox *box, const Window &w, rq54::TextPos pos);
    static rq54::TextPos posOf(const TextBox *box, const Window &w, int index);
    TextBox *box() const;
};
