#include "texteditor.h"

#include "addressspace.h"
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

Q_DECLARE_METATYPE(QList<Op>)

class TestTextEditor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typingJoinsOneStep_data();
    void typingJoinsOneStep();
    void outcomesReplayTheStore();
    void failedEditLeavesNothingToUndo();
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
    lines.adopt(std::move(big), {0, size + 2});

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

QTEST_MAIN(TestTextEditor)
#include "tst_texteditor.moc"
