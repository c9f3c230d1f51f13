// SPDX-License-Identifier: MIT
#pragma once

#include "editcursor.h"
#include "linestore.h"
#include "segmentlayout.h"
#include "textcontrol.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QPixmap>
#include <QString>

#include <memory>

class QMenu;
class QMimeData;

// A multi-line text box over a line store: lines never wrap, both scroll bars, read-only or
// editable. The store is the one place the box's text lives; every edit goes into it at once, so
// its lines always equal what the box shows. Only what is in view is laid out (see SegmentLayout),
// so neither a paint nor a key costs more on a longer text.
//
// The box itself only takes events in and paints; what it does with them is its control's
// (rq54::TextControl, which needs no widget), and the jobs behind that are units of their own:
// the layout cache, text navigation, the edit cursor and its moves, the undo stack, the key
// table, the selection's mime data and the input-method glue.
class TextBox : public QAbstractScrollArea, private rq54::TextControlHost
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plainText WRITE setPlainText)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)

public:
    static constexpr qint64 SegmentBytes = rq54::SegmentLayout::DefaultSegmentBytes;

    explicit TextBox(QWidget *parent = nullptr);
    // Lays lines out in segments of about segmentBytes bytes (tests reach every segment boundary
    // of a short text with tiny ones).
    TextBox(qint64 segmentBytes, QWidget *parent);
    ~TextBox() override;

    // The store may be filled or replaced from outside at any time (the window loads files into
    // it); the box notices on the store's next change, drops its selection, clamps its caret,
    // forgets its undo history and its caches. Reading or changing it is the caller's business
    // while the box is frozen.
    rq54::LineStore &Lines() noexcept { return m_control.Lines(); }
    const rq54::LineStore &Lines() const noexcept { return m_control.Lines(); }
    void Clear() { m_control.Clear(); }

    // The whole text, lines joined by CR LF; for tests, the form and small texts.
    QString plainText() const { return m_control.plainText(); }
    void setPlainText(const QString &text) { m_control.setPlainText(text); }

    bool isReadOnly() const noexcept { return m_control.isReadOnly(); }
    void setReadOnly(bool readOnly);
    // Off: Enter does nothing at all (it is taken, so it reaches no button either). On: Enter
    // inserts a line break in an editable box.
    void setWantReturns(bool want) noexcept { m_control.setWantReturns(want); }
    bool wantReturns() const noexcept { return m_control.wantReturns(); }
    // Lines never wrap in this box: only false is supported, true is ignored.
    void setWordWrap(bool wrap) noexcept { Q_UNUSED(wrap); }
    bool wordWrap() const noexcept { return false; }
    // Off: the box takes the focus only when clicked, never by Tab.
    void setTabStop(bool tabStop);

    rq54::TextPos cursorPosition() const { return m_control.cursorPosition(); }
    // Moves the caret (clamped into the text) and drops the selection; brings it into view.
    void setCursorPosition(rq54::TextPos pos) { m_control.setCursorPosition(pos); }
    rq54::TextPos anchorPosition() const { return m_control.anchorPosition(); }
    // Selects from anchor to cursor; the caret ends at cursor.
    void setSelection(rq54::TextPos anchor, rq54::TextPos cursor) { m_control.setSelection(anchor, cursor); }
    rq54::TextPos selectionStart() const { return m_control.selectionStart(); }
    rq54::TextPos selectionEnd() const { return m_control.selectionEnd(); }
    bool hasSelection() const { return m_control.hasSelection(); }
    // The selected text, lines joined by CR LF.
    QString selectedText() const { return m_control.selectedText(); }
    // Mime data that reads the selection only when asked for its text, and then the selection
    // the box has at that moment (none once the box is gone): this is what the box offers as the
    // primary selection, so that selecting never copies the text.
    std::unique_ptr<QMimeData> createSelectionMimeData() const;
    qint64 firstVisibleLine() const { return m_control.firstVisibleLine(); }
    // The view's left edge, in pixels from the start of the lines.
    qint64 horizontalOffset() const { return m_control.layout().viewLeft(); }
    // Scrolls so that line is the first in view (clamped).
    void scrollToLine(qint64 line) { m_control.scrollToLine(line); }

    bool canUndo() const noexcept { return m_control.canUndo(); }
    bool canRedo() const noexcept { return m_control.canRedo(); }

    // The menu the box shows on a right click: Undo, Redo, Cut, Copy, Paste, Delete, Select All,
    // each enabled where it applies; only Copy and Select All in a read-only box.
    std::unique_ptr<QMenu> createStandardContextMenu();

    // Viewport geometry of the caret, for input methods and assistive technology.
    QRect cursorRect() const { return m_control.cursorRect(); }
    // Where a viewport point falls in the text.
    rq54::TextPos positionAt(QPoint viewportPoint) const { return m_control.positionAt(viewportPoint); }
    // A viewport rectangle of the character at pos (empty width at a line's end).
    QRect characterRect(rq54::TextPos pos) const { return m_control.characterRect(pos); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // pos moved into the text: a line that exists, a byte offset on a character's first byte.
    rq54::TextPos clampedPosition(rq54::TextPos pos) const { return m_control.clampedPosition(pos); }
    // The position of a byte offset in Lines().bytes() (not clamped: an offset inside a line break
    // gives a byte past the line's end).
    rq54::TextPos positionOfOffset(qint64 byteOffset) const { return m_control.positionOfOffset(byteOffset); }

    // While frozen the box leaves its store alone on every path, so another thread may fill it:
    // it shows the picture it had when frozen and takes no input. The store's change notice may
    // then come from that thread; it is let go unanswered. Unfreezing (on the GUI thread, once the
    // other thread is done with the store) catches up with the store as after any outside change.
    void setFrozen(bool frozen);
    bool isFrozen() const noexcept { return m_control.isFrozen(); }

Q_SIGNALS:
    // After every edit made through the box (keys, clipboard, undo, redo, input methods): at
    // byteOffset in Lines().bytes(), the bytes removed there and those inserted in their place.
    void textEdited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted);
    // Once per change of the store made from outside, when that change is complete (on the next
    // turn of the event loop, or the next event that needs the text), never once per line.
    void textReplaced();
    // After every move of the caret, also by an edit; then, where the move changed or dropped the
    // selection, selectionMoved(). Assistive technology is told of both (TextBoxAccessibleEvents).
    void cursorMoved();
    void selectionMoved();

public Q_SLOTS:
    void copy();
    void cut();
    void paste();
    void undo();
    void redo();
    void selectAll();
    void deleteSelection();

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // What the control asks of the widget.
    QSize viewportSize() const override;
    void requestUpdate() override;
    void setScrollBars() override;
    void notifyCaretMoved() override;
    void notifySelectionMoved() override;
    void notifyTextEdited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted) override;
    void notifyTextReplaced() override;

    void resetBlink();
    struct PaintStyle;
    void paintLine(QPainter &painter, qint64 line, int y, const rq54::EditCursor &cursor, const PaintStyle &style);

    rq54::TextControl m_control;
    QPixmap m_frozenPicture;
    bool m_settingBars = false;
    bool m_selecting = false;
    bool m_caretOn = true;
    QBasicTimer m_blink;
    QBasicTimer m_dragScroll;
    QPoint m_dragPoint;
};
