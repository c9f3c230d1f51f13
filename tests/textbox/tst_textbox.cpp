// SPDX-License-Identifier: MIT
#include "textbox.h"
#include "textboxaccessible.h"

#include "addressspace.h"
#include "allocfail.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <atomic>
#include <memory>
#include <thread>

using rq54::TextPos;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(rq54::TextPos)

namespace rq54 {
char *toString(const TextPos &p)
{
    return QTest::toString(QStringLiteral("(%1, %2)").arg(p.line).arg(p.byte));
}
} // namespace rq54

namespace {

// A window that counts the keys its children let through.
class Window : public QWidget
{
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const int k = event->key();
        if (k != Qt::Key_Shift && k != Qt::Key_Control && k != Qt::Key_Alt && k != Qt::Key_Meta)
            ++keys;
        event->accept();
    }
};

// A font whose advances are whole pixels, so that two renderings of the same text line up exactly.
QFont testFont()
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

struct Fixture
{
    Window window;
    TextBox *box;

    explicit Fixture(const QString &text = {}, QSize size = QSize(320, 160), qint64 segmentBytes = TextBox::SegmentBytes)
        : box(new TextBox(segmentBytes, &window))
    {
        box->setFont(testFont());
        box->setWantReturns(false);
        box->setPlainText(text);
        box->setGeometry(QRect(QPoint(0, 0), size));
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        box->setFocus();
    }
};

QImage render(TextBox *box)
{
    QImage image(box->viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    box->viewport()->render(&image);
    return image;
}

void press(QWidget *w, const QString &keys)
{
    for (const QString &k : keys.split(u' ', Qt::SkipEmptyParts)) {
        if (k.startsWith(u'"')) { // a quoted word is typed
            QTest::keyClicks(w, k.mid(1, k.size() - 2));
            continue;
        }
        const QKeySequence seq = QKeySequence::fromString(k, QKeySequence::PortableText);
        QVERIFY2(!seq.isEmpty(), qPrintable(k));
        QTest::keySequence(w, seq);
    }
}

} // namespace

class TestTextBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The window has Qt take the box's accessible interface; so do these tests.
    void initTestCase() { TextBoxAccessible::install(); }
    void keys_data();
    void keys();
    void readOnlyRefusesEdits_data();
    void readOnlyRefusesEdits();
    void keysThatReachTheWindow_data();
    void keysThatReachTheWindow();
    void pasteLineBreaks_data();
    void pasteLineBreaks();
    void undoRedoRestoresExactText();
    void shownTextFollowsEveryEdit_data();
    void shownTextFollowsEveryEdit();
    void horizontalBarFollowsTheWidestLine_data();
    void horizontalBarFollowsTheWidestLine();
    void endOfAWideLineOfSeveralSegments();
    void clickNextToASegmentBoundary_data();
    void clickNextToASegmentBoundary();
    void outsideChangeClampsCaret_data();
    void outsideChangeClampsCaret();
    void contextMenu_data();
    void contextMenu();
    void controlCharactersDrawnAsSymbols_data();
    void controlCharactersDrawnAsSymbols();
    void inputMethod();
    void tabMovesTheFocus();
    void lastOfTwoMillionLines();
    void farEndOfLongLine();
    void mouseSelection();
    void primarySelection_data();
    void primarySelection();
    void wheelScrolls();
    void accessibility_data();
    void accessibility();
    void accessibleTextOfALongText();
    void editSignalsReplayTheStore();
    void outsideChangeSignalledOnce_data();
    void outsideChangeSignalledOnce();
    void frozenBoxRefilledFromAnotherThread();
    void undoAfterAFailedPaste();
    void rectanglesOfACaretBeyondWhatAnIntHolds();
    void clipboardCarriesLineFeeds_data();
    void clipboardCarriesLineFeeds();
    void scrollRangeEndsAtTheDrawnEnd_data();
    void scrollRangeEndsAtTheDrawnEnd();
    void textAfterARunOfMarksIsDrawn();
    void rectanglesInAnEmptyBox();
    void typingAfterUndoOrRedoIsAStepOfItsOwn_data();
    void typingAfterUndoOrRedoIsAStepOfItsOwn();
    void failedSetPlainTextKeepsTextAndHistory();
    void failedEditAfterTheEventLoopRanKeepsTheBoxWhole_data();
    void failedEditAfterTheEventLoopRanKeepsTheBoxWhole();
    void setPlainTextForgetsTheHistory_data();
    void setPlainTextForgetsTheHistory();
};

void TestTextBox::keys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TextPos>("start");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("result");
    QTest::addColumn<TextPos>("cursor");
    QTest::addColumn<TextPos>("anchor");

    const QString e = QStringLiteral("e\u0301x"); // e + combining acute: one grapheme of 3 bytes
    QTest::newRow("right over a combining mark") << e << TextPos{0, 0} << "Right" << e << TextPos{0, 3} << TextPos{0, 3};
    QTest::newRow("left over an emoji") << QStringLiteral("a\U0001F600") << TextPos{0, 5} << "Left"
                                        << QStringLiteral("a\U0001F600") << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("right at a line's end") << "ab\r\ncd" << TextPos{0, 2} << "Right" << "ab\r\ncd" << TextPos{1, 0} << TextPos{1, 0};
    QTest::newRow("left at a line's start") << "ab\r\ncd" << TextPos{1, 0} << "Left" << "ab\r\ncd" << TextPos{0, 2} << TextPos{0, 2};
    QTest::newRow("end and home") << "hello world" << TextPos{0, 5} << "End" << "hello world" << TextPos{0, 11} << TextPos{0, 11};
    QTest::newRow("home") << "hello world" << TextPos{0, 5} << "Home" << "hello world" << TextPos{0, 0} << TextPos{0, 0};
    QTest::newRow("ctrl+end") << "ab\r\ncd\r\nef" << TextPos{0, 1} << "Ctrl+End" << "ab\r\ncd\r\nef" << TextPos{2, 2} << TextPos{2, 2};
    QTest::newRow("ctrl+home") << "ab\r\ncd\r\nef" << TextPos{2, 1} << "Ctrl+Home" << "ab\r\ncd\r\nef" << TextPos{0, 0} << TextPos{0, 0};
    QTest::newRow("word right") << "foo bar baz" << TextPos{0, 1} << "Ctrl+Right" << "foo bar baz" << TextPos{0, 4} << TextPos{0, 4};
    QTest::newRow("word left") << "foo bar baz" << TextPos{0, 11} << "Ctrl+Left" << "foo bar baz" << TextPos{0, 8} << TextPos{0, 8};
    QTest::newRow("down keeps the column") << "abcdef\r\nab\r\nabcdef" << TextPos{0, 4} << "Down Down"
                                           << "abcdef\r\nab\r\nabcdef" << TextPos{2, 4} << TextPos{2, 4};
    QTest::newRow("up on the first line") << "abc" << TextPos{0, 2} << "Up" << "abc" << TextPos{0, 0} << TextPos{0, 0};
    QTest::newRow("shift+end selects") << "hello" << TextPos{0, 1} << "Shift+End" << "hello" << TextPos{0, 5} << TextPos{0, 1};
    QTest::newRow("shift+left over lines") << "ab\r\ncd" << TextPos{1, 1} << "Shift+Left Shift+Left" << "ab\r\ncd" << TextPos{0, 2} << TextPos{1, 1};
    QTest::newRow("left collapses a selection") << "hello" << TextPos{0, 1} << "Shift+End Left" << "hello" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("select all") << "ab\r\ncd" << TextPos{0, 1} << "Ctrl+A" << "ab\r\ncd" << TextPos{1, 2} << TextPos{0, 0};
    QTest::newRow("typing") << "ab" << TextPos{0, 1} << "\"xy\"" << "axyb" << TextPos{0, 3} << TextPos{0, 3};
    QTest::newRow("typing replaces the selection") << "hello" << TextPos{0, 0} << "Shift+Right Shift+Right \"J\""
                                                   << "Jllo" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("typing into an empty box") << "" << TextPos{0, 0} << "\"hi\"" << "hi" << TextPos{0, 2} << TextPos{0, 2};
    QTest::newRow("backspace joins lines") << "ab\r\ncd" << TextPos{1, 0} << "Backspace" << "abcd" << TextPos{0, 2} << TextPos{0, 2};
    QTest::newRow("backspace takes one code point") << QStringLiteral("e\u0301") << TextPos{0, 3} << "Backspace" << "e"
                                                    << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("delete takes a grapheme") << e << TextPos{0, 0} << "Del" << "x" << TextPos{0, 0} << TextPos{0, 0};
    QTest::newRow("delete joins lines") << "ab\r\ncd" << TextPos{0, 2} << "Del" << "abcd" << TextPos{0, 2} << TextPos{0, 2};
    QTest::newRow("delete a selection over lines") << "ab\r\ncd" << TextPos{0, 1} << "Shift+Down Del" << "ad" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("ctrl+backspace deletes a word") << "foo bar" << TextPos{0, 7} << "Ctrl+Backspace" << "foo " << TextPos{0, 4} << TextPos{0, 4};
    QTest::newRow("enter does nothing") << "ab" << TextPos{0, 1} << "Return Enter" << "ab" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("cut and paste") << "hello" << TextPos{0, 0} << "Shift+Right Ctrl+X End Ctrl+V" << "elloh" << TextPos{0, 5} << TextPos{0, 5};
    QTest::newRow("shift+delete and shift+insert") << "hello" << TextPos{0, 0} << "Shift+Right Shift+Del End Shift+Ins"
                                                   << "elloh" << TextPos{0, 5} << TextPos{0, 5};
    QTest::newRow("copy keeps the text") << "hello" << TextPos{0, 0} << "Shift+End Ctrl+C End Ctrl+V" << "hellohello"
                                         << TextPos{0, 10} << TextPos{0, 10};
    QTest::newRow("ctrl+insert copies") << "ab" << TextPos{0, 0} << "Shift+End Ctrl+Ins End Ctrl+V" << "abab" << TextPos{0, 4} << TextPos{0, 4};
    QTest::newRow("undo and redo") << "ab" << TextPos{0, 2} << "\"cd\" Backspace Ctrl+Z Ctrl+Z Ctrl+Y" << "abcd" << TextPos{0, 4} << TextPos{0, 4};
    // Joining a line that ends in a lone CR to one that starts with a lone LF makes a line break.
    QTest::newRow("backspace between CR and LF") << "a\r\r\n\nb" << TextPos{1, 0} << "Backspace" << "a\r\nb" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("and its undo") << "a\r\r\n\nb" << TextPos{1, 0} << "Backspace Ctrl+Z" << "a\r\r\n\nb" << TextPos{1, 0} << TextPos{1, 0};
    QTest::newRow("and its redo") << "a\r\r\n\nb" << TextPos{1, 0} << "Backspace Ctrl+Z Ctrl+Y" << "a\r\nb" << TextPos{0, 1} << TextPos{0, 1};
    QTest::newRow("ctrl+shift+z redoes") << "ab" << TextPos{0, 0} << "Del Ctrl+Z Ctrl+Shift+Z" << "b" << TextPos{0, 0} << TextPos{0, 0};
}

void TestTextBox::keys()
{
    QFETCH(QString, text);
    QFETCH(TextPos, start);
    QFETCH(QString, keys);
    QFETCH(QString, result);
    QFETCH(TextPos, cursor);
    QFETCH(TextPos, anchor);

    Fixture f(text);
    f.box->setCursorPosition(start);
    QCOMPARE(f.box->cursorPosition(), start);
    press(f.box, keys);
    QCOMPARE(f.box->plainText(), result);
    QCOMPARE(f.box->cursorPosition(), cursor);
    QCOMPARE(f.box->anchorPosition(), anchor);
    QCOMPARE(f.window.keys, 0);
}

void TestTextBox::readOnlyRefusesEdits_data()
{
    QTest::addColumn<QString>("keys");
    QTest::newRow("letters") << "\"qsd\"";
    QTest::newRow("shifted letter") << "Shift+Q";
    QTest::newRow("space") << "Space";
    QTest::newRow("backspace") << "Backspace";
    QTest::newRow("delete") << "Del";
    QTest::newRow("delete a selection") << "Shift+Right Del";
    QTest::newRow("ctrl+backspace") << "Ctrl+Backspace";
    QTest::newRow("cut") << "Shift+Right Ctrl+X";
    QTest::newRow("shift+delete") << "Shift+Right Shift+Del";
    QTest::newRow("paste") << "Ctrl+V";
    QTest::newRow("shift+insert") << "Shift+Ins";
    QTest::newRow("undo") << "Ctrl+Z";
    QTest::newRow("redo") << "Ctrl+Y Ctrl+Shift+Z";
    QTest::newRow("enter") << "Return Enter";
}

void TestTextBox::readOnlyRefusesEdits()
{
    QFETCH(QString, keys);
    Fixture f(QStringLiteral("line one\r\nline two"));
    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    f.box->setReadOnly(true);
    f.box->setCursorPosition({0, 4});
    const quint64 revision = f.box->Lines().revision();
    press(f.box, keys);
    f.box->paste();
    f.box->cut();
    f.box->deleteSelection();
    QCOMPARE(f.box->Lines().revision(), revision);
    QCOMPARE(f.box->plainText(), QStringLiteral("line one\r\nline two"));
    QCOMPARE(f.window.keys, 0);
}

void TestTextBox::keysThatReachTheWindow_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("keys");
    QTest::newRow("alt+letter, read-only") << true << "Alt+S";
    QTest::newRow("alt+letter, editable") << false << "Alt+D";
    QTest::newRow("escape") << false << "Esc";
}

void TestTextBox::keysThatReachTheWindow()
{
    QFETCH(bool, readOnly);
    QFETCH(QString, keys);
    Fixture f(QStringLiteral("text"));
    f.box->setReadOnly(readOnly);
    press(f.box, keys);
    QCOMPARE(f.window.keys, 1);
    QCOMPARE(f.box->plainText(), QStringLiteral("text"));
}

void TestTextBox::pasteLineBreaks_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::newRow("CR LF") << "1\r\n2\r\n";
    QTest::newRow("LF") << "1\n2\n";
    QTest::newRow("CR") << "1\r2\r";
    QTest::newRow("mixed") << "1\n2\r";
}

void TestTextBox::pasteLineBreaks()
{
    QFETCH(QString, pasted);
    Fixture f(QStringLiteral("ab"));
    f.box->setCursorPosition({0, 1});
    QGuiApplication::clipboard()->setText(pasted);
    press(f.box, QStringLiteral("Ctrl+V"));
    const rq54::LineStore &lines = f.box->Lines();
    QCOMPARE(lines.Count(), 3);
    QCOMPARE(lines[0].toByteArray(), QByteArray("a1"));
    QCOMPARE(lines[1].toByteArray(), QByteArray("2"));
    QCOMPARE(lines[2].toByteArray(), QByteArray("b"));
    QCOMPARE(f.box->cursorPosition(), (TextPos{2, 0}));
}

void TestTextBox::undoRedoRestoresExactText()
{
    // From an empty box (zero lines) through one edit of each kind and back, byte for byte.
    Fixture f;
    QGuiApplication::clipboard()->setText(QStringLiteral("x\ny\rz"));
    QList<QByteArray> states{f.box->Lines().bytes().toByteArray()};
    const QStringList edits{QStringLiteral("\"hello\""), QStringLiteral("Ctrl+V"), QStringLiteral("Home Shift+Up Del"),
                            QStringLiteral("Backspace"), QStringLiteral("Ctrl+A \"w\""), QStringLiteral("Ctrl+V"),
                            QStringLiteral("Ctrl+Home Del")};
    for (const QString &edit : edits) {
        press(f.box, edit);
        states.append(f.box->Lines().bytes().toByteArray());
        QVERIFY2(states.last() != states[states.size() - 2], qPrintable(edit));
    }
    for (qsizetype i = states.size() - 2; i >= 0; --i) {
        press(f.box, QStringLiteral("Ctrl+Z"));
        QCOMPARE(f.box->Lines().bytes().toByteArray(), states[i]);
    }
    QCOMPARE(f.box->Lines().Count(), 0);
    QVERIFY(!f.box->canUndo());
    for (qsizetype i = 1; i < states.size(); ++i) {
        press(f.box, QStringLiteral("Ctrl+Y"));
        QCOMPARE(f.box->Lines().bytes().toByteArray(), states[i]);
    }
    QVERIFY(!f.box->canRedo());
}

void TestTextBox::shownTextFollowsEveryEdit_data()
{
    // Tiny segments put a segment boundary next to every edit.
    QTest::addColumn<qint64>("segmentBytes");
    QTest::newRow("1 KiB segments") << TextBox::SegmentBytes;
    QTest::newRow("3-byte segments") << qint64(3);
    QTest::newRow("1-byte segments") << qint64(1);
}

void TestTextBox::shownTextFollowsEveryEdit()
{
    // After each edit the box must draw exactly what a fresh box given the store's text draws:
    // stale segments or widths would show as a difference.
    QFETCH(qint64, segmentBytes);
    const QByteArray longLine = QByteArray("0123456789abcdef").repeated(segmentBytes > 64 ? 300 : 12);
    Fixture f(QString::fromLatin1(longLine) + QStringLiteral("\r\nshort\r\n") + QString::fromLatin1(longLine), {320, 160},
              segmentBytes);
    QGuiApplication::clipboard()->setText(QStringLiteral("P\nQ"));
    const QStringList steps{QStringLiteral("End"), QStringLiteral("\"zz\""), QStringLiteral("Backspace"),
                            QStringLiteral("Ctrl+Home Shift+Down Del"), QStringLiteral("Ctrl+V"),
                            QStringLiteral("Down End Shift+Left Shift+Left Ctrl+X"), QStringLiteral("Ctrl+Z"),
                            QStringLiteral("Ctrl+Z"), QStringLiteral("Ctrl+Y")};
    for (const QString &step : steps) {
        press(f.box, step);
        Fixture fresh(QString::fromUtf8(f.box->Lines().bytes()), {320, 160}, segmentBytes);
        fresh.box->setSelection(f.box->anchorPosition(), f.box->cursorPosition());
        fresh.box->horizontalScrollBar()->setValue(f.box->horizontalScrollBar()->value());
        fresh.box->verticalScrollBar()->setValue(f.box->verticalScrollBar()->value());
        fresh.box->clearFocus();
        f.box->clearFocus();
        QCOMPARE(fresh.box->horizontalOffset(), f.box->horizontalOffset());
        QCOMPARE(fresh.box->firstVisibleLine(), f.box->firstVisibleLine());
        QVERIFY2(render(fresh.box) == render(f.box), qPrintable(step));
        QCOMPARE(QString::fromUtf8(f.box->Lines().bytes()).chopped(2), f.box->plainText());
        f.box->setFocus();
    }
}

void TestTextBox::horizontalBarFollowsTheWidestLine_data()
{
    // Each edit leaves only lines that fit the view, after a wider one was shown and measured.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("keys");
    const QString wide = u"a line of text that runs well past the right edge of the box"_s;
    QTest::newRow("all deleted") << wide << "End Ctrl+A Backspace";
    QTest::newRow("all replaced by a short word") << wide << "End Ctrl+A \"short\"";
    QTest::newRow("the wide line deleted") << u"short\r\n"_s + wide << "Ctrl+End Shift+Home Del";
    QTest::newRow("typing undone") << u"short"_s << "End \"andmorelettersthatmakeitrunpasttherightedge\" Ctrl+Z";
    QTest::newRow("pasted line cut") << u"short"_s << "End Ctrl+V Shift+Home Ctrl+X";
    QTest::newRow("a line of several segments deleted") << u"short\r\n"_s + QString(1500, u'\t') + u"END"_s
                                                        << "Ctrl+End Shift+Home Del";
}

void TestTextBox::horizontalBarFollowsTheWidestLine()
{
    QFETCH(QString, text);
    QFETCH(QString, keys);
    Fixture f(text, QSize(200, 120));
    QGuiApplication::clipboard()->setText(u"a pasted line that is also far too wide for the box"_s);
    press(f.box, keys);
    QVERIFY(f.box->viewport()->width() > 100);
    Fixture fresh(f.box->plainText(), QSize(200, 120));
    QCOMPARE(f.box->horizontalScrollBar()->maximum(), fresh.box->horizontalScrollBar()->maximum());
    QCOMPARE(f.box->horizontalScrollBar()->value(), 0);
    QCOMPARE(f.box->horizontalOffset(), 0);
}

void TestTextBox::endOfAWideLineOfSeveralSegments()
{
    // The tabs make the first line far wider than the second, though it has half its bytes.
    Fixture f(QString(1500, u'\t') + u"END\r\n"_s + QString(3000, u'x'));
    press(f.box, u"End"_s);
    const TextPos end{0, 1503};
    QCOMPARE(f.box->cursorPosition(), end);
    const QRect caret = f.box->cursorRect();
    QVERIFY(caret.x() >= 0 && caret.x() < f.box->viewport()->width());
    QCOMPARE(f.box->positionAt(caret.center()), end);
    // The bar's own end must bring it back into view.
    QScrollBar *bar = f.box->horizontalScrollBar();
    bar->setValue(0);
    bar->setValue(bar->maximum());
    QCOMPARE(f.box->positionAt(caret.center()), end);
}

void TestTextBox::clickNextToASegmentBoundary_data()
{
    // One grapheme whose first part ends exactly where the line's second segment would start.
    QTest::addColumn<QString>("grapheme");
    QTest::addColumn<int>("firstPart"); // its bytes before that boundary
    QTest::newRow("flag") << u"\U0001F1EB\U0001F1F7"_s << 4;
    QTest::newRow("hangul jamo") << u"\u1100\u1161\u11A8"_s << 3;
    QTest::newRow("devanagari spacing mark") << u"\u0915\u093F"_s << 3;
    QTest::newRow("combining mark") << u"e\u0301"_s << 1;
    QTest::newRow("joined emoji, before the joiner") << u"\U0001F469\u200D\U0001F4BB"_s << 4;
    QTest::newRow("joined emoji, after the joiner") << u"\U0001F469\u200D\U0001F4BB"_s << 7;
}

void TestTextBox::clickNextToASegmentBoundary()
{
    QFETCH(QString, grapheme);
    QFETCH(int, firstPart);
    const qint64 start = TextBox::SegmentBytes - firstPart;
    const qint64 end = start + grapheme.toUtf8().size();
    Fixture f(QString(start, u'x') + grapheme + u"y"_s);
    f.box->setCursorPosition({0, end});
    press(f.box, u"Left"_s);
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, start})); // one grapheme to the keyboard too
    const QRect before = f.box->characterRect({0, start});
    const QRect after = f.box->characterRect({0, end});
    for (int x = before.left() - 2; x <= after.left() + 2; ++x) {
        const qint64 byte = f.box->positionAt(QPoint(x, before.center().y())).byte;
        QVERIFY2(byte <= start || byte >= end, qPrintable(QString::number(byte)));
    }
}

void TestTextBox::outsideChangeClampsCaret_data()
{
    // The window refills the store behind the box's back; the box must notice whatever reaches
    // it first, a new font or a program asking for the primary selection.
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("fontChanged");
    QTest::newRow("caret") << false << false;
    QTest::newRow("caret, then a new font") << false << true;
    QTest::newRow("selection") << true << false;
    QTest::newRow("selection, then a new font") << true << true;
}

void TestTextBox::outsideChangeClampsCaret()
{
    QFETCH(bool, selected);
    QFETCH(bool, fontChanged);
    Fixture f(u"one\r\ntwo\r\nthree"_s);
    f.box->setCursorPosition({2, 4});
    press(f.box, u"\"x\""_s);
    QVERIFY(f.box->canUndo());
    if (selected)
        f.box->setSelection({0, 1}, {2, 3});
    const std::unique_ptr<QMimeData> mime = f.box->createSelectionMimeData();
    f.box->Lines().Clear();
    f.box->Lines().Add("ab");
    if (fontChanged) {
        QFont bigger = testFont();
        bigger.setPixelSize(17);
        f.box->setFont(bigger);
    }
    // Nothing of the new text was ever selected, so none of it may be offered.
    QVERIFY(!mime->hasText());
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, 2}));
    QCOMPARE(f.box->anchorPosition(), (TextPos{0, 2}));
    QVERIFY(!f.box->canUndo());
    Fixture fresh(u"ab"_s);
    fresh.box->setFont(f.box->font());
    fresh.box->clearFocus();
    f.box->clearFocus();
    QCOMPARE(render(f.box), render(fresh.box));
    f.box->setFocus();
    press(f.box, u"\"y\" Ctrl+Z Ctrl+Z"_s);
    QCOMPARE(f.box->Lines().bytes().toByteArray(), QByteArray("ab\r\n"));
    press(f.box, u"Ctrl+Y"_s);
    QCOMPARE(f.box->Lines().bytes().toByteArray(), QByteArray("aby\r\n"));
}

void TestTextBox::contextMenu_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("selection");
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QStringList>("disabled");
    QTest::newRow("read-only") << true << true << false << QStringList{u"&Copy"_s, u"Select All"_s} << QStringList{};
    QTest::newRow("read-only, nothing selected") << true << false << false << QStringList{u"Select All"_s}
                                                 << QStringList{u"&Copy"_s};
    QTest::newRow("editable, fresh") << false << false << false << QStringList{u"&Paste"_s, u"Select All"_s}
                                     << QStringList{u"&Undo"_s, u"&Redo"_s, u"Cu&t"_s, u"&Copy"_s, u"Delete"_s};
    QTest::newRow("editable, edited and selected") << false << true << true
                                                   << QStringList{u"&Undo"_s, u"Cu&t"_s, u"&Copy"_s, u"&Paste"_s, u"Delete"_s, u"Select All"_s}
                                                   << QStringList{u"&Redo"_s};
}

void TestTextBox::contextMenu()
{
    QFETCH(bool, readOnly);
    QFETCH(bool, selection);
    QFETCH(bool, edited);
    QFETCH(QStringList, enabled);
    QFETCH(QStringList, disabled);
    Fixture f(QStringLiteral("some text"));
    QGuiApplication::clipboard()->setText(QStringLiteral("clip"));
    if (edited)
        press(f.box, QStringLiteral("\"x\""));
    if (selection)
        press(f.box, QStringLiteral("End Shift+Left"));
    f.box->setReadOnly(readOnly);
    const std::unique_ptr<QMenu> menu = f.box->createStandardContextMenu();
    QStringList on;
    QStringList off;
    for (const QAction *action : menu->actions()) {
        if (!action->isSeparator())
            (action->isEnabled() ? on : off).append(action->text());
    }
    QCOMPARE(on, enabled);
    QCOMPARE(off, disabled);
}

void TestTextBox::controlCharactersDrawnAsSymbols_data()
{
    // Each text must look exactly like its stand-in and unlike a near miss, so that a missing
    // glyph (the same empty box for every symbol) shows as a failure too.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("looksLike");
    QTest::addColumn<QString>("unlike");
    QTest::newRow("lone CR and LF") << u"a\rb\nc"_s << u"a\u240Db\u240Ac"_s << u"a\u240Ab\u240Dc"_s;
    QTest::newRow("C0 controls") << u"\x01\x02\x1b\x1f"_s << u"\u2401\u2402\u241B\u241F"_s << u"\u2402\u2401\u241B\u241F"_s;
    QTest::newRow("DEL") << u"x\x7fy"_s << u"x\u2421y"_s << u"x\u2420y"_s;
    QTest::newRow("byte-order mark is invisible") << u"\uFEFFab"_s << u"ab"_s << u" ab"_s;
    QTest::newRow("tab to the next stop") << u"a\tb"_s << u"a       b"_s << u"a      b"_s;
    QTest::newRow("tab from the middle of a stop") << u"abc\td"_s << u"abc     d"_s << u"abc        d"_s;
}

void TestTextBox::controlCharactersDrawnAsSymbols()
{
    QFETCH(QString, text);
    QFETCH(QString, looksLike);
    QFETCH(QString, unlike);
    Fixture f(text);
    Fixture expected(looksLike);
    Fixture other(unlike);
    for (const Fixture *box : {&f, &expected, &other})
        box->box->clearFocus();
    QCOMPARE(f.box->Lines().Count(), 1);
    QCOMPARE(f.box->plainText(), text);
    const QImage shown = render(f.box);
    QCOMPARE(shown, render(expected.box));
    QVERIFY(shown != render(other.box));
}

void TestTextBox::inputMethod()
{
    Fixture f(u"ab"_s);
    f.box->setCursorPosition({0, 1});
    QInputMethodEvent compose(u"e"_s, {});
    QApplication::sendEvent(f.box, &compose);
    QCOMPARE(f.box->plainText(), u"ab"_s); // what is being composed is no text yet
    QInputMethodEvent commit;
    commit.setCommitString(u"\u00e9"_s);
    QApplication::sendEvent(f.box, &commit);
    QCOMPARE(f.box->plainText(), u"a\u00e9b"_s);
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, 3}));
    QCOMPARE(f.box->inputMethodQuery(Qt::ImSurroundingText).toString(), u"a\u00e9b"_s);
    QCOMPARE(f.box->inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);
    QVERIFY(f.box->inputMethodQuery(Qt::ImEnabled).toBool());

    f.box->setReadOnly(true);
    QVERIFY(!f.box->inputMethodQuery(Qt::ImEnabled).toBool());
    QApplication::sendEvent(f.box, &commit);
    QCOMPARE(f.box->plainText(), u"a\u00e9b"_s);
}

void TestTextBox::tabMovesTheFocus()
{
    Fixture f(u"text"_s);
    f.box->setTabStop(false);
    auto *button = new QPushButton(u"&Quit"_s, &f.window);
    button->move(0, 200);
    button->show();
    f.box->setFocus();
    press(f.box, u"Tab"_s);
    QCOMPARE(QApplication::focusWidget(), button);
    press(button, u"Tab"_s);
    QCOMPARE(QApplication::focusWidget(), button);
    QTest::mouseClick(f.box->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(QApplication::focusWidget(), f.box);
    QCOMPARE(f.box->plainText(), u"text"_s);
}

void TestTextBox::lastOfTwoMillionLines()
{
    Fixture f;
    constexpr qint64 count = 2'000'000;
    for (qint64 i = 0; i < count; ++i)
        f.box->Lines().Add(QByteArray::number(i));
    f.box->clearFocus();
    render(f.box);
    f.box->setCursorPosition({count - 1, 0});
    QScrollBar *bar = f.box->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    const qint64 top = f.box->firstVisibleLine();
    QVERIFY(top <= count - 1 && top > count - 20);

    QString tail;
    for (qint64 i = top; i < count; ++i)
        tail += QString::number(i) + QStringLiteral("\r\n");
    Fixture expected(tail);
    expected.box->clearFocus();
    QCOMPARE(render(f.box), render(expected.box));

    // And back through the bar itself: its end is the text's end.
    bar->setValue(0);
    QCOMPARE(f.box->firstVisibleLine(), 0);
    bar->setValue(bar->maximum());
    QCOMPARE(f.box->firstVisibleLine(), top);

    press(f.box, QStringLiteral("PgUp"));
    QVERIFY(f.box->cursorPosition().line < count - 5);
    QVERIFY(f.box->cursorPosition().line >= f.box->firstVisibleLine());
}

void TestTextBox::farEndOfLongLine()
{
    // 20 MiB of numbered cells; the last 2 KiB, shown as a line of their own, must look the same
    // as the far end of the whole line.
    constexpr qsizetype cells = 20 * 1024 * 1024 / 16;
    QByteArray line;
    line.reserve(cells * 16);
    for (qsizetype i = 0; i < cells; ++i)
        line += QByteArray::number(qlonglong(i)).rightJustified(15, '.') + ',';
    Fixture f;
    f.box->Lines().Add(line);
    f.box->clearFocus();
    render(f.box);
    press(f.box, QStringLiteral("End"));
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, line.size()}));

    Fixture expected(QString::fromLatin1(line.right(2048)));
    press(expected.box, QStringLiteral("End"));
    f.box->clearFocus();
    expected.box->clearFocus();
    QCOMPARE(render(f.box), render(expected.box));

    // Home again, and a jump into the middle answered by what is there.
    press(f.box, QStringLiteral("Home"));
    QCOMPARE(f.box->horizontalOffset(), 0);
    Fixture start(QString::fromLatin1(line.left(2048)));
    start.box->clearFocus();
    f.box->clearFocus();
    QCOMPARE(render(f.box), render(start.box));
    const qint64 middle = 16 * (cells / 2);
    f.box->setCursorPosition({0, middle});
    const QRect caret = f.box->cursorRect();
    QVERIFY(caret.x() >= 0 && caret.x() < f.box->viewport()->width());
    QCOMPARE(f.box->positionAt(caret.topLeft() + QPoint(1, 1)), (TextPos{0, middle}));
}

void TestTextBox::mouseSelection()
{
    Fixture f(QStringLiteral("alpha beta gamma\r\nsecond line"));
    const QRect first = f.box->characterRect({0, 6});
    const QRect second = f.box->characterRect({1, 6});
    QTest::mouseClick(f.box->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, 6}));
    QTest::mouseDClick(f.box->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(f.box->selectedText(), QStringLiteral("beta"));
    QTest::mousePress(f.box->viewport(), Qt::LeftButton, {}, first.topLeft() + QPoint(0, 2));
    QTest::mouseMove(f.box->viewport(), second.topLeft() + QPoint(0, 2));
    QTest::mouseRelease(f.box->viewport(), Qt::LeftButton, {}, second.topLeft() + QPoint(0, 2));
    QCOMPARE(f.box->selectedText(), QStringLiteral("beta gamma\r\nsecond"));
    if (QGuiApplication::clipboard()->supportsSelection())
        QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), f.box->selectedText().replace(u"\r\n"_s, u"\n"_s));

    // Held below the view, the selection keeps growing as the view scrolls down.
    Fixture tall(QString(u"line\r\n"_s).repeated(200));
    QTest::mousePress(tall.box->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(tall.box->viewport(), QPoint(5, tall.box->viewport()->height() + 20));
    const qint64 reached = tall.box->cursorPosition().line;
    QTRY_VERIFY(tall.box->cursorPosition().line > reached + 3);
    QTest::mouseRelease(tall.box->viewport(), Qt::LeftButton, {}, QPoint(5, tall.box->viewport()->height() + 20));
    QVERIFY(tall.box->firstVisibleLine() > 3);
    QCOMPARE(tall.box->anchorPosition(), (TextPos{0, 0}));
}

void TestTextBox::primarySelection_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TextPos>("start");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("selected");

    const QString two = QStringLiteral("alpha beta\r\nsecond line");
    QTest::newRow("shift+right") << two << TextPos{0, 0} << "Shift+Right Shift+Right" << "al";
    QTest::newRow("shift+end") << two << TextPos{0, 6} << "Shift+End" << "beta";
    QTest::newRow("shift+home") << two << TextPos{0, 5} << "Shift+Home" << "alpha";
    QTest::newRow("ctrl+shift+left") << two << TextPos{0, 10} << "Ctrl+Shift+Left" << "beta";
    QTest::newRow("shift+down across lines") << two << TextPos{0, 6} << "Shift+Down" << "beta\r\nsecond";
    QTest::newRow("shift+pgdn") << two << TextPos{0, 6} << "Shift+PgDown" << "beta\r\nsecond";
    QTest::newRow("shift+pgup") << two << TextPos{1, 11} << "Shift+PgUp" << "\r\nsecond line";
    QTest::newRow("ctrl+a") << two << TextPos{0, 3} << "Ctrl+A" << two;
    QTest::newRow("multibyte") << QStringLiteral("a\u00f1b\u20ac") << TextPos{0, 1} << "Shift+Right Shift+Right Shift+Right"
                               << QStringLiteral("\u00f1b\u20ac");
    QTest::newRow("leading byte-order mark") << QStringLiteral("\ufeffab") << TextPos{0, 0} << "Shift+Right Shift+Right"
                                             << QStringLiteral("\ufeffa");
    QTest::newRow("selected then cleared") << two << TextPos{0, 0} << "Shift+Right Right" << "";
}

void TestTextBox::primarySelection()
{
    QFETCH(QString, text);
    QFETCH(TextPos, start);
    QFETCH(QString, keys);
    QFETCH(QString, selected);

    Fixture f(text);
    f.box->setCursorPosition(start);
    // Made before anything is selected, it must still give what the keys select afterwards.
    const std::unique_ptr<QMimeData> mime = f.box->createSelectionMimeData();
    QCOMPARE(mime->hasText(), false);
    press(f.box, keys);
    QCOMPARE(f.box->selectedText(), selected);
    // Offered to other programs with the desktop's line break.
    const QString offered = QString(selected).replace(u"\r\n"_s, u"\n"_s);
    QCOMPARE(mime->hasText(), !selected.isEmpty());
    QCOMPARE(mime->text(), offered);
    QCOMPARE(mime->data(u"text/plain"_s), offered.toUtf8());

    QClipboard *clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection()) {
        QCOMPARE(clipboard->text(QClipboard::Selection), offered);
        if (!selected.isEmpty()) {
            // A new range is given by the object already in place, not by setting another.
            const QMimeData *owned = clipboard->mimeData(QClipboard::Selection);
            f.box->selectAll();
            QCOMPARE(clipboard->mimeData(QClipboard::Selection), owned);
            QCOMPARE(owned->text(), QString(text).replace(u"\r\n"_s, u"\n"_s));
        }
    }

    delete f.box;
    QCOMPARE(mime->hasText(), false);
    QCOMPARE(mime->text(), QString());
}

void TestTextBox::wheelScrolls()
{
    Fixture f(QString(u"a rather long line of text that goes on past the right edge of the box\r\n"_s).repeated(100));
    const QPoint at(20, 20);
    QWheelEvent down(at, f.box->viewport()->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.box->viewport(), &down);
    QCOMPARE(f.box->firstVisibleLine(), qint64(QApplication::wheelScrollLines()));
    QWheelEvent sideways(at, f.box->viewport()->mapToGlobal(at), {}, QPoint(-120, 0), Qt::NoButton, Qt::NoModifier,
                         Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.box->viewport(), &sideways);
    QVERIFY(f.box->horizontalOffset() > 0);
    QCOMPARE(f.box->horizontalOffset(), qint64(f.box->horizontalScrollBar()->value()));
    // A mouse has no sideways wheel: Shift turns its wheel sideways, as elsewhere on the desktop.
    const qint64 x = f.box->horizontalOffset();
    const qint64 top = f.box->firstVisibleLine();
    QWheelEvent shifted(at, f.box->viewport()->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::ShiftModifier,
                        Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.box->viewport(), &shifted);
    QCOMPARE(f.box->firstVisibleLine(), top);
    QVERIFY(f.box->horizontalOffset() > x);
}

void TestTextBox::accessibility_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("role");
    QTest::newRow("editable") << false << int(QAccessible::EditableText);
    QTest::newRow("read-only") << true << int(QAccessible::EditableText);
}

void TestTextBox::accessibility()
{
    QFETCH(bool, readOnly);
    QFETCH(int, role);
    Fixture f(QStringLiteral("first line\r\nsecond line"));
    f.box->setObjectName(QStringLiteral("meSource"));
    f.box->setReadOnly(readOnly);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(f.box);
    QVERIFY(iface);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(bool(iface->state().readOnly), readOnly);
    QCOMPARE(iface->text(QAccessible::Name), QString()); // as Qt's editor: no name unless given one
    f.box->setAccessibleName(QStringLiteral("Source text"));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Source text"));

    QAccessibleTextInterface *text = iface->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 22);
    f.box->setCursorPosition({1, 3});
    QCOMPARE(text->cursorPosition(), 14);
    int start = -1;
    int end = -1;
    QCOMPARE(text->textAtOffset(14, QAccessible::LineBoundary, &start, &end), QStringLiteral("second line"));
    QCOMPARE(start, 11);
    f.box->setSelection({0, 6}, {1, 6});
    QCOMPARE(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    QCOMPARE(start, 6);
    QCOMPARE(end, 17);
    QCOMPARE(text->text(start, end), QStringLiteral("line\nsecond"));
    text->setCursorPosition(2);
    QCOMPARE(f.box->cursorPosition(), (TextPos{0, 2}));
}

void TestTextBox::accessibleTextOfALongText()
{
    QString text;
    for (int i = 0; i < 20000; ++i)
        text += u"line %1\r\n"_s.arg(i);
    Fixture f(text);
    f.box->setCursorPosition({15000, 2});
    QAccessibleTextInterface *iface = QAccessible::queryAccessibleInterface(f.box)->textInterface();
    // The whole text (each CR LF one LF; the last one starts an empty last line), in offsets of the
    // whole text.
    QCOMPARE(iface->characterCount(), int(text.size()) - 20000);
    const int caret = iface->cursorPosition();
    QCOMPARE(caret, int(text.indexOf(u"line 15000"_s)) - 15000 + 2);
    int start = -1;
    int end = -1;
    QCOMPARE(iface->textAtOffset(caret, QAccessible::LineBoundary, &start, &end), u"line 15000\n"_s);
    QCOMPARE(caret - start, 2);
    iface->setCursorPosition(caret + 3);
    QCOMPARE(f.box->cursorPosition(), (TextPos{15000, 5}));
    const int moved = iface->cursorPosition();
    iface->setSelection(0, moved - 16, moved - 5); // one LF stands for a CR LF
    QCOMPARE(f.box->selectedText(), u"line 14999\r\n"_s);
}

void TestTextBox::editSignalsReplayTheStore()
{
    // A copy of the store's bytes kept up to date from the signal alone must equal the store after
    // every edit, one signal per edit; from zero lines, through line breaks, and back to zero.
    Fixture f;
    QByteArray mirror;
    int edits = 0;
    QObject context;
    QObject::connect(f.box, &TextBox::textEdited, &context,
                     [&](qint64 offset, const QByteArray &removed, const QByteArray &inserted) {
                         ++edits;
                         QCOMPARE(mirror.mid(offset, removed.size()), removed);
                         mirror.replace(offset, removed.size(), inserted);
                     });
    QSignalSpy replaced(f.box, &TextBox::textReplaced);
    QGuiApplication::clipboard()->setText(u"P\r\nQ\rR\n"_s);
    struct Step
    {
        QString keys;
        int edits;
        qint64 lines; // the store's line count after the step
    };
    const Step steps[] = {
        {u"\"ab\""_s, 2, 1}, {u"Ctrl+V"_s, 1, 4}, {u"Backspace"_s, 1, 3}, {u"Ctrl+Home Del"_s, 1, 3},
        {u"Shift+Down Shift+End Ctrl+X"_s, 1, 2}, {u"Left"_s, 0, 2}, {u"Ctrl+Z Ctrl+Z Ctrl+Z"_s, 3, 4},
        {u"Ctrl+Z Ctrl+Z Ctrl+Z"_s, 2, 0}, {u"Ctrl+Y Ctrl+Y"_s, 2, 4}, {u"Ctrl+A Del"_s, 1, 1},
        {u"Ctrl+Z"_s, 1, 4},
    };
    for (const Step &step : steps) {
        edits = 0;
        press(f.box, step.keys);
        QCOMPARE(edits, step.edits);
        QCOMPARE(mirror, f.box->Lines().bytes().toByteArray());
        QCOMPARE(f.box->Lines().Count(), step.lines);
    }

    QInputMethodEvent commit;
    commit.setCommitString(u"\u00e9"_s);
    edits = 0;
    QApplication::sendEvent(f.box, &commit);
    QCOMPARE(edits, 1);
    QCOMPARE(mirror, f.box->Lines().bytes().toByteArray());
    QCoreApplication::processEvents();
    QCOMPARE(replaced.count(), 0);
}

void TestTextBox::outsideChangeSignalledOnce_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("setPlainText") << 0;
    QTest::newRow("Clear") << 1;
    QTest::newRow("line by line") << 2;
    QTest::newRow("whole buffer") << 3;
}

void TestTextBox::outsideChangeSignalledOnce()
{
    QFETCH(int, how);
    Fixture f(u"old\r\ntext"_s);
    QSignalSpy replaced(f.box, &TextBox::textReplaced);
    QSignalSpy edited(f.box, &TextBox::textEdited);
    switch (how) {
    case 0:
        f.box->setPlainText(u"new\r\ntext"_s);
        break;
    case 1:
        f.box->Clear();
        break;
    case 2:
        for (int i = 0; i < 100000; ++i)
            f.box->Lines().Add("line");
        break;
    case 3:
        f.box->Lines().adopt(QByteArray("a\r\nb\r\n"));
        break;
    }
    QCOMPARE(replaced.count(), 0); // not from inside the store's change
    QCoreApplication::processEvents();
    QCOMPARE(replaced.count(), 1);
    QTest::qWait(20);
    f.box->repaint();
    QCOMPARE(replaced.count(), 1);
    QCOMPARE(edited.count(), 0);
}

void TestTextBox::frozenBoxRefilledFromAnotherThread()
{
    // While another thread fills the store, the frozen box is shown, painted, typed into, scrolled
    // and asked about; none of that may read the store, so the picture stays the frozen one.
    Fixture f(u"before\r\nthe refill"_s);
    f.box->setCursorPosition({1, 3});
    f.box->clearFocus();
    const QImage before = render(f.box);
    QSignalSpy replaced(f.box, &TextBox::textReplaced);
    f.box->setFrozen(true);
    QVERIFY(f.box->isFrozen());

    std::atomic<bool> done = false;
    std::thread filler([&lines = f.box->Lines(), &done] {
        lines.Clear();
        for (int i = 0; i < 20000; ++i)
            lines.Add(QByteArray::number(i) + " after the refill");
        lines.replace({0, 0}, {0, 1}, "X");
        done = true;
    });
    QWheelEvent wheel(QPointF(5, 5), f.box->mapToGlobal(QPointF(5, 5)), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QFont bigger = testFont();
    bigger.setPixelSize(15);
    f.box->setFont(bigger);
    while (!done) {
        f.box->viewport()->repaint();
        QTest::keyClick(f.box, Qt::Key_End);
        QTest::keyClicks(f.box, u"typed"_s);
        QTest::mouseClick(f.box->viewport(), Qt::LeftButton, {}, QPoint(30, 20));
        QApplication::sendEvent(f.box->viewport(), &wheel);
        f.box->verticalScrollBar()->setValue(f.box->verticalScrollBar()->value() + 1);
        f.box->copy();
        f.box->paste();
        f.box->selectAll();
        f.box->undo();
        QVERIFY(f.box->inputMethodQuery(Qt::ImSurroundingText).isNull());
        QCoreApplication::processEvents();
    }
    filler.join();
    QCOMPARE(render(f.box), before);
    QCOMPARE(replaced.count(), 0);

    f.box->setFrozen(false);
    QCOMPARE(replaced.count(), 1);
    QCOMPARE(f.box->Lines().Count(), 20000);
    QCOMPARE(f.box->Lines().line(0).toByteArray(), QByteArray("X after the refill"));
    QVERIFY(!f.box->canUndo());
    QCOMPARE(f.box->cursorPosition(), (TextPos{1, 3}));
    Fixture fresh(QString::fromUtf8(f.box->Lines().bytes()).chopped(2));
    fresh.box->setFont(bigger);
    fresh.box->setCursorPosition({1, 3});
    fresh.box->clearFocus();
    // The clicks above gave the box the focus; on a real display whether its window still has it
    // depends on when the window manager activates the new one, so compare both without a caret.
    f.box->clearFocus();
    QCOMPARE(render(f.box), render(fresh.box));
    QCoreApplication::processEvents();
    QCOMPARE(replaced.count(), 1);
}

void TestTextBox::undoAfterAFailedPaste()
{
    if (testsupport::kReservesAddressSpace)
        QSKIP("the sanitizer reserves address space of its own");
    Fixture f;
    // A text exactly as large as its buffer, so that the store must grow to take a paste; larger
    // than the 64 MiB a thread's malloc arena keeps in reserve, which an allocation refused by the
    // limit falls back on once an earlier test has run a thread.
    const qsizetype size = 80 << 20;
    QByteArray big(size + 2, 'x');
    big[size] = '\r';
    big[size + 1] = '\n';
    f.box->Lines().adopt(std::move(big));
    QCoreApplication::processEvents();
    QGuiApplication::clipboard()->setText(QString(4096, u'y'));
    bool failed = false;
    QVERIFY(testsupport::withAddressSpaceHeadroom(16 << 20, [&] {
        try {
            f.box->paste();
        } catch (const std::bad_alloc &) {
            failed = true;
        }
    }));
    QVERIFY(failed);
    QVERIFY(!f.box->canUndo());
    press(f.box, u"Ctrl+Z"_s);
    QCOMPARE(f.box->Lines().lineLength(0), qint64(size));
    QCOMPARE(f.box->Lines().line(0).first(8).toByteArray(), QByteArray("xxxxxxxx"));
}

void TestTextBox::rectanglesOfACaretBeyondWhatAnIntHolds()
{
    // A line of some 2.5 billion pixels: the caret at its end, the view back at its start. The
    // caret is far right of the view, whatever an input method or a screen reader is told.
    Fixture f;
    QFont huge = testFont();
    huge.setPixelSize(1000);
    f.box->setFont(huge);
    f.box->Lines().Add(QByteArray(4 << 20, 'x'));
    f.box->setCursorPosition({0, 4 << 20});
    f.box->horizontalScrollBar()->setValue(0);
    QCOMPARE(f.box->horizontalOffset(), 0);
    const int right = f.box->viewport()->width();
    QVERIFY2(f.box->cursorRect().left() > right, qPrintable(QString::number(f.box->cursorRect().left())));
    const QRect last = f.box->characterRect({0, (4 << 20) - 1});
    QVERIFY2(last.left() > right, qPrintable(QString::number(last.left())));
    QVERIFY(last.width() > 0);
    QVERIFY(f.box->inputMethodQuery(Qt::ImCursorRectangle).toRectF().left() > right);
}

void TestTextBox::clipboardCarriesLineFeeds_data()
{
    // The store's lines hold lone CRs and LFs of their own; only the breaks between lines become
    // LF on the way out.
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<TextPos>("from");
    QTest::addColumn<TextPos>("to");
    QTest::addColumn<QString>("offered");
    const QByteArray mixed("a\rb\r\n\nc\r\nd\r\r\n\r\ne");
    QTest::newRow("one line") << mixed << TextPos{0, 0} << TextPos{0, 3} << u"a\rb"_s;
    QTest::newRow("two lines") << QByteArray("one\r\ntwo") << TextPos{0, 1} << TextPos{1, 2} << u"ne\ntw"_s;
    QTest::newRow("line starting with a lone LF") << mixed << TextPos{0, 2} << TextPos{1, 2} << u"b\n\nc"_s;
    QTest::newRow("line ending in a lone CR") << mixed << TextPos{2, 0} << TextPos{3, 0} << u"d\r\n"_s;
    QTest::newRow("everything") << mixed << TextPos{0, 0} << TextPos{4, 1} << u"a\rb\n\nc\nd\r\n\ne"_s;
    QTest::newRow("up to the last line's end") << QByteArray("x\r\n\r\n") << TextPos{0, 0} << TextPos{1, 0}
                                              << u"x\n"_s;
}

void TestTextBox::clipboardCarriesLineFeeds()
{
    QFETCH(QByteArray, store);
    QFETCH(TextPos, from);
    QFETCH(TextPos, to);
    QFETCH(QString, offered);
    Fixture f;
    f.box->Lines().Add(store);
    f.box->setSelection(from, to);
    QClipboard *clipboard = QGuiApplication::clipboard();
    press(f.box, u"Ctrl+C"_s);
    QCOMPARE(clipboard->text(), offered);
    const std::unique_ptr<QMimeData> mime = f.box->createSelectionMimeData();
    QCOMPARE(mime->text(), offered);
    QCOMPARE(mime->data(u"text/plain"_s), offered.toUtf8());
    if (clipboard->supportsSelection())
        QCOMPARE(clipboard->text(QClipboard::Selection), offered);
    // What the box itself calls its selected text keeps the store's line breaks.
    QCOMPARE(f.box->selectedText().toUtf8(), f.box->Lines().textBetween(from, to));

    press(f.box, u"Ctrl+X"_s);
    QCOMPARE(clipboard->text(), offered);
}

namespace {

// Whether anything but the background is drawn in a band of a picture's columns.
bool drawsIn(const QImage &image, int fromX, int toX)
{
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = std::max(0, fromX); x < std::min(image.width(), toX); ++x) {
            if (image.pixel(x, y) != background)
                return true;
        }
    }
    return false;
}

QByteArray repeatedToAMegabyte(const QByteArray &unit, const QByteArray &first = {})
{
    QByteArray line = first;
    while (line.size() + unit.size() <= (1 << 20))
        line += unit;
    return line;
}

} // namespace

void TestTextBox::scrollRangeEndsAtTheDrawnEnd_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("narrow"); // drawn narrower than the view
    // Two bytes a letter, drawn one letter wide.
    QTest::newRow("Hebrew") << repeatedToAMegabyte("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d ") << false;
    QTest::newRow("Arabic") << repeatedToAMegabyte("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 ") << false;
    // One letter carrying half a million combining accents draws about one glyph wide.
    QTest::newRow("combining accents on one letter") << repeatedToAMegabyte("\xcc\x81", "e") << true;
    QTest::newRow("ascii") << repeatedToAMegabyte("abc ") << false;
}

void TestTextBox::scrollRangeEndsAtTheDrawnEnd()
{
    // The view must never be offered a place past the line's drawn end: after End, after
    // scrolling sideways both ways, and with the bar pulled to its far end.
    QFETCH(QByteArray, line);
    QFETCH(bool, narrow);
    Fixture f;
    f.box->clearFocus();
    f.box->Lines().Add(line);
    QScrollBar *bar = f.box->horizontalScrollBar();
    const auto shiftWheel = [&](int delta) {
        QWheelEvent wheel(QPointF(20, 20), f.box->viewport()->mapToGlobal(QPointF(20, 20)), {}, {0, delta},
                          Qt::NoButton, Qt::ShiftModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(f.box->viewport(), &wheel);
        return render(f.box);
    };
    const int width = f.box->viewport()->width();
    const auto atFarEnd = [&](const char *when) {
        bar->setValue(bar->maximum());
        QImage image = render(f.box);
        image = render(f.box); // a second paint, with what the first one measured
        bar->setValue(bar->maximum());
        image = render(f.box);
        if (narrow)
            QVERIFY2(bar->maximum() == 0, qPrintable(QString::number(bar->maximum()) + QLatin1String(when)));
        // Scrolled as far as it goes, the line's end is in the view's right half (or the whole
        // line in view).
        QVERIFY2(drawsIn(image, bar->maximum() > 0 ? width / 2 : 0, width), when);
    };
    atFarEnd("before End");
    f.box->setCursorPosition({0, 0});
    press(f.box, u"End"_s);
    QVERIFY(drawsIn(render(f.box), 0, width));
    for (int i = 0; i < 4; ++i)
        QVERIFY2(drawsIn(shiftWheel(120), 0, width), "scrolled back");
    for (int i = 0; i < 8; ++i)
        QVERIFY2(drawsIn(shiftWheel(-120), 0, width), "scrolled on");
    atFarEnd("after End");
    press(f.box, u"Home"_s);
    atFarEnd("after Home");
}

void TestTextBox::textAfterARunOfMarksIsDrawn()
{
    // Most of a long run of zero-width segments is skipped unseen when painting; what follows the
    // run must still be drawn where it belongs, right after the letter the marks sit on.
    QByteArray line("e");
    while (line.size() < 20 * 1024)
        line += "\xcc\x81";
    line += "hello";
    Fixture f;
    f.box->clearFocus();
    f.box->Lines().Add(line);
    Fixture reference(u"e\u0301hello"_s);
    reference.box->clearFocus();
    const QImage got = render(f.box);
    const QImage expected = render(reference.box);
    // From the second letter on: marks cut off from their letter at a segment's start are drawn
    // at that start, over the first letter after them.
    const int from = reference.box->characterRect({0, 4}).left();
    QVERIFY(from > 3);
    QCOMPARE(got.copy(from, 0, got.width() - from, got.height()), expected.copy(from, 0, got.width() - from, got.height()));
}

void TestTextBox::rectanglesInAnEmptyBox()
{
    // A box of no lines has one position, at the start of where its first line would be.
    Fixture f;
    QCOMPARE(f.box->Lines().Count(), 0);
    const int lh = f.box->fontMetrics().lineSpacing();
    QCOMPARE(f.box->characterRect({0, 0}), QRect(3, 0, 0, lh));
    QCOMPARE(f.box->characterRect({5, 7}), QRect(3, 0, 0, lh));
    QCOMPARE(f.box->cursorRect(), QRect(3, 0, 1, lh));
    QCOMPARE(f.box->positionAt(QPoint(40, 40)), (TextPos{0, 0}));
}

void TestTextBox::typingAfterUndoOrRedoIsAStepOfItsOwn_data()
{
    // Keys pressed in an empty box, with "P" on the clipboard; then what one more undo leaves.
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("afterUndo");
    QTest::newRow("typing on joins the typed step") << u"\"ab\" \"c\""_s << QString();
    QTest::newRow("typed after an undo") << u"\"ab\" Ctrl+V Ctrl+Z \"c\""_s << u"ab"_s;
    QTest::newRow("typed after an undo and a caret move") << u"\"ab\" Ctrl+V Ctrl+Z Left Right \"c\""_s << u"ab"_s;
    QTest::newRow("typed after a redo") << u"\"ab\" Ctrl+Z Ctrl+Y \"c\""_s << u"ab"_s;
    QTest::newRow("typed after a redo of a paste") << u"\"ab\" Ctrl+V Ctrl+Z Ctrl+Y \"c\""_s << u"abP"_s;
}

void TestTextBox::typingAfterUndoOrRedoIsAStepOfItsOwn()
{
    QFETCH(QString, keys);
    QFETCH(QString, afterUndo);
    Fixture f;
    QGuiApplication::clipboard()->setText(u"P"_s);
    press(f.box, keys);
    press(f.box, u"Ctrl+Z"_s);
    QCOMPARE(f.box->plainText(), afterUndo);
}

void TestTextBox::failedSetPlainTextKeepsTextAndHistory()
{
    if (!allocfail::available())
        QSKIP("no allocation failures in this build");
    const QString fresh = u"a fresh\r\ntext of two lines"_s;
    allocfail::EachAllocation each(10'000);
    while (each.next()) {
        // Never shown, and with the store's change already queued, so that telling the box of a
        // change allocates nothing: only the text's own allocations fail.
        TextBox box(nullptr);
        box.setPlainText(u"old"_s);
        QCoreApplication::processEvents();
        QTest::keyClicks(&box, u"xy"_s);
        const QString before = box.plainText();
        QVERIFY(box.canUndo());
        bool threw = false;
        try {
            const allocfail::Failing failing = each.failing();
            box.setPlainText(fresh);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        if (threw) {
            QCOMPARE(box.plainText(), before);
            QVERIFY(box.canUndo());
        } else {
            QCOMPARE(box.plainText(), fresh);
            QVERIFY(!box.canUndo());
        }
    }
    QVERIFY(!each.exhausted());
}

namespace {

enum class Edit { DeleteSelection, Cut, PasteOverSelection, UndoOfADelete };

} // namespace

Q_DECLARE_METATYPE(Edit)

void TestTextBox::failedEditAfterTheEventLoopRanKeepsTheBoxWhole_data()
{
    // Edits of a whole selection, each made once the event loop has caught the box up with its
    // store, so that the edit's own change is the first the box is told of since: telling it is
    // then part of the edit, and may meet the failed allocation.
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("after");
    // The slots, not the keys: a failure thrown through Qt's own event delivery (which the window
    // catches at its boundary) would leave Qt's guards behind.
    QTest::newRow("delete the selection") << Edit::DeleteSelection << QString();
    QTest::newRow("cut") << Edit::Cut << QString();
    QTest::newRow("paste over the selection") << Edit::PasteOverSelection << u"P"_s;
    QTest::newRow("undo of a delete") << Edit::UndoOfADelete << u"one\r\ntwo"_s;
}

void TestTextBox::failedEditAfterTheEventLoopRanKeepsTheBoxWhole()
{
    QFETCH(Edit, edit);
    QFETCH(QString, after);
    if (!allocfail::available())
        QSKIP("no allocation failures in this build");
    const QString text = u"one\r\ntwo"_s;
    allocfail::EachAllocation each(10'000);
    while (each.next()) {
        Fixture f(text);
        QGuiApplication::clipboard()->setText(u"P"_s);
        f.box->selectAll();
        if (edit == Edit::UndoOfADelete)
            f.box->deleteSelection();
        QCoreApplication::processEvents();
        const QString before = f.box->plainText();
        bool threw = false;
        try {
            // Qt's widgets take a failed allocation of their own for a fatal error; only ours fail.
            const allocfail::Failing failing(each.index(), allocfail::Options{.ourCodeOnly = true});
            switch (edit) {
            case Edit::DeleteSelection:
                f.box->deleteSelection();
                break;
            case Edit::Cut:
                f.box->cut();
                break;
            case Edit::PasteOverSelection:
                f.box->paste();
                break;
            case Edit::UndoOfADelete:
                f.box->undo();
                break;
            }
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        // The edit is whole or not made at all; a failure after it was made (in telling of it)
        // is reported, the edit kept.
        if (const QString got = f.box->plainText(); !threw || got != before)
            QCOMPARE(got, after);
        // Whatever the edit met, the box is still told of the next changes made from outside, and
        // catches up with them once the event loop runs.
        QCoreApplication::processEvents();
        QSignalSpy replaced(f.box, &TextBox::textReplaced);
        f.box->Lines().Add("y");
        f.box->Lines().Add("z");
        QCoreApplication::processEvents();
        QCOMPARE(replaced.count(), 1);
    }
    QVERIFY(!each.exhausted());
}

void TestTextBox::setPlainTextForgetsTheHistory_data()
{
    // The box's text, keys pressed in it, then the text set.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("fresh");
    QTest::newRow("to another text") << u"ab"_s << u"End \"c\" Ctrl+Z"_s << u"xyz"_s;
    QTest::newRow("to the same text") << u"ab"_s << u"End \"c\" Ctrl+Z"_s << u"ab"_s;
    QTest::newRow("to empty") << u"ab"_s << u"End \"c\" Ctrl+Z"_s << QString();
    QTest::newRow("an empty box to empty") << QString() << u"\"c\" Ctrl+Z"_s << QString();
}

void TestTextBox::setPlainTextForgetsTheHistory()
{
    QFETCH(QString, text);
    QFETCH(QString, keys);
    QFETCH(QString, fresh);
    Fixture f(text);
    press(f.box, keys);
    QVERIFY(f.box->canRedo());
    f.box->setPlainText(fresh);
    QCOMPARE(f.box->plainText(), fresh);
    QVERIFY(!f.box->canUndo());
    QVERIFY(!f.box->canRedo());
    press(f.box, u"Ctrl+Y"_s);
    QCOMPARE(f.box->plainText(), fresh);
}

QTEST_MAIN(TestTextBox)
#include "tst_textbox.moc"
