// SPDX-License-Identifier: MIT
// Fuzzes editing in the text box: the input is a script of steps (typing, pastes of every kind of
// line break, Backspace, Delete, word deletes, cut, undo, redo, caret and selection moves, Select
// All, a fresh text) played on a box over its store through the box's public interface and key
// events, each step optionally with one of its allocations made to fail. After every step the box
// is held to a deliberately naive model: the text as one byte string in the store's own form
// (every line followed by CR LF), its lines found by splitting it at each CR LF, and the undo
// history as a list of whole snapshots.
//
// A step whose allocation failed must leave the text as it was, with its undo history meaning what
// it meant; or, where the failure came only after the edit was made whole (laying out the line
// for the caret, say), the edited text with the step recorded.
//
// The script: each byte is a step, a letter naming it directly (any other byte stands for the
// letter it is congruent to, modulo 26), and some steps take the next byte as their argument:
//
//   a Ctrl+A            b Backspace         c Ctrl+C            d Delete
//   e Enter             f the next step fails its (arg % 48 + 1)th allocation
//   g Ctrl+Backspace    h Ctrl+Delete       i setCursorPosition(arg, arg)
//   j setSelection(arg, arg, arg, arg)      k a moving key (arg: which, with or without Shift)
//   l deleteSelection() m Ctrl+V of a piece (arg)                  n paste()
//   o Ctrl+X            p cut()             q Ctrl+Z            r Ctrl+Y or Ctrl+Shift+Z (arg)
//   s undo()            t type a character (arg)                u redo()
//   v setPlainText(a piece, arg)            w paint the box     x setPlainText("")
//   y type an ASCII character (arg)         z selectAll()

#include "allocfail.h"
#include "kernels.h"
#include "textbox.h"
#include "utf8window.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using rq54::TextPos;

namespace {

// --- the model ------------------------------------------------------------------------------

// Line starts of a text in the store's form: a line ends at each CR LF, scanning from the start.
std::vector<qint64> lineStarts(std::string_view text)
{
    std::vector<qint64> starts{0};
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            starts.push_back(qint64(i) + 2);
            ++i;
        }
    }
    return starts;
}

bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

struct Lines
{
    explicit Lines(std::string_view t) : text(t), starts(lineStarts(t)) {}
    qint64 count() const { return qint64(starts.size()) - 1; }
    qint64 length(qint64 line) const { return starts[size_t(line) + 1] - 2 - starts[size_t(line)]; }
    std::string_view line(qint64 i) const { return text.substr(size_t(starts[size_t(i)]), size_t(length(i))); }
    qint64 offset(TextPos p) const { return count() ? starts[size_t(p.line)] + p.byte : 0; }

    // Where a byte offset lands as a caret: in the line that holds it, at most at that line's end,
    // never inside a character.
    TextPos caretAt(qint64 offset) const
    {
        if (count() == 0)
            return {};
        qint64 line = qint64(std::upper_bound(starts.begin(), starts.end() - 1, offset) - starts.begin()) - 1;
        line = std::clamp<qint64>(line, 0, count() - 1);
        const std::string_view bytes = this->line(line);
        qint64 byte = std::clamp<qint64>(offset - starts[size_t(line)], 0, qint64(bytes.size()));
        while (byte > 0 && byte < qint64(bytes.size()) && isContinuation(bytes[size_t(byte)]))
            --byte;
        return {line, byte};
    }
    // A position the box may hold: a line of the text, within it, not inside a character.
    bool valid(TextPos p) const
    {
        if (count() == 0)
            return p == TextPos{};
        if (p.line < 0 || p.line >= count() || p.byte < 0 || p.byte > length(p.line))
            return false;
        return p.byte == length(p.line) || !isContinuation(line(p.line)[size_t(p.byte)]);
    }

    std::string_view text;
    std::vector<qint64> starts;
};

// Every line break a paste may bring (CR LF, lone LF, lone CR) becomes CR LF.
std::string withCrLf(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
            out += "\r\n";
            ++i;
        } else if (in[i] == '\r' || in[i] == '\n') {
            out += "\r\n";
        } else {
            out += in[i];
        }
    }
    return out;
}

// What the clipboard gets of a selection: LF between lines, as the desktop's other programs
// write; a lone CR or LF inside a line as it is.
std::string withLf(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
            continue;
        out += in[i];
    }
    return out;
}

bool validUtf8(std::string_view s)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)decoder.decode(QByteArrayView(s.data(), qsizetype(s.size())));
    return !decoder.hasError();
}

// QString::fromUtf8 would drop a leading byte-order mark, which is a character of the text here.
QString decoded(std::string_view s)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(s.data(), qsizetype(s.size())));
}

struct Snapshot
{
    std::string text;
    // The selection before the edit that led from this snapshot to the next, as byte offsets;
    // and the caret offset right after that edit.
    qint64 anchorBefore = 0;
    qint64 cursorBefore = 0;
    qint64 caretAfter = 0;
};

struct Model
{
    std::vector<Snapshot> history{Snapshot{}};
    std::size_t at = 0;
    // The last step typed a character, and nothing has happened since: the next typed character
    // goes into the same undo step.
    bool typingRun = false;

    const std::string &text() const { return history[at].text; }

    void reset(std::string text)
    {
        history.assign(1, Snapshot{std::move(text)});
        at = 0;
        typingRun = false;
    }
    // typing: a typed character; replacing a selection it starts a step of its own, which what
    // is typed next at its end joins.
    void edit(std::string after, qint64 anchorBefore, qint64 cursorBefore, qint64 caretAfter, bool typing, bool joins)
    {
        if (typing && joins && typingRun) {
            history[at].text = std::move(after);
            history[at - 1].caretAfter = caretAfter;
        } else {
            history.resize(at + 1);
            history[at].anchorBefore = anchorBefore;
            history[at].cursorBefore = cursorBefore;
            history[at].caretAfter = caretAfter;
            history.push_back(Snapshot{std::move(after)});
            ++at;
        }
        typingRun = typing;
    }
};

// --- the script -----------------------------------------------------------------------------

class Script
{
public:
    Script(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_at >= m_size; }
    std::uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    char step() { return char('a' + (next() + 26 * 10 - 'a') % 26); }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

const char *const kCharacters[] = {
    "a", "n", "x", " ", "\xc3\xa9" /* é */, "\xc3\xb1" /* ñ */, "\xe2\x82\xac" /* € */,
    "\xf0\x9d\x84\x9e" /* G clef, 4 bytes */, "\xcc\x81" /* combining acute */, "\xd7\xa9" /* shin */,
    "\xd8\xb9" /* ain */, "\xe2\x80\x8d" /* ZWJ */, "\xf0\x9f\x91\xa9" /* woman */, "\xef\xbb\xbf" /* BOM */,
    "\xe4\xb8\xad" /* CJK */, "\xf0\x9f\x87\xa9" /* regional indicator */, "\t", "\xe2\x80\xae" /* RLO */,
};

std::string repeated(std::string_view s, std::size_t bytes)
{
    std::string out;
    while (out.size() < bytes)
        out += s;
    return out;
}

// What pastes and fresh texts are made of: every kind of line break, lone CR and LF at the ends
// (where an edit can join them into a CR LF), multi-byte and combining text, and lines longer
// than a laid-out segment of the box.
const std::vector<std::string> &pieces()
{
    static const std::vector<std::string> all = {
        "\r\n",
        "\n",
        "\r",
        "x\ry",
        "a\nb\r\nc\rd",
        "\r\r\n\n",
        "line one\r\nline two\r\n",
        "\rcr first",
        "lf last\n",
        "cr last\r",
        "\nlf first",
        "\xc3\xb1" "and\xc3\xba \xe2\x82\xac\xf0\x9d\x84\x9e",
        "e\xcc\x81\xcc\x81\xcc\x81",
        "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d abc \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
        "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
        "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7",
        "nul\0inside",
        "\xef\xbb\xbf" "bom",
        repeated("banana ", 3000),
        repeated("\xe2\x82\xac\xc3\xa9x", 2100),
        repeated("e\xcc\x81", 1500),
        repeated("ab\r\n", 300),
        repeated("\t", 1100),
    };
    return all;
}

const std::string &piece(std::uint8_t arg)
{
    return pieces()[arg % pieces().size()];
}

struct MoveKey
{
    int key;
    Qt::KeyboardModifiers modifiers;
};

const MoveKey kMoves[] = {
    {Qt::Key_Left, Qt::NoModifier},     {Qt::Key_Right, Qt::NoModifier},  {Qt::Key_Up, Qt::NoModifier},
    {Qt::Key_Down, Qt::NoModifier},     {Qt::Key_Home, Qt::NoModifier},   {Qt::Key_End, Qt::NoModifier},
    {Qt::Key_PageUp, Qt::NoModifier},   {Qt::Key_PageDown, Qt::NoModifier}, {Qt::Key_Home, Qt::ControlModifier},
    {Qt::Key_End, Qt::ControlModifier}, {Qt::Key_Left, Qt::ControlModifier}, {Qt::Key_Right, Qt::ControlModifier},
};

// --- the harness ----------------------------------------------------------------------------

[[noreturn]] void fail(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "fuzz_textbox: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

std::string quoted(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s.substr(0, std::min<std::size_t>(s.size(), 200))) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out + (s.size() > 200 ? "\"... (" + std::to_string(s.size()) + " bytes)" : "\"");
}

std::string posText(TextPos p)
{
    return "(" + std::to_string(p.line) + ", " + std::to_string(p.byte) + ")";
}

// The application object: made once. An edit whose allocation failed throws std::bad_alloc out
// of the key handler; it is taken here, where the event entered, as the program's own
// application object takes it.
class Application : public QApplication
{
public:
    using QApplication::QApplication;
    bool failed = false;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::bad_alloc &) {
            failed = true;
            return true;
        }
    }
};

Application *g_app = nullptr;
// RQ54_FUZZ_TRACE=1 in the environment lists the steps as they are played, to read a finding.
bool g_trace = false;

std::string storeText(const TextBox &box, bool leavingPending = false)
{
    if (leavingPending) {
        std::string text;
        box.Lines().forEachPieceLeavingPending([&](QByteArrayView piece, bool) { text.append(piece.data(), std::size_t(piece.size())); });
        return text;
    }
    const auto bytes = box.Lines().bytes();
    return std::string(bytes.data(), std::size_t(bytes.size()));
}

class Run
{
public:
    // One box for every input: making and showing a window for each costs more than the steps,
    // and leaves behind what Qt caches per window, which the leak check would go through each time.
    explicit Run(TextBox &box) : m_box(box)
    {
        // An outside change to the store makes the box forget its caches, history and selection.
        m_box.setPlainText(QStringLiteral("."));
        m_box.Clear();
        m_box.setCursorPosition({});
        QGuiApplication::clipboard()->clear();
    }

    void play(Script &script)
    {
        std::uint64_t failAt = 0;
        while (!script.atEnd()) {
            const char step = script.step();
            if (step == 'f') {
                failAt = script.next() % 48 + 1;
                continue;
            }
            m_step = step;
            if (g_trace)
                std::fprintf(stderr, "step %zu '%c'%s, text %s\n", m_steps, step, failAt ? " (failing)" : "", quoted(m_model.text()).c_str());
            playStep(step, script, failAt);
            failAt = 0;
            ++m_steps;
        }
    }

private:
    std::string where() const { return std::string("step ") + std::to_string(m_steps) + " '" + m_step + "'"; }

    [[noreturn]] void differs(const char *what, const std::string &detail = {}) const
    {
        fail(what, where() + (detail.empty() ? "" : ", " + detail));
    }

    void sendKey(int key, Qt::KeyboardModifiers modifiers, const QString &text = {})
    {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(&m_box, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QCoreApplication::sendEvent(&m_box, &release);
    }

    TextPos boxPos(std::uint8_t line, std::uint8_t byte) const
    {
        // Mostly in range, sometimes past either end (the box clamps).
        const qint64 count = m_box.Lines().Count();
        const qint64 l = count ? qint64(line) % (count + 1) : line % 2;
        const qint64 len = l < count ? m_box.Lines().lineLength(l) : 0;
        return {l, qint64(byte) * (len + 2) / 255};
    }

    struct Selection
    {
        qint64 anchor;
        qint64 cursor;
        qint64 start() const { return std::min(anchor, cursor); }
        qint64 end() const { return std::max(anchor, cursor); }
    };

    Selection selection() const
    {
        const Lines lines(m_model.text());
        return {lines.offset(m_box.anchorPosition()), lines.offset(m_box.cursorPosition())};
    }

    // What an edit replacing [from, to) with text makes of the model's text.
    std::string replaced(qint64 from, qint64 to, std::string_view text) const
    {
        const std::string &now = m_model.text();
        if (now.empty())
            return text.empty() ? std::string() : std::string(text) + "\r\n";
        return now.substr(0, size_t(from)) + std::string(text) + now.substr(size_t(to));
    }

    // A delete whose extent the box chooses (a grapheme, a word): the text must lose one stretch
    // that ends (or, backwards, starts) at the caret, within its line, or the line break beside
    // the caret; returns that stretch's start.
    std::optional<qint64> chosenDelete(const std::string &after, bool forward) const
    {
        const std::string &before = m_model.text();
        const Lines lines(before);
        const TextPos caret = m_box.Lines().Count() ? lines.caretAt(m_sel.cursor) : TextPos{};
        const qint64 k = qint64(before.size()) - qint64(after.size());
        if (k <= 0)
            return std::nullopt;
        const qint64 from = forward ? m_sel.cursor : m_sel.cursor - k;
        if (from < 0 || after != replaced(from, from + k, {}))
            return std::nullopt;
        const qint64 lineStart = lines.starts[size_t(caret.line)];
        const qint64 lineEnd = lineStart + lines.length(caret.line);
        const bool lineBreak = forward ? (m_sel.cursor == lineEnd && k == 2) : (m_sel.cursor == lineStart && k == 2);
        const bool withinLine = forward ? from + k <= lineEnd : from >= lineStart;
        const qint64 edge = forward ? from + k : from;
        const bool onCharacter = edge >= qint64(before.size()) || !isContinuation(before[size_t(edge)]);
        if (!(lineBreak || (withinLine && onCharacter)))
            return std::nullopt;
        return from;
    }

    void playStep(char step, Script &script, std::uint64_t failAt)
    {
        m_before = m_model.text();
        m_revisionBefore = m_box.Lines().revision();
        m_sel = selection();
        m_expected.reset();
        m_expectedCaret.reset();
        m_typing = false;
        m_undoStep = 0;
        m_chosen = 0;
        const bool hadSelection = m_sel.anchor != m_sel.cursor;
        const qint64 lineCount = m_box.Lines().Count();

        // Arguments and clipboard contents are settled before any failure is armed.
        std::function<void()> act;
        QString typed;
        switch (step) {
        case 'a':
            act = [&] { sendKey(Qt::Key_A, Qt::ControlModifier); };
            m_model.typingRun = false;
            break;
        case 'b':
            act = [&] { sendKey(Qt::Key_Backspace, Qt::NoModifier); };
            if (hadSelection) {
                expectReplace(m_sel.start(), m_sel.end(), {});
            } else if (lineCount) {
                const Lines lines(m_before);
                const TextPos caret = lines.caretAt(m_sel.cursor);
                qint64 from = m_sel.cursor;
                if (caret.byte > 0) {
                    do
                        --from;
                    while (from > lines.starts[size_t(caret.line)] && isContinuation(m_before[size_t(from)]));
                } else if (caret.line > 0) {
                    from -= 2;
                }
                expectReplace(from, m_sel.cursor, {});
            } else {
                expectNothing();
            }
            break;
        case 'c':
            act = [&] { sendKey(Qt::Key_C, Qt::ControlModifier); };
            break;
        case 'd':
        case 'g':
        case 'h': {
            const int key = step == 'g' ? Qt::Key_Backspace : Qt::Key_Delete;
            const auto mods = step == 'd' ? Qt::NoModifier : Qt::ControlModifier;
            act = [this, key, mods] { sendKey(key, mods); };
            if (hadSelection)
                expectReplace(m_sel.start(), m_sel.end(), {});
            else if (lineCount)
                m_chosen = step == 'g' ? -1 : 1;
            else
                expectNothing();
            break;
        }
        case 'e':
            act = [&] { sendKey(Qt::Key_Return, Qt::NoModifier); };
            expectReplace(m_sel.start(), m_sel.end(), "\r\n");
            break;
        case 'i': {
            const std::uint8_t l = script.next();
            const std::uint8_t b = script.next();
            const TextPos p = boxPos(l, b);
            act = [this, p] { m_box.setCursorPosition(p); };
            m_model.typingRun = false;
            break;
        }
        case 'j': {
            const std::uint8_t al = script.next();
            const std::uint8_t ab = script.next();
            const std::uint8_t cl = script.next();
            const std::uint8_t cb = script.next();
            const TextPos a = boxPos(al, ab);
            const TextPos c = boxPos(cl, cb);
            act = [this, a, c] { m_box.setSelection(a, c); };
            m_model.typingRun = false;
            break;
        }
        case 'k': {
            const std::uint8_t arg = script.next();
            const MoveKey move = kMoves[(arg >> 1) % std::size(kMoves)];
            const auto mods = move.modifiers | ((arg & 1) ? Qt::ShiftModifier : Qt::NoModifier);
            act = [this, move, mods] { sendKey(move.key, mods); };
            m_model.typingRun = false;
            break;
        }
        case 'l':
            act = [&] { m_box.deleteSelection(); };
            if (hadSelection)
                expectReplace(m_sel.start(), m_sel.end(), {});
            else
                expectNothing();
            break;
        case 'm':
        case 'n': {
            const std::string &text = step == 'm' ? piece(script.next()) : m_clipboard;
            if (step == 'm') {
                m_clipboard = text;
                QGuiApplication::clipboard()->setText(decoded(text));
                act = [&] { sendKey(Qt::Key_V, Qt::ControlModifier); };
            } else {
                act = [&] { m_box.paste(); };
            }
            if (text.empty())
                expectNothing();
            else
                expectReplace(m_sel.start(), m_sel.end(), withCrLf(text));
            break;
        }
        case 'o':
        case 'p':
            act = step == 'o' ? std::function<void()>([&] { sendKey(Qt::Key_X, Qt::ControlModifier); })
                              : std::function<void()>([&] { m_box.cut(); });
            if (hadSelection) {
                expectReplace(m_sel.start(), m_sel.end(), {});
            } else {
                expectNothing();
            }
            break;
        case 'q':
        case 's':
            act = step == 'q' ? std::function<void()>([&] { sendKey(Qt::Key_Z, Qt::ControlModifier); })
                              : std::function<void()>([&] { m_box.undo(); });
            m_undoStep = -1;
            break;
        case 'r':
        case 'u': {
            const bool ctrlY = step == 'r' && (script.next() & 1);
            if (step == 'u')
                act = [&] { m_box.redo(); };
            else if (ctrlY)
                act = [&] { sendKey(Qt::Key_Y, Qt::ControlModifier); };
            else
                act = [&] { sendKey(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); };
            m_undoStep = 1;
            break;
        }
        case 't':
        case 'y': {
            const std::uint8_t arg = script.next();
            std::string ch;
            if (step == 't')
                ch = kCharacters[arg % std::size(kCharacters)];
            else
                ch = std::string(1, char(' ' + arg % 95));
            typed = decoded(ch);
            act = [this, typed] { sendKey(Qt::Key_unknown, Qt::NoModifier, typed); };
            if (ch == "\t") {
                // Tab is not text to the box: it moves the focus (or does nothing).
                expectNothing();
            } else {
                expectReplace(m_sel.start(), m_sel.end(), ch);
                m_typing = true;
            }
            break;
        }
        case 'v':
        case 'x': {
            const std::uint8_t arg = step == 'v' ? script.next() : 0;
            const std::string text = step == 'v' ? piece(arg) : std::string();
            if ((arg / pieces().size()) % 2 == 1) {
                // The text as the pass gives it to the destination box: the massage of a source
                // holding the piece, its blocks still to be written when the next steps meet them.
                m_source.emplace(m_box.Lines().layout());
                m_source->setFileBytes(QByteArray(text.data(), qsizetype(text.size())));
                QByteArray massaged = m_source->bytes().toByteArray();
                massaged.replace('n', 'X');
                massaged.replace("a", "");
                m_freshText = std::string(massaged.constData(), std::size_t(massaged.size()));
                m_viaPass = true;
                act = [this] {
                    m_box.Lines().adoptMassageOf(
                        *m_source, QByteArray(m_source->byteSize() + qsizetype(rq54::kernels::kMassageSlack), Qt::Uninitialized));
                };
                break;
            }
            m_freshText = text.empty() ? text : text + "\r\n";
            act = [this, text] { m_box.setPlainText(decoded(text)); };
            break;
        }
        case 'w':
            act = [&] { m_box.viewport()->repaint(); };
            break;
        case 'z':
            act = [&] { m_box.selectAll(); };
            m_model.typingRun = false;
            break;
        default:
            return;
        }

        // A failure in a step whose text would come out as it was (replacing a selection with
        // the same text, an undo back to the same bytes) cannot show whether the step was made, and
        // with it whether its undo step was recorded: such a step runs without one.
        const std::string *target = m_expected && m_expectedCaret ? &*m_expected : nullptr;
        if (m_undoStep < 0 && m_model.at > 0)
            target = &m_model.history[m_model.at - 1].text;
        if (m_undoStep > 0 && m_model.at + 1 < m_model.history.size())
            target = &m_model.history[m_model.at + 1].text;
        if (target && *target == m_before)
            failAt = 0;

        bool threw = false;
        bool failed = false;
        g_app->failed = false;
        {
            std::optional<allocfail::Failing> failing;
            if (failAt)
                failing.emplace(failAt, allocfail::Options{.everyAfter = false, .ourCodeOnly = true, .report = g_trace});
            try {
                act();
                // The event loop runs under the same failure, as it does after each key in the
                // program: the store's change notice reaches the box's catch-up there.
                QCoreApplication::processEvents();
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            failed = failing && failing->failed();
        }
        threw = threw || g_app->failed;
        if (g_trace)
            std::fprintf(stderr, "  %s%s; box %s undo, %s redo\n", failed ? "an allocation failed" : "ran", threw ? ", threw" : "",
                         m_box.canUndo() ? "can" : "cannot", m_box.canRedo() ? "can" : "cannot");
        if (threw && !failed)
            differs("std::bad_alloc with no allocation made to fail");
        settle(step, failed);
    }

    void expectNothing() { m_expected = m_before; }

    void expectReplace(qint64 from, qint64 to, std::string_view text)
    {
        if (from == to && text.empty() && !m_before.empty()) {
            expectNothing();
            return;
        }
        m_expected = replaced(from, to, text);
        m_expectedCaret = from + qint64(text.size());
    }

    // Everything the store answers about its text against the text split the naive way: each
    // line, its start, the line and byte of every offset, the longest line, the UTF-16 size and
    // offsets as the box decodes them. With small blocks and groups (RQ54_FUZZ_BLOCKS) every
    // boundary is within reach of a short script.
    void checkStore(const std::string &now) const
    {
        const rq54::LineStore &store = m_box.Lines();
        const Lines lines(now);
        // Every offset of a short text, a sample of a long one (a paste of a big piece), whose
        // questions each cost up to a block's scan.
        const qint64 stride = qint64(now.size()) / 1024 + 1;
        if (store.Count() != lines.count())
            differs("the store's line count", std::to_string(store.Count()) + ", expected " + std::to_string(lines.count()));
        qint64 longest = 0;
        for (qint64 i = 0; i < lines.count(); ++i) {
            const QByteArrayView line = store.line(i);
            if (std::string_view(line.data(), size_t(line.size())) != lines.line(i))
                differs("the store's line", std::to_string(i));
            if (store.byteOffset({i, 0}) != lines.starts[size_t(i)])
                differs("the store's line start", std::to_string(i));
            for (qint64 k = 0; k < lines.length(i) + 2; k += (k + stride < lines.length(i) ? stride : 1)) {
                const TextPos p = store.positionOf(lines.starts[size_t(i)] + k);
                if (p.line != i || p.byte != k)
                    differs("the store's position of an offset", std::to_string(lines.starts[size_t(i)] + k));
            }
            if (lines.length(i) > lines.length(longest))
                longest = i;
        }
        if (lines.count() && store.longestLine() != longest)
            differs("the store's longest line", std::to_string(store.longestLine()) + ", expected " + std::to_string(longest));
        const std::string_view shown = now.size() >= 2 ? std::string_view(now).substr(0, now.size() - 2) : std::string_view();
        const rq54::Utf8Window window = rq54::Utf8Window::decode(QByteArrayView(shown.data(), qsizetype(shown.size())),
                                                                 rq54::Utf8Window::Mode::Accessible);
        if (store.utf16Size() != window.text.size())
            differs("the store's UTF-16 size", std::to_string(store.utf16Size()) + ", expected " + std::to_string(window.text.size()));
        for (qint64 u = 0; u <= window.text.size(); u += (u + stride < window.text.size() ? stride : 1)) {
            if (store.byteOffsetOfUtf16(u) != window.byteAt[size_t(u)])
                differs("the store's byte offset of a UTF-16 offset", std::to_string(u));
            if (u < window.text.size() && (u == 0 || window.byteAt[size_t(u) - 1] != window.byteAt[size_t(u)]) &&
                store.utf16OffsetOfByte(window.byteAt[size_t(u)]) != u)
                differs("the store's UTF-16 offset of a byte", std::to_string(window.byteAt[size_t(u)]));
        }
    }

    // Compares the box with what the step should have made of the model, and moves the model on.
    void settle(char step, bool failed)
    {
        // The pass's blocks are left unread here (the text is taken as a save takes it), so that
        // the next step meets them as the program's first edit after a "Do it" does.
        const std::string now = storeText(m_box, m_viaPass);
        if (!m_viaPass)
            checkStore(now);
        m_viaPass = false;
        const bool unchanged = now == m_before;
        const Snapshot *undoTo = m_undoStep < 0 && m_model.at > 0 ? &m_model.history[m_model.at - 1] : nullptr;
        const Snapshot *redoTo = m_undoStep > 0 && m_model.at + 1 < m_model.history.size() ? &m_model.history[m_model.at + 1] : nullptr;

        if (step == 'v' || step == 'x') {
            // All or nothing: a fresh text that could not be made leaves the old one and its
            // history; one that was made replaces both, even where it equals the old text.
            const bool replacedStore = m_box.Lines().revision() != m_revisionBefore;
            if (!replacedStore && !failed)
                differs("a fresh text was set without replacing the store");
            if (replacedStore) {
                if (now != m_freshText)
                    differs("a fresh text left something else", "expected " + quoted(m_freshText) + ", got " + quoted(now));
                m_model.reset(m_freshText);
            } else if (!unchanged) {
                differs("a fresh text that failed changed the old one",
                        "before " + quoted(m_before) + ", got " + quoted(now));
            }
        } else if (m_chosen != 0) {
            if (failed && unchanged) {
            } else if (unchanged) {
                // Nothing to delete there: only at the end of the last line or the start of the first.
                const Lines lines(m_before);
                const TextPos caret = lines.caretAt(m_sel.cursor);
                const bool edge = m_chosen > 0 ? (caret.line == lines.count() - 1 && caret.byte == lines.length(caret.line))
                                               : (caret.line == 0 && caret.byte == 0);
                if (!edge)
                    differs("a word or character delete removed nothing", "caret " + posText(caret) + " in " + quoted(m_before));
            } else if (const std::optional<qint64> from = chosenDelete(now, m_chosen > 0)) {
                m_model.edit(now, m_sel.anchor, m_sel.cursor, *from, false, false);
                if (!failed)
                    checkCaretAfterEdit(*from, "after a delete");
            } else {
                differs("a delete removed the wrong bytes", "from " + quoted(m_before) + " to " + quoted(now));
            }
        } else if (m_undoStep < 0) {
            if (failed && unchanged) {
                // The undo could not be made: still to do.
            } else if (undoTo) {
                if (now != undoTo->text)
                    differs("undo gave the wrong text", "expected " + quoted(undoTo->text) + ", got " + quoted(now));
                const Lines lines(undoTo->text);
                const TextPos anchor = lines.caretAt(undoTo->anchorBefore);
                const TextPos cursor = lines.caretAt(undoTo->cursorBefore);
                --m_model.at;
                m_model.typingRun = false;
                if (!failed && (m_box.anchorPosition() != anchor || m_box.cursorPosition() != cursor))
                    differs("undo did not restore the selection", "expected " + posText(anchor) + " to " + posText(cursor) + ", got " + posText(m_box.anchorPosition()) + " to " + posText(m_box.cursorPosition()));
            } else if (!unchanged) {
                differs("undo with nothing to undo changed the text", quoted(now));
            }
        } else if (m_undoStep > 0) {
            if (failed && unchanged) {
            } else if (redoTo) {
                if (now != redoTo->text)
                    differs("redo gave the wrong text", "expected " + quoted(redoTo->text) + ", got " + quoted(now));
                const qint64 caret = m_model.history[m_model.at].caretAfter;
                ++m_model.at;
                if (!failed)
                    checkCaretAfterEdit(caret, "after a redo");
                m_model.typingRun = false;
            } else if (!unchanged) {
                differs("redo with nothing to redo changed the text", quoted(now));
            }
        } else if (m_expected) {
            if (failed && unchanged) {
                // Left as it was: so must be the history (checked by the undos to come).
            } else if (now != *m_expected) {
                differs(failed ? "an edit that failed left neither the old text nor the new" : "the edit gave the wrong text",
                        "before " + quoted(m_before) + ", expected " + quoted(*m_expected) + ", got " + quoted(now));
            } else if (m_expectedCaret) {
                m_model.edit(now, m_sel.anchor, m_sel.cursor, *m_expectedCaret, m_typing, m_sel.anchor == m_sel.cursor);
                if (!failed)
                    checkCaretAfterEdit(*m_expectedCaret, "after an edit");
            }
        } else if (!unchanged) {
            differs("a step that edits nothing changed the text", "from " + quoted(m_before) + " to " + quoted(now));
        }

        if ((step == 'o' || step == 'p' || step == 'c') && m_sel.anchor != m_sel.cursor) {
            const std::string copied = withLf(m_before.substr(size_t(m_sel.start()), size_t(m_sel.end() - m_sel.start())));
            const QByteArray clip = QGuiApplication::clipboard()->text().toUtf8();
            const std::string held(clip.constData(), size_t(clip.size()));
            // A cut copies first: where its delete failed, the copy may have been made.
            const bool copiedOnly = failed && unchanged && held == m_clipboard;
            if (held != copied && !copiedOnly)
                differs("the clipboard does not hold the selection", "expected " + quoted(copied) + ", got " + quoted(held));
            m_clipboard = held;
        }
        if (failed) {
            // Whether a typed character after a failed step joins the step before is the box's
            // choice; a caret move settles it, in the box and the model alike.
            m_box.setSelection(m_box.anchorPosition(), m_box.cursorPosition());
            m_model.typingRun = false;
        }
        checkInvariants();
    }

    void checkCaretAfterEdit(qint64 offset, const char *when) const
    {
        const Lines lines(m_model.text());
        const TextPos expected = lines.caretAt(offset);
        if (m_box.cursorPosition() != expected || m_box.anchorPosition() != expected)
            differs("the caret is not where the edit ended",
                    std::string(when) + ": expected " + posText(expected) + ", got " + posText(m_box.anchorPosition()) + " to " + posText(m_box.cursorPosition()) + " in " + quoted(m_model.text()));
    }

    void checkInvariants() const
    {
        const std::string &text = m_model.text();
        const rq54::LineStore &store = m_box.Lines();
        const std::string now = storeText(m_box);
        if (now != text)
            differs("the store's text differs from the model's", "expected " + quoted(text) + ", got " + quoted(now));
        const Lines lines(text);
        if (store.Count() != lines.count())
            differs("the store has the wrong number of lines", std::to_string(store.Count()) + " instead of " + std::to_string(lines.count()));
        for (qint64 i = 0; i < lines.count(); ++i) {
            const QByteArrayView got = store.line(i);
            if (std::string_view(got.data(), size_t(got.size())) != lines.line(i))
                differs("a line of the store differs", "line " + std::to_string(i) + ": " + quoted(std::string_view(got.data(), size_t(got.size()))) + " instead of " + quoted(lines.line(i)));
        }
        if (!validUtf8(text))
            differs("the text is not UTF-8", quoted(text));
        std::string plain = text.size() >= 2 ? text.substr(0, text.size() - 2) : text;
        const QByteArray shown = m_box.plainText().toUtf8();
        if (std::string_view(shown.constData(), size_t(shown.size())) != plain)
            differs("plainText() differs from the store", quoted(std::string_view(shown.constData(), size_t(shown.size()))));
        if (!lines.valid(m_box.cursorPosition()) || !lines.valid(m_box.anchorPosition()))
            differs("the caret or anchor is not a position of the text", posText(m_box.anchorPosition()) + " to " + posText(m_box.cursorPosition()));
        if (m_box.canUndo() != (m_model.at > 0) || m_box.canRedo() != (m_model.at + 1 < m_model.history.size()))
            differs("canUndo/canRedo differ from the history", std::string("box ") + (m_box.canUndo() ? "can" : "cannot") + " undo, " + (m_box.canRedo() ? "can" : "cannot") + " redo; the history has " + std::to_string(m_model.at) + " to undo and " + std::to_string(m_model.history.size() - 1 - m_model.at) + " to redo");
    }

    TextBox &m_box;
    Model m_model;
    std::string m_clipboard;
    std::string m_freshText;
    std::optional<rq54::LineStore> m_source; // a 'v' step's source, where the text comes by the pass
    bool m_viaPass = false;
    quint64 m_revisionBefore = 0;
    std::size_t m_steps = 0;
    char m_step = 0;

    // The step being played.
    std::string m_before;
    Selection m_sel{0, 0};
    std::optional<std::string> m_expected;
    std::optional<qint64> m_expectedCaret;
    bool m_typing = false;
    int m_undoStep = 0;
    int m_chosen = 0;
};

} // namespace

// Fontconfig keeps its caches to the end of the process without a pointer the leak checker sees.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made once and never destroyed: libFuzzer ends the process with exit(), by when some of Qt's
    // own globals that the application's destructor would still use are gone.
    alignas(Application) static unsigned char storage[sizeof(Application)];
    g_app = ::new (storage) Application(*argc, *argv);
    g_trace = qEnvironmentVariableIntValue("RQ54_FUZZ_TRACE") != 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Script script(data, size);
    // Never destroyed, like the application.
    alignas(TextBox) static unsigned char storage[sizeof(TextBox)];
    static TextBox *const box = [] {
        auto *made = ::new (storage) TextBox;
        made->setWantReturns(true);
        // RQ54_FUZZ_BLOCKS=n: blocks of lines up to n bytes, n blocks a group (0 or unset: the
        // store's own layout), so that short scripts reach every block and group boundary.
        if (const int n = qEnvironmentVariableIntValue("RQ54_FUZZ_BLOCKS"); n > 0)
            made->Lines().setLayout({n, n});
        made->resize(320, 160);
        made->show();
        return made;
    }();
    Run run(*box);
    run.play(script);
    return 0;
}
