#include "accessibletext.h"
#include "textbox.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QTest>
#include <QTextBoundaryFinder>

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

} // namespace

class TestAccessible : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wordAtPunctuationAnswers_data();
    void wordAtPunctuationAnswers();
    void itemsMatchTheReference_data();
    void itemsMatchTheReference();
    void windowAroundTheCaret_data();
    void windowAroundTheCaret();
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
    const AccessibleText unit(store, 0);

    QString whole;
    std::vector<int> lineStarts;
    for (const QByteArray &line : lines) {
        if (!lineStarts.empty())
            whole += u'\n';
        lineStarts.push_back(int(whole.size()));
        whole += rq54::Utf8Window::decode(line).text;
    }
    QCOMPARE(unit.text(), whole);

    for (auto [kind, name] : AllKinds) {
        const Reference ref(whole, lineStarts, kind);
        for (int offset = -2; offset <= whole.size() + 1; ++offset) {
            QCOMPARE(describe(name, "at", offset, unit.at(offset, kind), whole),
                     describe(name, "at", offset, ref.at(offset), whole));
            QCOMPARE(describe(name, "before", offset, unit.before(offset, kind), whole),
                     describe(name, "before", offset, ref.before(offset), whole));
            QCOMPARE(describe(name, "after", offset, unit.after(offset, kind), whole),
                     describe(name, "after", offset, ref.after(offset), whole));
        }
    }
}

void TestAccessible::windowAroundTheCaret_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<qint64>("windowBytes");
    const QByteArrayList mixed{"ab\xc3\xa9" "cd", "", "\xf0\x9f\x91\x8d" "x\xe2\x82\xac", "y\r", "\nz", "end"};
    for (qint64 w : {1, 2, 3, 4, 5, 7})
        QTest::addRow("mixed, blocks of %lld", static_cast<long long>(w)) << mixed << w;
    QTest::newRow("two blocks exactly") << QByteArrayList{"abc", "d"} << qint64(3); // 3 + CR LF + 1 bytes
    QTest::newRow("the default size") << QByteArrayList(3000, "line of text") << AccessibleText::DefaultWindowBytes;
}

// Every caret position: the window is a slice of the whole text cut at characters, holds the
// caret, reaches a block past the caret's either way, and stays put while the caret stays in its
// block; a text of up to two blocks is read whole.
void TestAccessible::windowAroundTheCaret()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(qint64, windowBytes);
    const rq54::LineStore store = storeOf(lines);
    const qint64 size = store.bytes().size() - 2;
    const AccessibleText whole(store, 0, size + 1);
    std::map<qint64, qint64> firstByteOfBlock;
    const int step = whole.size() > 10000 ? 37 : 1;
    for (int index = 0; index <= whole.size(); index += step) {
        const qint64 caret = whole.byteAt(index); // a caret is never inside a character
        const AccessibleText w(store, caret, windowBytes);
        const qint64 endByte = w.byteAt(w.size());
        QVERIFY2(w.firstByte() <= caret && caret <= endByte, qPrintable(u"caret %1"_s.arg(caret)));
        const int first = whole.indexOf(w.firstByte());
        QCOMPARE(whole.byteAt(first), w.firstByte());
        QCOMPARE(whole.byteAt(whole.indexOf(endByte)), endByte);
        QCOMPARE(w.text(), whole.text().mid(first, w.size()));
        const qint64 block = std::max<qint64>(0, std::min(caret, size - 1)) / windowBytes;
        QVERIFY(w.firstByte() <= std::max<qint64>(0, (block - 1) * windowBytes) + 3);
        QVERIFY(endByte >= std::min(size, (block + 2) * windowBytes));
        QVERIFY(endByte - w.firstByte() <= 3 * windowBytes + 4);
        if (size <= 2 * windowBytes)
            QCOMPARE(w.text(), whole.text());
        const auto known = firstByteOfBlock.try_emplace(block, w.firstByte()).first;
        QCOMPARE(w.firstByte(), known->second);
        for (int i = 0; i <= w.size(); ++i) {
            const int back = w.indexOf(w.byteAt(i));
            QVERIFY(back == i || (back == i - 1 && w.text()[i].isLowSurrogate()));
        }
    }
}

QTEST_MAIN(TestAccessible)
#include "tst_accessible.moc"
