// SPDX-License-Identifier: MIT
#include "keybindings.h"

#include <QKeyEvent>
#include <QTest>

using namespace Qt::StringLiterals;

using namespace rq54;
using Command = KeyBinding::Command;

// Runs keyBinding() against a table of synthetic key presses, with no widget involved. Each row
// gives a key, its modifiers and its text, then the expected answer: bound or not, the command,
// the move and whether it overrides shortcuts. The metatype declarations let Command and Move be
// stored in QTest columns and fetched back by the test function.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(rq54::Move)

class TestKeyBindings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bindings_data();
    void bindings();
};

void TestKeyBindings::bindings_data()
{
    // bound: whether the box handles the key at all; overrides: whether it takes it before the
    // window's shortcuts (the moves that are no shortcut anywhere are left to them).
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("mods");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bound");
    QTest::addColumn<Command>("command");
    QTest::addColumn<Move>("move");
    QTest::addColumn<bool>("overrides");
    // Default-constructed flags hold no modifier at all.
    const Qt::KeyboardModifiers none;
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers alt = Qt::AltModifier;
    // The values are streamed in the order of the addColumn calls above, which QTest matches by
    // position and type. The typed parameters turn a bare {} into an empty QString.
    const auto row = [](const char *name, int key, Qt::KeyboardModifiers mods, const QString &text, bool bound,
                        Command command, Move move, bool overrides) {
        QTest::newRow(name) << key << mods << text << bound << command << move << overrides;
    };
    row("Left", Qt::Key_Left, none, {}, true, Command::Move, Move::Left, false);
    row("Shift+Left", Qt::Key_Left, shift, {}, true, Command::Select, Move::Left, false);
    row("Ctrl+Left", Qt::Key_Left, ctrl, {}, true, Command::Move, Move::WordLeft, true);
    row("Ctrl+Shift+Right", Qt::Key_Right, ctrl | shift, {}, true, Command::Select, Move::WordRight, true);
    row("Down", Qt::Key_Down, none, {}, true, Command::Move, Move::Down, false);
    row("End", Qt::Key_End, none, {}, true, Command::Move, Move::End, false);
    row("Shift+PgDown", Qt::Key_PageDown, shift, {}, true, Command::Select, Move::PageDown, false);
    row("Ctrl+Home", Qt::Key_Home, ctrl, {}, true, Command::Move, Move::DocStart, true);
    row("Ctrl+Shift+End", Qt::Key_End, ctrl | shift, {}, true, Command::Select, Move::DocEnd, true);
    // Rows from here on name neither Move nor Select, so their Move::Left only fills the column
    // and bindings() never compares it. Ctrl+C carries a control character while Ctrl+A below has
    // empty text; both must be recognised.
    row("Ctrl+C", Qt::Key_C, ctrl, u"\x03"_s, true, Command::Copy, Move::Left, true);
    row("Ctrl+Insert", Qt::Key_Insert, ctrl, {}, true, Command::Copy, Move::Left, true);
    row("Ctrl+A", Qt::Key_A, ctrl, {}, true, Command::SelectAll, Move::Left, true);
    row("Return", Qt::Key_Return, none, u"\r"_s, true, Command::Return, Move::Left, true);
    // The keypad's key arrives with KeypadModifier set, which must not stop it from counting as a
    // plain Return.
    row("keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, u"\r"_s, true, Command::Return, Move::Left, true);
    row("Ctrl+Z", Qt::Key_Z, ctrl, {}, true, Command::Undo, Move::Left, true);
    row("Ctrl+Y", Qt::Key_Y, ctrl, {}, true, Command::Redo, Move::Left, true);
    row("Ctrl+Shift+Z", Qt::Key_Z, ctrl | shift, {}, true, Command::Redo, Move::Left, true);
    row("Ctrl+X", Qt::Key_X, ctrl, {}, true, Command::Cut, Move::Left, true);
    row("Ctrl+V", Qt::Key_V, ctrl, {}, true, Command::Paste, Move::Left, true);
    row("Ctrl+Backspace", Qt::Key_Backspace, ctrl, {}, true, Command::DeleteWordBack, Move::Left, true);
    row("Ctrl+Del", Qt::Key_Delete, ctrl, {}, true, Command::DeleteWordForward, Move::Left, true);
    row("Backspace", Qt::Key_Backspace, none, u"\b"_s, true, Command::Backspace, Move::Left, true);
    row("Shift+Backspace", Qt::Key_Backspace, shift, {}, true, Command::Backspace, Move::Left, true);
    // Bound with Command::None differs from unbound: the result holds a value, and the key still
    // overrides shortcuts.
    row("Meta+Backspace: kept, does nothing", Qt::Key_Backspace, Qt::MetaModifier, {}, true, Command::None, Move::Left,
        true);
    row("Del", Qt::Key_Delete, none, u"\x7f"_s, true, Command::Delete, Move::Left, true);
    row("a", Qt::Key_A, none, u"a"_s, true, Command::Type, Move::Left, true);
    row("Shift+A", Qt::Key_A, shift, u"A"_s, true, Command::Type, Move::Left, true);
    row("space", Qt::Key_Space, none, u" "_s, true, Command::Type, Move::Left, true);
    // The key code says nothing here, so only the printable text can make this typing, and
    // GroupSwitchModifier must not prevent it.
    row("a letter of another layout", Qt::Key_unknown, Qt::GroupSwitchModifier, u"\u05d0"_s, true, Command::Type,
        Move::Left, true);
    // Rows from here on expect an empty result. Tab, Escape and Ctrl+Q have non-empty text made of
    // control characters, and Alt+F has a printable letter, so having text is not enough to count
    // as typing.
    row("Tab moves the focus", Qt::Key_Tab, none, u"\t"_s, false, Command::None, Move::Left, false);
    row("Escape", Qt::Key_Escape, none, u"\x1b"_s, false, Command::None, Move::Left, false);
    row("Ctrl+Q", Qt::Key_Q, ctrl, u"\x11"_s, false, Command::None, Move::Left, false);
    row("Alt+F", Qt::Key_F, alt, u"f"_s, false, Command::None, Move::Left, false);
    row("F5", Qt::Key_F5, none, {}, false, Command::None, Move::Left, false);
}

void TestKeyBindings::bindings()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, mods);
    QFETCH(QString, text);
    QFETCH(bool, bound);
    QFETCH(Command, command);
    QFETCH(Move, move);
    QFETCH(bool, overrides);
    const QKeyEvent event(QEvent::KeyPress, key, mods, text);
    const std::optional<KeyBinding> binding = keyBinding(&event);
    QCOMPARE(binding.has_value(), bound);
    // For an unbound key the check above was the whole test; reading through the empty optional
    // below would be undefined behaviour.
    if (!binding)
        return;
    QCOMPARE(binding->command, command);
    // The move is compared for these two commands only, since the other rows hold a filler there.
    if (command == Command::Move || command == Command::Select)
        QCOMPARE(binding->move, move);
    QCOMPARE(binding->overridesShortcut, overrides);
}

QTEST_MAIN(TestKeyBindings)
#include "tst_keybindings.moc"
