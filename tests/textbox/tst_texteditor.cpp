// SPDX-License-Identifier: MIT
#include "texteditor.h"

#include "addressspace.h"
#include "allocfail.h"
#include "segmentlayout.h"

#include <QTest>

#include <new>

using namespace rq54;

namespace {

// A typed edit, or with typing false a paste; at is a byte offset, length the bytes replaced.
struct Op
{
    qint64 at;
    qint64 length;
    QByteArray text;
    bool typing = true;
    bool breakBefore = false; // the caret moved first
};

} // namespace

Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(QList<Op>)

class TestTextEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typingJoinsOneStep_data();
    void typingJoinsOneStep();
    void outcomesReplayTheStore();
    void failedEditLeavesNothingToUndo();
    void everyAllocationOfAnEditKeepsItsHistory_data();
    void everyAllocationOfAnEditKeepsItsHistory();
};

void TestTextEditor::typingJoinsOneStep_data()
{
    // Each row: edits into an empty store, then the text one undo leaves.
    QTest::addColumn<QList<Op>>("ops");
    QTest::addColumn<QByteArray>("afterOneUndo");
    QTest::newRow("typed at its end joins") << QList<Op>{{0, 0, "a"}, {1, 0, "b"}, {2, 0, "c"}} << QByteArray();
    QTest::newRow("typed elsewhere starts a step") << QList<Op>{{0, 0, "a"}, {0, 0, "b"}} << QByteArray("a\r\n");
    QTest::newRow("the caret moved between") << QList<Op>{{0, 0, "a"}, {1, 0, "b", true, true}} << QByteArray("a\r\n");
    QTest::newRow("a paste stays apart") << QList<Op>{{0, 0, "a"}, {1, 0, "b", false}} << QByteArray("a\r\n");
    QTest::newRow("typed after a paste stays apart") << QList<Op>{{0, 0, "a", false}, {1, 0, "b"}} << QByteArray("a\r\n");
    QTest::newRow("typing over a selection starts a step") << QList<Op>{{0, 0, "ab"}, {0, 1, "c"}} << QByteArray("ab\r\n");
}

void TestTextEditor::typingJoinsOneStep()
{
    QFETCH(QList<Op>, ops);
    QFETCH(QByteArray, afterOneUndo);
    LineStore lines;
    SegmentLayout layout(lines, 2);
    TextEditor editor(lines, layout);
    for (const Op &op : ops) {
        if (op.breakBefore)
            editor.breakTyping();
        QVERIFY(editor.replace(op.at, op.at + op.length, op.text, op.typing, {}));
    }
    QVERIFY(editor.undo());
    QCOMPARE(lines.bytes().toByteArray(), afterOneUndo);
}

void TestTextEditor::outcomesReplayTheStore()
{
    // What each edit, undo and redo reports, applied to a copy of the bytes, gives the store's
    // bytes again; through lone CRs and LFs that the edits join into line breaks and apart.
    LineStore lines;
    SegmentLayout layout(lines, 1);
    TextEditor editor(lines, layout);
    QByteArray mirror;
    QList<QByteArray> states{mirror};
    const auto replay = [&](const std::optional<TextEditor::Outcome> &o) {
        QVERIFY(o);
        QCOMPARE(mirror.mid(o->offset, o->removed.size()), o->removed);
        mirror.replace(o->offset, o->removed.size(), o->inserted);
        QCOMPARE(mirror, lines.bytes().toByteArray());
    };
    const Op ops[] = {
        {0, 0, "a\r"}, {2, 0, "\r\n\nb"}, {2, 2, ""}, {0, 0, "\xc3\xa9"}, {1, 0, "x"}, {0, 5, "y\r\nz"},
    };
    for (const Op &op : ops) {
        replay(editor.replace(op.at, op.at + op.length, op.text, false, {}));
        states.append(mirror);
    }
    for (qsizetype i = states.size() - 2; i >= 0; --i) {
        replay(editor.undo());
        QCOMPARE(mirror, states[i]);
    }
    QVERIFY(!editor.canUndo());
    QCOMPARE(lines.Count(), 0);
    for (qsizetype i = 1; i < states.size(); ++i) {
        replay(editor.redo());
        QCOMPARE(mirror, states[i]);
    }
    QVERIFY(!editor.canRedo());
}

void TestTextEditor::failedEditLeavesNothingToUndo()
{
    if (testsupport::kReservesAddressSpace)
        QSKIP("the sanitizer reserves address space of its own");
    LineStore lines;
    lines.Add("b");
    SegmentLayout layout(lines);
    TextEditor editor(lines, layout);
    QVERIFY(editor.replace(0, 0, "a", true, {}));
    QVERIFY(editor.undo());
    QVERIFY(editor.canRedo());
    // Then a text exactly as large as its buffer, so that the store has no room to grow into.
    const qsizetype size = 48 << 20;
    QByteArray big(size + 2, 'x');
    big[size] = '\r';
    big[size + 1] = '\n';
    lines.adopt(std::move(big));

    // The store must grow by half to take the text: with 16 MiB of room, that fails.
    const QByteArray text(4096, 'y');
    bool failed = false;
    QVERIFY(testsupport::withAddressSpaceHeadroom(16 << 20, [&] {
        try {
            editor.replace(0, 0, text, true, {});
        } catch (const std::bad_alloc &) {
            failed = true;
        }
    }));
    QVERIFY(failed);
    QCOMPARE(lines.lineLength(0), qint64(size));
    QVERIFY(!editor.canUndo());
    QVERIFY(!editor.undo());
    QCOMPARE(lines.lineLength(0), qint64(size));
    QCOMPARE(lines.line(0).first(4).toByteArray(), QByteArray("xxxx"));
    // What could be redone before the failed edit still can.
    QVERIFY(editor.canRedo());
}

void TestTextEditor::everyAllocationOfAnEditKeepsItsHistory_data()
{
    // Each row: a store's first text, edits made through the editor and how many of them are
    // undone, then the action whose every allocation fails in turn. measured: the layout knows the
    // lines' widths and has laid them out, so that an edit has caches to bring up to date.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("segmentBytes");
    QTest::addColumn<bool>("measured");
    QTest::addColumn<QList<Op>>("ops");
    QTest::addColumn<int>("undos");
    QTest::addColumn<QString>("action");
    QTest::addColumn<Op>("edit");

    const Op none{0, 0, {}};
    QTest::newRow("first character into an empty store") << QByteArray() << qint64(4) << false << QList<Op>{} << 0
                                                         << "replace" << Op{0, 0, "a"};
    QTest::newRow("undo back to an empty store") << QByteArray() << qint64(4) << false << QList<Op>{{0, 0, "ab", false}}
                                                 << 0 << "undo" << none;
    QTest::newRow("redo out of an empty store") << QByteArray() << qint64(4) << false << QList<Op>{{0, 0, "ab", false}}
                                                << 1 << "redo" << none;
    QTest::newRow("edit of a measured line of several segments")
        << QByteArray("banana banana banana\r\nsecond line") << qint64(4) << true << QList<Op>{} << 0 << "replace"
        << Op{3, 0, "xy", false};
    // The segments before the edit stay measured, so the line's sums are made again at once.
    QTest::newRow("removal far into a measured line")
        << QByteArray("banana banana banana\r\nsecond line") << qint64(4) << true << QList<Op>{{0, 0, "q", false}} << 0
        << "replace" << Op{13, 2, {}, false};
    QTest::newRow("undo in a measured line") << QByteArray("banana banana banana") << qint64(4) << true
                                             << QList<Op>{{13, 3, "zz", false}} << 0 << "undo" << none;
    QTest::newRow("redo in a measured line") << QByteArray("banana banana banana") << qint64(4) << true
                                             << QList<Op>{{13, 3, "zz", false}} << 1 << "redo" << none;
}

void TestTextEditor::everyAllocationOfAnEditKeepsItsHistory()
{
    // The action either fails leaving the store and history as they were, or is done and can be
    // taken back: never a changed store whose step was lost on the way.
    if (!allocfail::available())
        QSKIP("no allocation failures in this build");
    QFETCH(QByteArray, text);
    QFETCH(qint64, segmentBytes);
    QFETCH(bool, measured);
    QFETCH(QList<Op>, ops);
    QFETCH(int, undos);
    QFETCH(QString, action);
    QFETCH(Op, edit);

    allocfail::EachAllocation each(10'000);
    while (each.next()) {
        LineStore lines;
        if (!text.isEmpty())
            lines.Add(text);
        SegmentLayout layout(lines, segmentBytes);
        TextEditor editor(lines, layout);
        // The store after each step of the history, and where in it the store stands.
        QList<QByteArray> states{lines.bytes().toByteArray()};
        for (const Op &op : ops) {
            QVERIFY(editor.replace(op.at, op.at + op.length, op.text, op.typing, {}));
            states.append(lines.bytes().toByteArray());
        }
        qsizetype at = states.size() - 1;
        for (int i = 0; i < undos; ++i, --at)
            QVERIFY(editor.undo());
        if (measured) {
            for (qint64 line = 0; line < lines.Count(); ++line)
                layout.measureAround({line, 0}, 1e9);
        }

        bool threw = false;
        std::optional<TextEditor::Outcome> outcome;
        try {
            const allocfail::Failing failing = each.failing();
            if (action == u"replace")
                outcome = editor.replace(edit.at, edit.at + edit.length, edit.text, edit.typing, {});
            else if (action == u"undo")
                outcome = editor.undo();
            else
                outcome = editor.redo();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        const QByteArray context = "allocation " + QByteArray::number(each.index());
        if (threw) {
            QVERIFY2(each.failed(), context.constData());
            QVERIFY2(lines.bytes() == QByteArrayView(states[at]), (context + " failed, yet the store changed").constData());
        } else {
            QVERIFY2(outcome.has_value(), context.constData());
            if (action == u"replace") {
                states.resize(at + 1);
                states.append(lines.bytes().toByteArray());
                ++at;
            } else {
                at += action == u"undo" ? -1 : 1;
            }
        }
        // The history means what it meant: back to the start, and forward to its end.
        QCOMPARE(lines.bytes().toByteArray(), states[at]);
        for (qsizetype i = at - 1; i >= 0; --i) {
            QVERIFY2(editor.undo(), context.constData());
            QCOMPARE(lines.bytes().toByteArray(), states[i]);
        }
        QVERIFY2(!editor.canUndo(), context.constData());
        for (qsizetype i = 1; i < states.size(); ++i) {
            QVERIFY2(editor.redo(), context.constData());
            QCOMPARE(lines.bytes().toByteArray(), states[i]);
        }
        QVERIFY2(!editor.canRedo(), context.constData());
    }
    QVERIFY(!each.exhausted());
}

QTEST_MAIN(TestTextEditor)
#include "tst_texteditor.moc"
