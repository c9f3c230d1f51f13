// SPDX-License-Identifier: MIT
#pragma once

#include "editcursor.h"
#include "linestore.h"
#include "segmentlayout.h"
#include "texteditor.h"

#include <QByteArray>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSocketNotifier>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <optional>

class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

namespace rq54 {

// What a control asks of the view that shows it. Every call is made at once, on the GUI thread,
// from inside the control's own step, so that the view is in step with the control before the
// step returns (and a failure thrown by a step unwinds through no signal).
class TextControlHost
{
public:
    // The pixels the text is shown in.
    virtual QSize viewportSize() const = 0;
    // The view's picture is out of date.
    virtual void requestUpdate() = 0;
    // The scroll ranges or positions changed (see maxTopLine(), maxViewLeft()).
    virtual void setScrollBars() = 0;
    // After every move of the caret and every edit.
    virtual void notifyCaretMoved() = 0;
    // After a move of the caret that changed or dropped the selection.
    virtual void notifySelectionMoved() = 0;
    virtual void notifyTextEdited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted) = 0;
    virtual void notifyTextReplaced() = 0;

protected:
    virtual ~TextControlHost() = default;
};

// Everything a text box does apart from being a widget: the store and its layout cache, the caret
// and the selection, keys (through the key table), the clipboard, undo, input methods, and the
// scroll position in lines and pixels. It reads no widget, so it works and is tested without one;
// the widget feeds it events and paints what it holds.
class TextControl : public QObject, private LineStoreObserver
{
    Q_OBJECT

public:
    static constexpr int LeftMargin = 3;

    TextControl(qint64 segmentBytes, TextControlHost &host, QObject *parent = nullptr);
    ~TextControl() override;

    // See TextBox::Lines(): filled or replaced from outside at any time.
    LineStore &Lines() noexcept { return m_lines; }
    const LineStore &Lines() const noexcept { return m_lines; }
    SegmentLayout &layout() noexcept { return m_layout; }
    const SegmentLayout &layout() const noexcept { return m_layout; }
    void Clear();

    QString plainText() const;
    void setPlainText(const QString &text);

    bool isReadOnly() const noexcept { return m_readOnly; }
    void setReadOnly(bool readOnly);
    void setWantReturns(bool want) noexcept { m_wantReturns = want; }
    bool wantReturns() const noexcept { return m_wantReturns; }
    const QFont &font() const noexcept { return m_font; }
    void setFont(const QFont &font);

    // See TextBox::setFrozen(). Freezing and unfreezing are the GUI thread's; isFrozen() may be
    // asked from the thread that changes the store meanwhile.
    void setFrozen(bool frozen);
    bool isFrozen() const noexcept { return m_frozen.load(std::memory_order_acquire); }
    // Brings the control's own state in line with the store after a change made from outside;
    // only ever from an event or a command, never from a question.
    void sync();

    TextPos cursorPosition() const;
    TextPos anchorPosition() const;
    TextPos selectionStart() const;
    TextPos selectionEnd() const;
    bool hasSelection() const;
    QString selectedText() const;
    // The caret and selection as they are, or as sync() will make them.
    EditCursor current() const;
    // What the view shows: the caret and the selection that were last synced, and the input
    // method's text not yet committed.
    const EditCursor &shownCursor() const noexcept { return m_edit; }
    const QString &preedit() const noexcept { return m_preedit; }
    void setCursorPosition(TextPos pos);
    void setSelection(TextPos anchor, TextPos cursor);
    // The caret moved to to; keepAnchor: the selection grows or shrinks to it.
    void moveCursor(TextPos to, bool keepAnchor, bool keepDesiredX = false);
    // Selects the word at pos, as a double click does.
    void selectWordAt(TextPos pos);
    TextPos clampedPosition(TextPos pos) const;
    TextPos positionOfOffset(qint64 byteOffset) const;
    std::unique_ptr<QMimeData> createSelectionMimeData() const;

    bool canUndo() const noexcept;
    bool canRedo() const noexcept;

    // The first line in view, as it is or as sync() will make it.
    qint64 topLine() const;
    qint64 firstVisibleLine() const;
    // Sets the first line in view as a scroll bar asks, unclamped.
    void setTopLine(qint64 line) noexcept { m_topLine = line; }
    void scrollToLine(qint64 line);
    qint64 maxTopLine() const;
    qint64 maxViewLeft() const noexcept { return m_maxX; }
    int lineHeight() const;
    int visibleLineCount() const;
    // Works out the scroll ranges and clamps the view into them, then has the host show them.
    void updateScrollBars();
    void markScrollBarsDirty() noexcept { m_scrollBarsDirty = true; }
    // Around a paint: before it the store's changes are caught up and the bars set; after it, the
    // segments measured while painting may have widened the text or moved the view's edge (true:
    // the edge moved, so what was painted is out of date).
    void beginPaint();
    bool endPaint();

    // Viewport geometry, as TextBox's.
    QRect cursorRect() const;
    TextPos positionAt(QPoint viewportPoint) const;
    QRect characterRect(TextPos pos) const;

    // Input. Each answers whether the control took it (what it does not take belongs to the view).
    bool shortcutOverride(const QKeyEvent *event) const;
    bool keyPress(const QKeyEvent *event);
    bool inputMethodEvent(const QInputMethodEvent *event);
    // The queries the control answers, in viewport coordinates; none for the rest.
    std::optional<QVariant> inputMethodQuery(Qt::InputMethodQuery query) const;
    // A middle click at pos: inserts the primary selection there, where there is one to paste.
    bool pasteSelectionAt(TextPos pos);

public Q_SLOTS:
    void copy();
    void cut();
    void paste();
    void undo();
    void redo();
    void selectAll();
    void deleteSelection();

private:
    // The store's change notice, made from inside its noexcept commit: it must neither allocate
    // nor throw, so it only raises m_syncQueued and wakes the event loop through m_wakeFd.
    void linesChanged() noexcept override;
    // The notice's other half, run by the event loop once per burst of changes.
    void catchUp();
    // The store changed from outside since the control last looked: what it holds of it is void.
    bool stale() const noexcept;
    void ensureCursorVisible();
    void cursorMoved();

    // Replaces the selection with text (any line breaks: CR LF, LF or CR all start new lines).
    void insertText(const QString &text, bool typing = false);
    // Deletes from the caret to other, as Backspace and Delete do without a selection.
    void deleteTo(TextPos other);
    void replaceBytes(qint64 from, qint64 to, const QByteArray &text, bool typing);
    // Shows an edit made to the store through the control, and tells of it.
    void edited(const std::optional<TextEditor::Outcome> &outcome);
    void updatePrimarySelection();

    TextControlHost &m_host;
    LineStore m_lines;
    SegmentLayout m_layout;
    QFont m_font;
    // Read from whichever thread changes the store while the control is frozen.
    std::atomic<bool> m_frozen = false;
    std::atomic<bool> m_syncQueued = false;
    bool m_readOnly = false;
    bool m_wantReturns = false;

    // The state below belongs to the store's revision m_revision.
    quint64 m_revision = 0;
    EditCursor m_edit;
    TextEditor m_editor;
    qint64 m_topLine = 0;
    QString m_preedit;

    // What the control last made the primary selection; the clipboard owns and deletes it.
    QPointer<QMimeData> m_primary;

    qint64 m_maxX = 0;
    bool m_scrollBarsDirty = true;

    // An eventfd, made with the control so that waking the event loop later allocates nothing.
    struct WakeFd
    {
        WakeFd();
        ~WakeFd();
        WakeFd(const WakeFd &) = delete;
        WakeFd &operator=(const WakeFd &) = delete;
        int fd;
    } m_wakeFd;
    // Declared after the fd, so that it stops watching before the fd is closed.
    QSocketNotifier m_wake;
};

} // namespace rq54
