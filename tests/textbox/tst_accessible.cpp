// SPDX-License-Identifier: MIT
#include "accessibletext.h"
#include "textbox.h"
#include "textboxaccessible.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBoundaryFinder>

#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <vector>

using rq54::AccessibleText;
using Range = rq54::AccessibleText::Range;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(QAccessible::TextBoundaryType)
Q_DECLARE_METATYPE(std::function<void(QWidget *)>)

namespace {

const std::vector<std::pair<QAccessible::TextBoundaryType, const char *>> AllKinds = {
    {QAccessible::CharBoundary, "char"},           {QAccessible::WordBoundary, "word"},
    {QAccessible::SentenceBoundary, "sentence"},   {QAccessible::ParagraphBoundary, "paragraph"},
    {QAccessible::LineBoundary, "line"},           {QAccessible::NoBoundary, "none"},
};

rq54::LineStore storeOf(const QByteArrayList &lines)
{
    rq54::LineStore store;
    for (const QByteArray &line : lines)
        store.Add(line);
    return store;
}

// The text items of a small text found the plain way: one QTextBoundaryFinder over the whole
// text, the line starts added, and the items listed in order; at, before and after are then
// looked up in that list.
class Reference
{
public:
    Reference(const QString &text, const std::vector<int> &lineStarts, QAccessible::TextBoundaryType kind)
        : m_size(int(text.size())), m_kind(kind)
    {
        std::set<int> cuts(lineStarts.begin(), lineStarts.end());
        cuts.insert(0);
        const bool lines = kind == QAccessible::LineBoundary || kind == QAccessible::ParagraphBoundary;
        if (!lines) {
            cuts.insert(m_size);
            const auto type = kind == QAccessible::WordBoundary       ? QTextBoundaryFinder::Word
                : kind == QAccessible::SentenceBoundary ? QTextBoundaryFinder::Sentence
                                                        : QTextBoundaryFinder::Grapheme;
            QTextBoundaryFinder finder(type, text);
            for (int p = 0; p <= m_size; ++p) {
                finder.setPosition(p);
                if (finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem))
                    cuts.insert(p);
            }
        }
        const std::vector<int> sorted(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < sorted.size(); ++i)
            m_items.push_back({sorted[i], sorted[i + 1]});
        if (lines) // the last line runs to the end, and may be empty
            m_items.push_back({sorted.back(), m_size});
    }

    Range at(int offset) const
    {
        if (offset == -1)
            offset = m_size;
        if (offset < 0 || offset > m_size)
            return {};
        if (m_kind == QAccessible::NoBoundary)
            return {0, m_size};
        const int i = indexAt(offset);
        return i < 0 ? Range{m_size, m_size} : m_items[size_t(i)];
    }
    Range before(int offset) const
    {
        if (offset == -1)
            offset = m_size;
        if (offset < 0 || offset > m_size)
            return {};
        if (m_kind == QAccessible::NoBoundary)
            return {0, m_size};
        int i = indexAt(offset);
        if (i < 0) // past the last character: the item before is the last one
            i = int(m_items.size());
        return i == 0 ? Range{0, 0} : m_items[size_t(i) - 1];
    }
    Range after(int offset) const
    {
        if (offset == -1)
            offset = m_size;
        if (offset < 0 || offset > m_size)
            return {};
        if (m_kind == QAccessible::NoBoundary)
            return {0, m_size};
        const int i = indexAt(offset);
        return i < 0 || size_t(i) + 1 >= m_items.size() ? Range{m_size, m_size} : m_items[size_t(i) + 1];
    }

private:
    // The item that holds offset; -1 where none does (the end of the text, for characters).
    int indexAt(int offset) const
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            const Range &r = m_items[i];
            if ((offset >= r.start && offset < r.end) || (r.start == r.end && offset == r.start))
                return int(i);
        }
        if (!m_items.empty() && offset == m_size && m_items.back().end == m_size &&
            (m_kind == QAccessible::LineBoundary || m_kind == QAccessible::ParagraphBoundary))
            return int(m_items.size()) - 1;
        return -1;
    }

    int m_size;
    QAccessible::TextBoundaryType m_kind;
    std::vector<Range> m_items;
};

QString describe(const char *kind, const char *op, int offset, Range r, const QString &text)
{
    const QString piece = r.start >= 0 && r.end >= r.start ? text.mid(r.start, r.end - r.start) : QString();
    return u"%1 %2(%3) = %4..%5 \"%6\""_s.arg(QLatin1StringView(op), QLatin1StringView(kind)).arg(offset).arg(r.start).arg(r.end).arg(piece);
}

// Every kind at every offset of the unit's text, against the reference over that text.
void compareWithReference(const AccessibleText &unit, const std::vector<int> &lineStarts)
{
    const QString &text = unit.text();
    for (auto [kind, name] : AllKinds) {
        const Reference ref(text, lineStarts, kind);
        for (int offset = -2; offset <= text.size() + 1; ++offset) {
            QCOMPARE(describe(name, "at", offset, unit.at(offset, kind), text),
                     describe(name, "at", offset, ref.at(offset), text));
            QCOMPARE(describe(name, "before", offset, unit.before(offset, kind), text),
                     describe(name, "before", offset, ref.before(offset), text));
            QCOMPARE(describe(name, "after", offset, unit.after(offset, kind), text),
                     describe(name, "after", offset, ref.after(offset), text));
        }
    }
}

// Runs f in a child process that a watchdog ends after the given seconds; true if f returned.
bool returnsInTime(const std::function<void()> &f, unsigned seconds)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        f();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The least a text needs to get Qt's default answers about its items.
class PlainText : public QAccessibleTextInterface
{
public:
    explicit PlainText(QString text) : m_text(std::move(text)) {}
    void selection(int, int *s, int *e) const override { *s = *e = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int s, int e) const override { return m_text.mid(s, e - s); }
    int characterCount() const override { return int(m_text.size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *s, int *e) const override { *s = *e = 0; return {}; }

private:
    QString m_text;
};


// The text-change events sent for one object while it is watched, as lines of text. Qt's editor
// sends blanks for removed text (it no longer has it), so a removal shows as its length only when
// asked so.
class EventLog
{
public:
    explicit EventLog(QObject *watched, bool removedAsLength = false)
    {
        s_log = this;
        m_watched = watched;
        m_removedAsLength = removedAsLength;
        // Qt passes events on only while assistive technology listens, which it never does
        // on the offscreen platform; the box's announcements can be taken before that.
        TextBoxAccessibleEvents::setSink(&EventLog::record);
        if (auto *box = qobject_cast<TextBox *>(watched))
            TextBoxAccessibleEvents::attach(box); // Qt made its interface while nobody listened
        m_previous = QAccessible::installUpdateHandler(&EventLog::record);
    }
    ~EventLog()
    {
        QAccessible::installUpdateHandler(m_previous);
        TextBoxAccessibleEvents::setSink(nullptr);
        s_log = nullptr;
    }
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    QStringList events;
    // Also the caret's and the selection's moves.
    void withCaret() { m_caret = true; }

private:
    static void record(QAccessibleEvent *event)
    {
        EventLog *log = s_log;
        if (!log || event->object() != log->m_watched)
            return;
        const auto removed = [log](const QString &t) {
            return log->m_removedAsLength ? u"[%1]"_s.arg(t.size()) : u"\"%1\""_s.arg(t);
        };
        switch (event->type()) {
        case QAccessible::TextInserted: {
            const auto *e = static_cast<QAccessibleTextInsertEvent *>(event);
            log->events << u"insert@%1 \"%2\""_s.arg(e->changePosition()).arg(e->textInserted());
            break;
        }
        case QAccessible::TextRemoved: {
            const auto *e = static_cast<QAccessibleTextRemoveEvent *>(event);
            log->events << u"remove@%1 %2"_s.arg(e->changePosition()).arg(removed(e->textRemoved()));
            break;
        }
        case QAccessible::TextCaretMoved:
            if (log->m_caret)
                log->events << u"caret@%1"_s.arg(static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition());
            break;
        case QAccessible::TextSelectionChanged:
            if (log->m_caret) {
                const auto *e = static_cast<QAccessibleTextSelectionEvent *>(event);
                log->events << u"selection %1..%2 caret@%3"_s.arg(e->selectionStart()).arg(e->selectionEnd()).arg(e->cursorPosition());
            }
            break;
        case QAccessible::TextUpdated: {
            const auto *e = static_cast<QAccessibleTextUpdateEvent *>(event);
            log->events << u"update@%1 %2 \"%3\""_s.arg(e->changePosition()).arg(removed(e->textRemoved()), e->textInserted());
            break;
        }
        default:
            break;
        }
    }

    static inline EventLog *s_log = nullptr;
    QObject *m_watched = nullptr;
    bool m_removedAsLength = false;
    bool m_caret = false;
    QAccessible::UpdateHandler m_previous = nullptr;
};

// The keys of one edit, pressed into whichever widget has the focus; the caret starts at the
// start of the text.
using Keys = std::function<void(QWidget *)>;

void right(QWidget *w, int n, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    for (int i = 0; i < n; ++i)
        QTest::keyClick(w, Qt::Key_Right, mods);
}

quint64 bitsOf(const QAccessible::State &state)
{
    quint64 bits = 0;
    static_assert(sizeof(state) == sizeof(bits));
    std::memcpy(&bits, &state, sizeof(bits));
    return bits;
}

} // namespace

class TestAccessible : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { TextBoxAccessible::install(); }
    void wordAtPunctuationAnswers_data();
    void wordAtPunctuationAnswers();
    void itemsMatchTheReference_data();
    void itemsMatchTheReference();
    void aHugeLineIsReadInParts();
    void wholeTextAtEveryCaret_data();
    void wholeTextAtEveryCaret();
    void rolesAndStatesAsQtsEditor_data();
    void rolesAndStatesAsQtsEditor();
    void attributeRunsAsQtsEditor_data();
    void attributeRunsAsQtsEditor();
    void eventsOfEdits_data();
    void eventsOfEdits();
    void oneEventForARefill();
    void caretAndSelectionInOffsetsOfTheWholeText();
    void editableTextInterface();
    void frozenBoxReadsNothing();
    void boxWithoutLinesAnswers();
    void boxFollowsCaretAndEditsWithTinyPieces();
};

void TestAccessible::wordAtPunctuationAnswers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("word");
    QTest::newRow("a path") << u"/usr/bin/banana\nx"_s << 0 << u"/"_s;
    QTest::newRow("only punctuation") << u"--"_s << 0 << u"--"_s;
}

// Qt's default word lookup walks back from a boundary that neither starts nor ends a word and never
// comes back when the text starts with one; the box's own answers.
void TestAccessible::wordAtPunctuationAnswers()
{
    QFETCH(QString, text);
    QFETCH(int, offset);
    QFETCH(QString, word);
    const bool qtAnswers = returnsInTime(
        [&] {
            int s = 0;
            int e = 0;
            PlainText(text).textAtOffset(offset, QAccessible::WordBoundary, &s, &e);
        },
        3);
    if (qtAnswers)
        qWarning("Qt's default word lookup answers here now");

    TextBox box;
    box.setPlainText(QString(text).replace(u'\n', u"\r\n"_s));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
    QVERIFY(iface && iface->textInterface());
    QAccessibleTextInterface *textIface = iface->textInterface();
    QVERIFY(returnsInTime(
        [&] {
            for (auto [kind, name] : AllKinds) {
                int s = 0;
                int e = 0;
                textIface->textAtOffset(offset, kind, &s, &e);
                textIface->textBeforeOffset(offset, kind, &s, &e);
                textIface->textAfterOffset(offset, kind, &s, &e);
            }
        },
        10));
    int start = -1;
    int end = -1;
    QCOMPARE(textIface->textAtOffset(offset, QAccessible::WordBoundary, &start, &end), word);
    QCOMPARE(start, 0);
    QCOMPARE(end, int(word.size()));
}

void TestAccessible::itemsMatchTheReference_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("no lines") << QByteArrayList{};
    QTest::newRow("one empty line") << QByteArrayList{""};
    QTest::newRow("punctuation first") << QByteArrayList{"/usr/bin/banana", "x"};
    QTest::newRow("only punctuation") << QByteArrayList{"/.,;-!?", "...", "--  --", "\t"};
    QTest::newRow("empty lines") << QByteArrayList{"", "", "a b", "", ""};
    QTest::newRow("sentences") << QByteArrayList{"One. Two? Three! four", "Mr. Smith went (home).  Then", "left."};
    QTest::newRow("multi-byte") << QByteArrayList{"h\xc3\xa9llo w\xc3\xb6rld", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82",
                                                  "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd e\xcc\x81 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"};
    QTest::newRow("lone CR and LF inside lines") << QByteArrayList{"a\rb c", "d\ne. f", "\r", "\n"};
    QTest::newRow("bytes that are not UTF-8") << QByteArrayList{"\xff\xfe" "ab", "\xc3", "x\xe2\x82"};
    QByteArray longLine;
    while (longLine.size() < 1300)
        longLine += "lorem ipsum, dolor sit amet. ";
    QTest::newRow("a line longer than a segment") << QByteArrayList{"short", longLine, "end"};
}

// Every kind at every offset, against the reference over the whole text.
void TestAccessible::itemsMatchTheReference()
{
    QFETCH(QByteArrayList, lines);
    const rq54::LineStore store = storeOf(lines);
    const AccessibleText unit(store);

    QString whole;
    std::vector<int> lineStarts;
    for (const QByteArray &line : lines) {
        if (!lineStarts.empty())
            whole += u'\n';
        lineStarts.push_back(int(whole.size()));
        whole += rq54::Utf8Window::decode(line).text;
    }
    QCOMPARE(unit.text(), whole);
    // Every index maps to a byte of the text and back (also where there is no text at all).
    for (int i = -1; i <= unit.size() + 1; ++i) {
        const qint64 byte = unit.byteAt(i);
        QVERIFY(byte >= 0 && byte <= std::max<qint64>(0, store.bytes().size() - 2));
        QCOMPARE(unit.byteAt(unit.indexOf(byte)), byte);
    }

    compareWithReference(unit, lineStarts);

    // Again in pieces of a few bytes: lines and the whole text as before; characters, words and
    // sentences hold their offset, stay inside its line, and are the reference's wherever the
    // line is decoded whole (three pieces or less).
    const Reference lineRef(whole, lineStarts, QAccessible::LineBoundary);
    for (qint64 pieceBytes : {2, 5, 11}) {
        const AccessibleText cut(store, pieceBytes);
        QCOMPARE(cut.text(), whole);
        for (auto [kind, name] : AllKinds) {
            const Reference ref(whole, lineStarts, kind);
            for (int offset = 0; offset <= cut.size(); ++offset) {
                const Range r = cut.at(offset, kind);
                const Range line = lineRef.at(offset);
                const bool shortLine = store.Count() == 0 ||
                    store.lineLength(store.positionOf(cut.byteAt(offset)).line) <= 3 * pieceBytes;
                if (shortLine || kind == QAccessible::LineBoundary || kind == QAccessible::ParagraphBoundary ||
                    kind == QAccessible::NoBoundary) {
                    QCOMPARE(describe(name, "at", offset, r, whole), describe(name, "at", offset, ref.at(offset), whole));
                } else if (offset < line.end && whole[offset] != u'\n') {
                    QVERIFY2(line.start <= r.start && r.start <= offset && offset < r.end && r.end <= line.end,
                             qPrintable(describe(name, "at", offset, r, whole) + u" in pieces of %1"_s.arg(pieceBytes)));
                }
            }
        }
    }
}

// A line of megabytes is read as a line in parts that tile it, each cut at a character and no
// longer than LongLineBytes, the line break with the last; the lines around it are whole.
void TestAccessible::aHugeLineIsReadInParts()
{
    QByteArray huge;
    while (huge.size() < 3 * AccessibleText::LongLineBytes + 100)
        huge += "w\xc3\xa9rd \xf0\x9f\x91\x8d ";
    const rq54::LineStore store = storeOf({"before", huge, "after"});
    const AccessibleText text(store);
    const auto line = QAccessible::LineBoundary;
    QCOMPARE(text.at(3, line), (Range{0, 7}));
    int at = 7;
    std::vector<Range> parts;
    while (at < text.size() - 5) {
        const Range part = text.at(at, line);
        QCOMPARE(part.start, at);
        QVERIFY(part.end > part.start && part.end - part.start <= AccessibleText::LongLineBytes);
        QCOMPARE(text.at(part.end - 1, line), part);
        QCOMPARE(text.after(part.start, line).start, part.end);
        if (!parts.empty())
            QCOMPARE(text.before(part.start, line), parts.back());
        QVERIFY(!text.textOf(part).front().isLowSurrogate());
        parts.push_back(part);
        at = part.end;
    }
    QCOMPARE(parts.size(), size_t(4));
    QCOMPARE(text.textOf(parts.back()).back(), u'\n');
    QCOMPARE(text.at(at, line), (Range{at, text.size()}));
    QCOMPARE(text.textOf(text.at(at, line)), u"after"_s);
}

void TestAccessible::wholeTextAtEveryCaret_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<int>("blockShift");
    const QByteArrayList mixed{"ab\xc3\xa9" "cd", "", "\xf0\x9f\x91\x8d" "x\xe2\x82\xac", "y\r", "\nz", "\xff" "end"};
    for (int shift : {0, 1, 2, 6})
        QTest::addRow("mixed, blocks of %d lines", 1 << shift) << mixed << shift;
    QTest::newRow("more than three pieces") << QByteArrayList(3000, "line of text") << 6;
}

// Wherever the caret is, assistive technology reads the whole text in offsets of the whole text:
// its count, from its first character, the caret at its place in it.
void TestAccessible::wholeTextAtEveryCaret()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(int, blockShift);
    TextBox box;
    rq54::LineStore store(rq54::LineStore::Layout{blockShift, 64});
    for (const QByteArray &line : lines)
        store.Add(line);
    box.Lines() = store;
    box.show();
    QStringList decoded;
    for (const QByteArray &line : lines)
        decoded << rq54::Utf8Window::decode(line).text;
    const QString whole = decoded.join(u'\n');
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(&box)->textInterface();
    const int step = whole.size() > 10000 ? 997 : 1;
    for (int index = 0; index <= whole.size(); index += step) {
        if (index > 0 && whole[index - 1].isHighSurrogate())
            continue;
        const qint64 caret = AccessibleText(box.Lines()).byteAt(index);
        box.setCursorPosition(box.positionOfOffset(caret));
        QCOMPARE(text->characterCount(), int(whole.size()));
        QCOMPARE(text->cursorPosition(), index);
        if (step == 1 || index == 0)
            QCOMPARE(text->text(0, text->characterCount()), whole);
        int start = -1;
        int end = -1;
        const QString line = text->textAtOffset(index, QAccessible::LineBoundary, &start, &end);
        QCOMPARE(line, whole.mid(start, end - start));
        QVERIFY(start == 0 || whole[start - 1] == u'\n');
    }
}

void TestAccessible::rolesAndStatesAsQtsEditor_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("editable") << false;
    QTest::newRow("read-only") << true;
}

// Role, every state bit, the name and the interfaces offered, as Qt's own plain text editor
// reports them in the same place.
void TestAccessible::rolesAndStatesAsQtsEditor()
{
    QFETCH(bool, readOnly);
    QWidget window;
    auto *box = new TextBox(&window);
    auto *peer = new QPlainTextEdit(&window);
    auto *elsewhere = new QPlainTextEdit(&window);
    for (QWidget *w : {static_cast<QWidget *>(box), static_cast<QWidget *>(peer)})
        w->setProperty("readOnly", readOnly);
    box->setGeometry(0, 0, 100, 60);
    peer->setGeometry(0, 60, 100, 60);
    elsewhere->setGeometry(0, 120, 100, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    elsewhere->setFocus();
    QAccessibleInterface *ours = QAccessible::queryAccessibleInterface(box);
    QAccessibleInterface *qts = QAccessible::queryAccessibleInterface(peer);
    QCOMPARE(ours->role(), qts->role());
    QCOMPARE(QString::number(bitsOf(ours->state()), 2), QString::number(bitsOf(qts->state()), 2));
    QCOMPARE(bool(ours->state().readOnly), readOnly);
    QCOMPARE(ours->text(QAccessible::Name), qts->text(QAccessible::Name));
    QCOMPARE(ours->textInterface() != nullptr, qts->textInterface() != nullptr);
    QCOMPARE(ours->editableTextInterface() != nullptr, !readOnly);
    box->setAccessibleName(u"Source text"_s);
    QCOMPARE(ours->text(QAccessible::Name), u"Source text"_s);
}

void TestAccessible::attributeRunsAsQtsEditor_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one line") << u"line two"_s;
    QTest::newRow("lines") << u"one\ntwo words\n\n--- third"_s;
    QTest::newRow("empty") << QString();
    QTest::newRow("ends in an empty line") << u"x\n"_s;
    QTest::newRow("beyond the BMP") << u"\U0001F44D \u00e9\n\u65e5\u672c"_s;
    QTest::newRow("a line of 20,000 characters") << u"first\n"_s + QString(20000, u'w') + u"\nlast"_s;
}

// A screen reader joins the attribute runs it is given to read a line: the run that holds an
// offset, with the attributes Qt's own editor gives there, at every offset (also the end, -1 and
// the caret's -2).
void TestAccessible::attributeRunsAsQtsEditor()
{
    QFETCH(QString, text);
    QWidget window;
    auto *box = new TextBox(&window);
    auto *peer = new QPlainTextEdit(&window);
    box->setPlainText(QString(text).replace(u'\n', u"\r\n"_s));
    peer->setPlainText(text);
    box->setGeometry(0, 0, 200, 60);
    peer->setGeometry(0, 60, 200, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QAccessibleTextInterface *ours = QAccessible::queryAccessibleInterface(box)->textInterface();
    QAccessibleTextInterface *qts = QAccessible::queryAccessibleInterface(peer)->textInterface();
    QCOMPARE(ours->characterCount(), qts->characterCount());
    for (int offset = -2; offset <= qts->characterCount() + 1; ++offset) {
        int start = -9;
        int end = -9;
        int peerStart = -9;
        int peerEnd = -9;
        const QString attributes = ours->attributes(offset, &start, &end);
        const QString peerAttributes = qts->attributes(offset, &peerStart, &peerEnd);
        QCOMPARE(u"%1: %2..%3 %4"_s.arg(offset).arg(start).arg(end).arg(attributes),
                 u"%1: %2..%3 %4"_s.arg(offset).arg(peerStart).arg(peerEnd).arg(peerAttributes));
    }
}

void TestAccessible::eventsOfEdits_data()
{
    QTest::addColumn<Keys>("keys");
    QTest::addColumn<QStringList>("expected");
    // The text is "one two" CR LF "three" (read as "one two\nthree").
    QTest::newRow("a letter typed") << Keys([](QWidget *w) { right(w, 3); QTest::keyClicks(w, u"x"_s); })
                                    << QStringList{u"insert@3 \"x\""_s};
    QTest::newRow("typed over a selection")
        << Keys([](QWidget *w) { right(w, 3); right(w, 2, Qt::ShiftModifier); QTest::keyClicks(w, u"x"_s); })
        << QStringList{u"update@3 \" t\" \"x\""_s};
    QTest::newRow("Backspace") << Keys([](QWidget *w) { right(w, 3); QTest::keyClick(w, Qt::Key_Backspace); })
                               << QStringList{u"remove@2 \"e\""_s};
    QTest::newRow("Delete of a line break")
        << Keys([](QWidget *w) { QTest::keyClick(w, Qt::Key_End); QTest::keyClick(w, Qt::Key_Delete); })
        << QStringList{u"remove@7 \"\n\""_s};
    QTest::newRow("lines pasted") << Keys([](QWidget *w) {
        QGuiApplication::clipboard()->setText(u"a\nb"_s);
        right(w, 1);
        QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier);
    }) << QStringList{u"insert@1 \"a\nb\""_s};
    QTest::newRow("cut") << Keys([](QWidget *w) {
        right(w, 4, Qt::ShiftModifier);
        QTest::keyClick(w, Qt::Key_X, Qt::ControlModifier);
    }) << QStringList{u"remove@0 \"one \""_s};
    QTest::newRow("typing undone and redone") << Keys([](QWidget *w) {
        QTest::keyClicks(w, u"ab"_s);
        QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    }) << QStringList{u"insert@0 \"a\""_s, u"insert@1 \"b\""_s, u"remove@0 \"ab\""_s, u"insert@0 \"ab\""_s};
    QTest::newRow("everything deleted") << Keys([](QWidget *w) {
        QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(w, Qt::Key_Delete);
    }) << QStringList{u"remove@0 \"one two\nthree\""_s};
}

// One event for each edit, where it happened and with what it removed and inserted; the same
// kinds and places as Qt's editor gives for the same keys.
void TestAccessible::eventsOfEdits()
{
    QFETCH(Keys, keys);
    QFETCH(QStringList, expected);
    QWidget window;
    auto *box = new TextBox(&window);
    auto *peer = new QPlainTextEdit(&window);
    box->setPlainText(u"one two\r\nthree"_s);
    peer->setPlainText(u"one two\nthree"_s);
    box->setGeometry(0, 0, 200, 60);
    peer->setGeometry(0, 60, 200, 60);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(QAccessible::queryAccessibleInterface(box));
    QStringList ours;
    {
        box->setFocus();
        EventLog log(box);
        keys(box);
        ours = log.events;
    }
    QCOMPARE(ours, expected);

    if (!QAccessible::isActive())
        return; // Qt's editor tells nothing then; eventsAsQtsEditor says so
    QStringList qts;
    {
        peer->setFocus();
        peer->moveCursor(QTextCursor::Start);
        EventLog log(peer, true);
        keys(peer);
        qts = log.events;
    }
    QStringList oursAsLengths;
    {
        // The same edits once more on a fresh box, logged the way Qt's editor can tell them.
        box->setPlainText(u"one two\r\nthree"_s);
        box->setCursorPosition({0, 0});
        EventLog log(box, true);
        keys(box);
        oursAsLengths = log.events;
    }
    QCOMPARE(oursAsLengths, qts);
}

// A refill from outside, however many lines, is one change of the whole text read.
void TestAccessible::oneEventForARefill()
{
    TextBox box;
    box.setPlainText(u"old"_s);
    box.show();
    QVERIFY(QAccessible::queryAccessibleInterface(&box));
    EventLog log(&box);
    rq54::LineStore &lines = box.Lines();
    lines.Clear();
    for (int i = 0; i < 100000; ++i)
        lines.Add("line");
    QTRY_COMPARE(log.events.size(), 1);
    QTest::qWait(20);
    QCOMPARE(log.events.size(), 1);
    QCOMPARE(log.events.front().left(20), u"update@0 \"old\" \"line"_s);
    QAccessibleTextInterface *text = QAccessible::queryAccessibleInterface(&box)->textInterface();
    QCOMPARE(log.events.front(), u"update@0 \"old\" \"%1\""_s.arg(text->text(0, text->characterCount())));
}

// The caret's and the selection's moves are told in offsets of the whole text, also far into a
// text larger than any piece, once each per move.
void TestAccessible::caretAndSelectionInOffsetsOfTheWholeText()
{
    TextBox box;
    QString text;
    for (int i = 0; i < 3000; ++i)
        text += u"line %1\r\n"_s.arg(i, 4, 10, QChar(u'0'));
    box.setPlainText(text + u"\u00e9nd"_s);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.setFocus();
    box.setCursorPosition({2500, 0});
    EventLog log(&box);
    log.withCaret();
    const int lineStart = 2500 * 10; // "line 2500" and its break
    QTest::keyClick(&box, Qt::Key_Right);
    QTest::keyClick(&box, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&box, Qt::Key_Left);
    QTest::keyClick(&box, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(log.events, (QStringList{u"caret@%1"_s.arg(lineStart + 1), u"caret@%1"_s.arg(lineStart + 2),
                                      u"selection %1..%2 caret@%2"_s.arg(lineStart + 1).arg(lineStart + 2),
                                      u"caret@%1"_s.arg(lineStart + 1), u"selection %1..%1 caret@%1"_s.arg(lineStart + 1),
                                      u"caret@%1"_s.arg(3000 * 10 + 3)}));
}

// Through the editable text interface as through the keys: undoable, and announced.
void TestAccessible::editableTextInterface()
{
    TextBox box;
    box.setPlainText(u"one\r\ntwo"_s);
    box.show();
    QAccessibleEditableTextInterface *edit = QAccessible::queryAccessibleInterface(&box)->editableTextInterface();
    QVERIFY(edit);
    EventLog log(&box);
    edit->insertText(4, u"new\n"_s);
    QCOMPARE(box.plainText(), u"one\r\nnew\r\ntwo"_s);
    edit->replaceText(0, 3, u"1"_s);
    QCOMPARE(box.plainText(), u"1\r\nnew\r\ntwo"_s);
    edit->deleteText(1, 5);
    QCOMPARE(box.plainText(), u"1\r\ntwo"_s);
    QCOMPARE(log.events, (QStringList{u"insert@4 \"new\n\""_s, u"update@0 \"one\" \"1\""_s, u"remove@1 \"\nnew\""_s}));
    box.undo();
    QCOMPARE(box.plainText(), u"1\r\nnew\r\ntwo"_s);
    box.setReadOnly(true);
    QVERIFY(!QAccessible::queryAccessibleInterface(&box)->editableTextInterface());
    edit->insertText(0, u"x"_s);
    QCOMPARE(box.plainText(), u"1\r\nnew\r\ntwo"_s);
}

// While another thread fills the store the box answers from nothing and announces nothing; the
// refill is announced once, when the box is given its store back.
void TestAccessible::frozenBoxReadsNothing()
{
    TextBox box;
    box.setPlainText(u"before"_s);
    box.show();
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
    QAccessibleTextInterface *text = iface->textInterface();
    EventLog log(&box);
    box.setFrozen(true);
    box.Lines().Clear();
    box.Lines().Add("after");
    QCOMPARE(text->characterCount(), 0);
    QCOMPARE(text->text(0, 10), QString());
    QCOMPARE(iface->text(QAccessible::Value), QString());
    int start = 0;
    int end = 0;
    QCOMPARE(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(text->cursorPosition(), 0);
    QCOMPARE(text->selectionCount(), 0);
    text->setCursorPosition(3);
    // Nothing to edit while frozen: assistive technology is told so rather than told it worked.
    QVERIFY(!iface->editableTextInterface());
    QTest::qWait(20);
    QCOMPARE(log.events, QStringList());
    box.setFrozen(false);
    QTRY_COMPARE(log.events, QStringList{u"update@0 \"before\" \"after\""_s});
    QCOMPARE(box.plainText(), u"after"_s);
}

// A store without a single line (Clear) has no position but {0, 0}; every question is answered
// from there, and typing through the interface makes the first line.
void TestAccessible::boxWithoutLinesAnswers()
{
    TextBox box;
    box.Clear();
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
    QAccessibleTextInterface *text = iface->textInterface();
    QCOMPARE(text->characterCount(), 0);
    for (auto [kind, name] : AllKinds) {
        int start = -1;
        int end = -1;
        QCOMPARE(text->textAtOffset(0, kind, &start, &end), QString());
        QCOMPARE(start, 0);
        QCOMPARE(end, 0);
    }
    text->setCursorPosition(5);
    text->setSelection(0, 0, 3);
    QCOMPARE(text->selectionCount(), 0);
    QCOMPARE(text->cursorPosition(), 0);
    QCOMPARE(text->offsetAtPoint(box.viewport()->mapToGlobal(QPoint(5, 5))), 0);
    QVERIFY(text->characterRect(0).height() > 0);
    EventLog log(&box);
    iface->editableTextInterface()->insertText(0, u"first"_s);
    QCOMPARE(box.plainText(), u"first"_s);
    QCOMPARE(log.events, QStringList{u"insert@0 \"first\""_s});
}

// With pieces of a few bytes, the box's interface reads what the unit makes of the store, at
// every caret position and after every edit: nothing it answers from goes stale.
void TestAccessible::boxFollowsCaretAndEditsWithTinyPieces()
{
    for (qint64 pieceBytes : {1, 3, 4}) {
        TextBox box;
        box.setPlainText(u"ab\u00e9\r\n\r\nx\U0001F44Dy\r\nend"_s);
        box.show();
        TextBoxAccessible iface(&box, pieceBytes);
        for (int round = 0; round < 2; ++round) {
            const rq54::LineStore &lines = box.Lines();
            const qint64 size = lines.bytes().size() - 2;
            for (qint64 byte = 0; byte <= size; ++byte) {
                const rq54::TextPos pos = box.positionOfOffset(byte);
                if (box.clampedPosition(pos) != pos)
                    continue; // inside a character or a line break
                box.setCursorPosition(pos);
                const AccessibleText expected(lines, pieceBytes);
                QCOMPARE(iface.text(0, iface.characterCount()), expected.text());
                QCOMPARE(iface.cursorPosition(), expected.indexOf(byte));
                int start = -1;
                int end = -1;
                const Range line = expected.at(expected.indexOf(byte), QAccessible::LineBoundary);
                QCOMPARE(iface.textAtOffset(-2, QAccessible::LineBoundary, &start, &end), expected.textOf(line));
                QCOMPARE(start, line.start);
            }
            // An edit at the caret changes the text read.
            box.setCursorPosition({0, 1});
            const QString before = iface.text(0, iface.characterCount());
            iface.insertText(iface.cursorPosition(), u"Z"_s);
            QVERIFY(iface.text(0, iface.characterCount()) != before);
        }
    }
}

QTEST_MAIN(TestAccessible)
#include "tst_accessible.moc"
