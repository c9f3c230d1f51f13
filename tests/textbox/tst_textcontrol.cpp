// SPDX-License-Identifier: MIT
// The text box's control with no widget anywhere: a host that only records what it is told stands
// in for the view, so what the control does on input, and what it tells its view, is seen whole.
#include "textcontrol.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTest>

#include <thread>

using rq54::TextControl;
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

struct Edit
{
    qint64 offset;
    QByteArray removed;
    QByteArray inserted;
    friend bool operator==(const Edit &, const Edit &) = default;
};

// What a view would be told, in the order it was told.
struct Host : rq54::TextControlHost
{
    QSize size{320, 160};
    int updates = 0;
    int scrollBars = 0;
    int caretMoves = 0;
    int selectionMoves = 0;
    int replaced = 0;
    QList<Edit> edits;

    QSize viewportSize() const override { return size; }
    void requestUpdate() override { ++updates; }
    void setScrollBars() override { ++scrollBars; }
    void notifyCaretMoved() override { ++caretMoves; }
    void notifySelectionMoved() override { ++selectionMoves; }
    void notifyTextEdited(qint64 offset, const QByteArray &removed, const QByteArray &inserted) override
    {
        edits.append({offset, removed, inserted});
    }
    void notifyTextReplaced() override { ++replaced; }
};

struct Fixture
{
    Host host;
    TextControl control{rq54::SegmentLayout::DefaultSegmentBytes, host};

    explicit Fixture(const QByteArray &text = {})
    {
        if (!text.isEmpty())
            control.Lines().Add(text);
        control.sync();
        host = Host();
    }
};

// Presses keys given as Qt's portable text ("Ctrl+Z"), or a quoted word typed as it stands;
// returns how many the control took.
int press(TextControl &control, const QString &keys)
{
    int taken = 0;
    for (const QString &k : keys.split(u' ', Qt::SkipEmptyParts)) {
        if (k.startsWith(u'"')) {
            for (const QChar c : k.mid(1, k.size() - 2)) {
                const QKeyEvent ev(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                taken += control.keyPress(&ev);
            }
            continue;
        }
        const QKeyCombination combo = QKeySequence::fromString(k, QKeySequence::PortableText)[0];
        const QKeyEvent ev(QEvent::KeyPress, combo.key(), combo.keyboardModifiers());
        taken += control.keyPress(&ev);
    }
    return taken;
}

} // namespace

Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(QList<Edit>)

namespace QTest {
template<>
char *toString(const Edit &e)
{
    return QTest::toString(QStringLiteral("at %1: %2 -> %3")
                               .arg(e.offset)
                               .arg(QString::fromLatin1(e.removed.toPercentEncoding()),
                                    QString::fromLatin1(e.inserted.toPercentEncoding())));
}
} // namespace QTest

class TestTextControl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keys_data();
    void keys();
    void inputMethodOffsets_data();
    void inputMethodOffsets();
    void outsideChanges_data();
    void outsideChanges();
    void caretKeptInView_data();
    void caretKeptInView();
};

void TestTextControl::keys_data()
{
    // Each row: a text, the caret, keys, and then the text, the caret, how many keys the control
    // took (the rest belong to the window), the edits its view heard of and how many selection
    // changes.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<TextPos>("start");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("wantReturns");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<TextPos>("caret");
    QTest::addColumn<int>("taken");
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<int>("selectionMoves");

    const QByteArray ab = "ab\r\ncd";
    const QByteArray same = ab + "\r\n";
    QTest::newRow("typing") << ab << TextPos{0, 1} << "\"xy\"" << false << false << QByteArray("axyb\r\ncd\r\n")
                            << TextPos{0, 3} << 2 << QList<Edit>{{1, "", "x"}, {2, "", "y"}} << 0;
    QTest::newRow("backspace joins lines") << ab << TextPos{1, 0} << "Backspace" << false << false
                                           << QByteArray("abcd\r\n") << TextPos{0, 2} << 1
                                           << QList<Edit>{{2, "\r\n", ""}} << 0;
    QTest::newRow("a selection typed over") << ab << TextPos{0, 0} << "Shift+Down \"z\"" << false << false
                                            << QByteArray("zcd\r\n") << TextPos{0, 1} << 2
                                            << QList<Edit>{{0, "ab\r\n", "z"}} << 1;
    QTest::newRow("enter, wanted") << ab << TextPos{0, 1} << "Return" << false << true
                                   << QByteArray("a\r\nb\r\ncd\r\n") << TextPos{1, 0} << 1
                                   << QList<Edit>{{1, "", "\r\n"}} << 0;
    QTest::newRow("enter, not wanted, is taken all the same") << ab << TextPos{0, 1} << "Return" << false << false
                                                              << same << TextPos{0, 1} << 1 << QList<Edit>{} << 0;
    QTest::newRow("read-only takes and refuses edits") << ab << TextPos{0, 1} << "\"x\" Del Backspace Ctrl+X Ctrl+V Ctrl+Z"
                                                       << true << false << same << TextPos{0, 1} << 6 << QList<Edit>{} << 0;
    QTest::newRow("read-only still moves") << ab << TextPos{0, 1} << "Shift+End" << true << false << same
                                           << TextPos{0, 2} << 1 << QList<Edit>{} << 1;
    QTest::newRow("undo and redo are edits too") << ab << TextPos{0, 2} << "\"q\" Ctrl+Z Ctrl+Y" << false << false
                                                 << QByteArray("abq\r\ncd\r\n") << TextPos{0, 3} << 3
                                                 << QList<Edit>{{2, "", "q"}, {2, "q", ""}, {2, "", "q"}} << 0;
    // Through the clipboard and back, a line break stays one line break of the store.
    QTest::newRow("a line cut and pasted") << ab << TextPos{0, 0} << "Shift+Down Ctrl+X End Ctrl+V" << false << false
                                           << QByteArray("cdab\r\n\r\n") << TextPos{1, 0} << 4
                                           << QList<Edit>{{0, "ab\r\n", ""}, {2, "", "ab\r\n"}} << 1;
    QTest::newRow("nothing to undo") << ab << TextPos{0, 2} << "Ctrl+Z" << false << false << same << TextPos{0, 2} << 1
                                     << QList<Edit>{} << 0;
    QTest::newRow("keys of the window") << ab << TextPos{0, 1} << "F5 Alt+Q Escape" << false << false << same
                                        << TextPos{0, 1} << 0 << QList<Edit>{} << 0;
}

void TestTextControl::keys()
{
    QFETCH(QByteArray, text);
    QFETCH(TextPos, start);
    QFETCH(QString, keys);
    QFETCH(bool, readOnly);
    QFETCH(bool, wantReturns);
    QFETCH(QByteArray, result);
    QFETCH(TextPos, caret);
    QFETCH(int, taken);
    QFETCH(QList<Edit>, edits);
    QFETCH(int, selectionMoves);

    Fixture f(text);
    f.control.setReadOnly(readOnly);
    f.control.setWantReturns(wantReturns);
    f.control.setCursorPosition(start);
    f.host = Host();
    QCOMPARE(press(f.control, keys), taken);
    QCOMPARE(f.control.Lines().bytes().toByteArray(), result);
    QCOMPARE(f.control.cursorPosition(), caret);
    QCOMPARE(f.host.edits, edits);
    QCOMPARE(f.host.selectionMoves, selectionMoves);
    // Every edit moves the caret, and the view hears of each.
    QVERIFY(f.host.caretMoves >= edits.size());
}

void TestTextControl::inputMethodOffsets_data()
{
    // Each row: a line (raw bytes, which need not be UTF-8), the caret's byte on it; where the
    // input method is told the caret is (in UTF-16 units of the surrounding text); then a
    // replacement of length units from start units after the caret by commit, and the line and
    // the caret after it.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("caret");
    QTest::addColumn<int>("caretIndex");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("commit");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<qint64>("caretAfter");

    QTest::newRow("ascii") << QByteArray("abc") << qint64(3) << 3 << -1 << 1 << u"X"_s << QByteArray("abX") << qint64(3);
    QTest::newRow("two-byte letters") << QByteArray("\xc3\xa9\xc3\xa8z") << qint64(4) << 2 << -1 << 1 << QString()
                                      << QByteArray("\xc3\xa9z") << qint64(2);
    QTest::newRow("a surrogate pair") << QByteArray("a\xf0\x9f\x98\x80" "b") << qint64(5) << 3 << -2 << 2 << u"c"_s
                                      << QByteArray("acb") << qint64(2);
    // Each stray byte is one U+FFFD for the input method, but one byte in the line, not three.
    QTest::newRow("a stray byte before the caret") << QByteArray("\xff" "ab") << qint64(3) << 3 << -1 << 1 << QString()
                                                   << QByteArray("\xff" "a") << qint64(2);
    QTest::newRow("stray bytes either side") << QByteArray("q\x80x\xfe" "y") << qint64(3) << 3 << 0 << 1 << u"Z"_s
                                             << QByteArray("q\x80xZy") << qint64(4);
    QTest::newRow("a cut-off sequence") << QByteArray("\xe2\x82" "ab") << qint64(4) << 4 << -2 << 1 << u"Q"_s
                                        << QByteArray("\xe2\x82Qb") << qint64(3);
    QTest::newRow("a stray continuation byte opening the line") << QByteArray("\x80" "ab") << qint64(1) << 1 << -1 << 1
                                                               << QString() << QByteArray("ab") << qint64(0);
    QTest::newRow("a replacement past the line's start") << QByteArray("\xff" "a") << qint64(2) << 2 << -5 << 4 << QString()
                                                        << QByteArray() << qint64(0);
}

void TestTextControl::inputMethodOffsets()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, caret);
    QFETCH(int, caretIndex);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, commit);
    QFETCH(QByteArray, after);
    QFETCH(qint64, caretAfter);

    Fixture f(line);
    f.control.setCursorPosition({0, caret});
    QCOMPARE(f.control.cursorPosition(), (TextPos{0, caret}));
    QCOMPARE(f.control.inputMethodQuery(Qt::ImCursorPosition).value_or(QVariant()).toInt(), caretIndex);
    QCOMPARE(f.control.inputMethodQuery(Qt::ImAnchorPosition).value_or(QVariant()).toInt(), caretIndex);

    QInputMethodEvent ev;
    ev.setCommitString(commit, start, length);
    QVERIFY(f.control.inputMethodEvent(&ev));
    QCOMPARE(f.control.Lines().line(0).toByteArray(), after);
    QCOMPARE(f.control.cursorPosition(), (TextPos{0, caretAfter}));
}

void TestTextControl::outsideChanges_data()
{
    // The store refilled from outside, on this thread or (frozen) on another: the view hears of
    // it once, when it is complete, and the control forgets what it held of the old text.
    QTest::addColumn<bool>("frozen");
    QTest::newRow("on this thread") << false;
    QTest::newRow("while frozen, from another thread") << true;
}

void TestTextControl::outsideChanges()
{
    QFETCH(bool, frozen);
    Fixture f("first line\r\nsecond line\r\n");
    f.control.setSelection({1, 2}, {1, 8});
    press(f.control, u"\"x\""_s);
    QVERIFY(f.control.canUndo());
    f.host = Host();

    const auto refill = [&] {
        f.control.Lines().Clear();
        for (int i = 0; i < 1000; ++i)
            f.control.Lines().Add("abc");
    };
    if (frozen) {
        f.control.setFrozen(true);
        std::thread(refill).join();
        QCoreApplication::processEvents();
        QCOMPARE(f.host.updates, 0);
        QCOMPARE(f.host.replaced, 0);
        QVERIFY(!f.control.canUndo());
        QVERIFY(f.control.inputMethodQuery(Qt::ImSurroundingText).value_or(u"not asked"_s).isNull());
        f.control.setFrozen(false);
    } else {
        refill();
        QCOMPARE(f.host.replaced, 0); // not once per line
        QCoreApplication::processEvents();
    }
    QCOMPARE(f.host.replaced, 1);
    QVERIFY(!f.control.canUndo());
    QVERIFY(!f.control.hasSelection());
    QCOMPARE(f.control.cursorPosition(), (TextPos{1, 3}));
    QCoreApplication::processEvents();
    QCOMPARE(f.host.replaced, 1);
    QVERIFY(f.host.edits.isEmpty());
}

void TestTextControl::caretKeptInView_data()
{
    // Each row: how many whole lines the host's view holds, the line the caret goes to, and the
    // first line in view then; then the same after Page Down from there.
    QTest::addColumn<int>("viewLines");
    QTest::addColumn<qint64>("caretLine");
    QTest::addColumn<qint64>("top");
    QTest::addColumn<qint64>("topAfterPageDown");
    QTest::newRow("in view already") << 10 << qint64(4) << qint64(0) << qint64(9);
    QTest::newRow("below the view") << 10 << qint64(50) << qint64(41) << qint64(50);
    QTest::newRow("a view of one line") << 1 << qint64(50) << qint64(50) << qint64(51);
    QTest::newRow("a view shorter than a line") << 0 << qint64(7) << qint64(7) << qint64(8);
    QTest::newRow("near the end") << 10 << qint64(99) << qint64(90) << qint64(90);
}

void TestTextControl::caretKeptInView()
{
    QFETCH(int, viewLines);
    QFETCH(qint64, caretLine);
    QFETCH(qint64, top);
    QFETCH(qint64, topAfterPageDown);

    QByteArray text;
    for (int i = 0; i < 100; ++i)
        text += (i ? "\r\n" : "") + QByteArray::number(i);
    Fixture f(text);
    f.host.size = QSize(300, viewLines * f.control.lineHeight() + f.control.lineHeight() / 2);
    f.control.setCursorPosition({caretLine, 0});
    QCOMPARE(f.control.firstVisibleLine(), top);
    QVERIFY(f.host.scrollBars > 0);
    press(f.control, u"PgDown"_s);
    QCOMPARE(f.control.firstVisibleLine(), topAfterPageDown);
}

QTEST_MAIN(TestTextControl)
#include "tst_textcontrol.moc"
