#pragma once

#include "linestore.h"
#include "utf8window.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QByteArray>
#include <QPointer>
#include <QPixmap>
#include <QString>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

class QMenu;
class QMimeData;
class QTextLayout;

// A multi-line text box over a line store: lines never wrap, both scroll bars, read-only or
// editable. The store is the one place the box's text lives; every edit goes into it at once, so
// its lines always equal what the box shows.
//
// Only what is in view is laid out. A line is cut into segments of about SegmentBytes bytes,
// each laid out on its own when it comes into view; a line keeps the measured width of each such
// segment, and estimates the widths of those never seen from their byte length. So the cost of a
// paint does not depend on how long the lines in view are, and Qt only ever sees coordinates
// relative to one segment (its fixed-point text coordinates overflow at a few million pixels).
// Shaping and bidirectional ordering therefore run within a segment: a ligature or right-to-left
// run that straddles a segment boundary (every 1 KiB of a long line) is shaped as two pieces, and
// in a line longer than one segment tab stops are counted from the start of each segment.
class TextBox : public QAbstractScrollArea, private rq54::LineStoreObserver
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plainText WRITE setPlainText)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)

public:
    static constexpr qint64 SegmentBytes = 1024;

    explicit TextBox(QWidget *parent = nullptr);
    ~TextBox() override;

    // The store may be filled or replaced from outside at any time (the window loads files into
    // it); the box notices on the store's next change, drops its selection, clamps its caret and
    // forgets its caches.
    rq54::LineStore &Lines() noexcept { return m_lines; }
    const rq54::LineStore &Lines() const noexcept { return m_lines; }
    void Clear();

    // The whole text, lines joined by CR LF; for tests, the form and small texts.
    QString plainText() const;
    void setPlainText(const QString &text);

    bool isReadOnly() const noexcept { return m_readOnly; }
    void setReadOnly(bool readOnly);
    // Off: Enter does nothing at all (it is taken, so it reaches no button either). On: Enter
    // inserts a line break in an editable box.
    void setWantReturns(bool want) noexcept { m_wantReturns = want; }
    bool wantReturns() const noexcept { return m_wantReturns; }
    // Lines never wrap in this box: only false is supported, true is ignored.
    void setWordWrap(bool wrap) noexcept { Q_UNUSED(wrap); }
    bool wordWrap() const noexcept { return false; }
    // Off: the box takes the focus only when clicked, never by Tab.
    void setTabStop(bool tabStop);

    rq54::TextPos cursorPosition() const;
    // Moves the caret (clamped into the text) and drops the selection; brings it into view.
    void setCursorPosition(rq54::TextPos pos);
    rq54::TextPos anchorPosition() const;
    // Selects from anchor to cursor; the caret ends at cursor.
    void setSelection(rq54::TextPos anchor, rq54::TextPos cursor);
    rq54::TextPos selectionStart() const noexcept { return std::min(m_anchor, m_cursor); }
    rq54::TextPos selectionEnd() const noexcept { return std::max(m_anchor, m_cursor); }
    bool hasSelection() const noexcept { return m_anchor != m_cursor; }
    // The selected text, lines joined by CR LF.
    QString selectedText() const;
    // Mime data that reads the selection only when asked for its text, and then the selection
    // the box has at that moment (none once the box is gone): this is what the box offers as the
    // primary selection, so that selecting never copies the text.
    std::unique_ptr<QMimeData> createSelectionMimeData() const;
    qint64 firstVisibleLine() const;
    // The view's left edge, in pixels from the start of the lines.
    qint64 horizontalOffset() const;
    // Scrolls so that line is the first in view (clamped).
    void scrollToLine(qint64 line);

    bool canUndo() const noexcept { return m_undoDone > 0; }
    bool canRedo() const noexcept { return m_undoDone < m_undo.size(); }

    // The menu the box shows on a right click: Undo, Redo, Cut, Copy, Paste, Delete, Select All,
    // each enabled where it applies; only Copy and Select All in a read-only box.
    std::unique_ptr<QMenu> createStandardContextMenu();

    // Viewport geometry of the caret, for input methods and assistive technology.
    QRect cursorRect() const;
    // Where a viewport point falls in the text.
    rq54::TextPos positionAt(QPoint viewportPoint) const;
    // A viewport rectangle of the character at pos (empty width at a line's end).
    QRect characterRect(rq54::TextPos pos) const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // pos moved into the text: a line that exists, a byte offset on a character's first byte.
    rq54::TextPos clampedPosition(rq54::TextPos pos) const;
    // The position of a byte offset in Lines().bytes() (not clamped: an offset inside a line break
    // gives a byte past the line's end).
    rq54::TextPos positionOfOffset(qint64 byteOffset) const;

    // While frozen the box leaves its store alone on every path, so another thread may fill it:
    // it shows the picture it had when frozen and takes no input. The store's change notice may
    // then come from that thread; it is only noted. Unfreezing (on the GUI thread, once the other
    // thread is done with the store) catches up with the store as after any outside change.
    void setFrozen(bool frozen);
    bool isFrozen() const noexcept { return m_frozen.load(std::memory_order_relaxed); }

Q_SIGNALS:
    // After every edit made through the box (keys, clipboard, undo, redo, input methods): at
    // byteOffset in Lines().bytes(), the bytes removed there and those inserted in their place.
    void textEdited(qint64 byteOffset, const QByteArray &removed, const QByteArray &inserted);
    // Once per change of the store made from outside, when that change is complete (on the next
    // turn of the event loop, or the next call that needs the text), never once per line.
    void textReplaced();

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
    class SelectionMimeData;

    // One laid-out piece of a line: its display text and where each UTF-16 unit starts in bytes.
    struct Segment
    {
        qint64 firstByte = 0;
        qint64 endByte = 0;
        rq54::Utf8Window window; // byte offsets relative to firstByte
        std::unique_ptr<QTextLayout> layout;
        qreal width = 0;
        quint64 lastUse = 0;
    };
    // Widths along one line: measured per segment where laid out, estimated elsewhere.
    struct LineGeometry
    {
        std::vector<float> widths; // < 0: not measured yet
        // The segments' widths (measured, or estimated from their bytes) as a Fenwick tree, so
        // that where a segment starts, and which segment holds an x, cost the logarithm of the
        // line's length and a newly measured segment does not add the whole line up again.
        std::vector<double> tree; // 1-based, widths.size() + 1 entries
        double total = 0;
        bool treeDirty = true;
        quint64 lastUse = 0;
    };
    struct UndoStep
    {
        qint64 offset = 0; // absolute byte offset in the store
        QByteArray removed;
        QByteArray inserted;
        qint64 anchorBefore = 0;
        qint64 cursorBefore = 0;
        bool typing = false;
        bool wasEmpty = false;
    };
    enum class Move { Left, Right, WordLeft, WordRight, Up, Down, Home, End, PageUp, PageDown, DocStart, DocEnd };

    void linesChanged() override;
    // Brings caches in line with the store after a change made from outside.
    void sync() const;
    void resetCaches() const;
    void updateScrollBars() const;
    void applyScrollBarValues() const;

    qint64 segmentCount(qint64 line) const;
    qint64 segmentStart(qint64 line, qint64 k) const;
    qint64 segmentOf(qint64 line, qint64 byte) const;
    LineGeometry &geometry(qint64 line) const;
    LineGeometry &sums(qint64 line) const;
    double estimatedWidth(qint64 line, size_t k, size_t n) const;
    // x of segment k's start, from the line's start; k may be the segment count (the line's end).
    double segmentX(qint64 line, qint64 k) const;
    // The segment holding x: the last whose start is at or left of it (the first for x < 0).
    qint64 segmentAtX(qint64 line, double x) const;
    Segment &segment(qint64 line, qint64 k) const;
    double lineWidth(qint64 line) const;
    double xOf(rq54::TextPos pos) const;
    qint64 byteAtX(qint64 line, double x) const;
    void measureAroundCaret(double span) const;

    qint64 clampByte(qint64 line, qint64 byte) const;
    rq54::TextPos clamp(rq54::TextPos pos) const;
    qint64 nextGrapheme(qint64 line, qint64 byte, bool forward) const;
    qint64 nextWord(qint64 line, qint64 byte, bool forward) const;
    std::pair<qint64, qint64> wordAt(rq54::TextPos pos) const;
    rq54::TextPos moved(rq54::TextPos from, Move move) const;
    void moveCursor(rq54::TextPos to, bool keepAnchor, bool keepDesiredX = false);
    int visibleLineCount() const;
    int lineHeight() const;
    void ensureCursorVisible();
    void cursorMoved();

    // Replaces the selection with text (any line breaks: CR LF, LF or CR all start new lines).
    void insertText(const QString &text, bool typing = false);
    // Deletes from the caret to other, as Backspace and Delete do without a selection.
    void deleteTo(rq54::TextPos other);
    void replaceBytes(qint64 from, qint64 to, const QByteArray &text, bool typing);
    void applyStep(qint64 offset, qint64 removeLength, const QByteArray &insert);
    rq54::TextPos posFromOffset(qint64 offset) const;
    bool handleEditKey(QKeyEvent *event);
    void updatePrimarySelection();
    void resetBlink();
    void emitEdited(qint64 offset, QByteArray removed, QByteArray inserted, bool wasEmpty, bool nowEmpty);
    QString surroundingText(qint64 *startByte) const;

    rq54::LineStore m_lines;
    // Read from whichever thread changes the store while the box is frozen.
    std::atomic<bool> m_frozen = false;
    std::atomic<bool> m_changedWhileFrozen = false;
    QPixmap m_frozenPicture;
    bool m_syncQueued = false;
    bool m_readOnly = false;
    bool m_wantReturns = false;

    rq54::TextPos m_cursor;
    rq54::TextPos m_anchor;
    double m_desiredX = -1;
    QString m_preedit;

    // What the box last made the primary selection; the clipboard owns and deletes it.
    QPointer<QMimeData> m_primary;

    std::vector<UndoStep> m_undo;
    size_t m_undoDone = 0;

    bool m_selecting = false;
    bool m_caretOn = true;
    QBasicTimer m_blink;
    QBasicTimer m_dragScroll;
    QPoint m_dragPoint;

    // View state and caches: rebuilt from the store when its revision moves on.
    mutable quint64 m_revision = 0;
    mutable qint64 m_topLine = 0;
    mutable qint64 m_xOffset = 0;
    mutable qint64 m_maxX = 0;
    mutable qint64 m_longestLine = -1;
    mutable double m_widestMeasured = 0;
    mutable bool m_scrollBarsDirty = true;
    mutable bool m_settingBars = false;
    mutable quint64 m_useClock = 0;
    mutable std::unordered_map<qint64, LineGeometry> m_geometry;
    mutable std::unordered_map<quint64, std::unique_ptr<Segment>> m_segments; // key: line, segment
    mutable qreal m_avgCharWidth = 8;
};
