// SPDX-License-Identifier: MIT
#include "keybindings.h"

#include <QKeyEvent>
#include <QKeySequence>

namespace rq54 {

namespace {

using Command = KeyBinding::Command;

bool isPlainText(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods =
        event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier);
    if (mods != Qt::NoModifier)
        return false;
    const QString text = event->text();
    return !text.isEmpty() && text.at(0) >= QChar(u' ') && text.at(0) != QChar(u'\x7f');
}

bool isReturn(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// Both redo keys work everywhere: the platform's bindings give only one of them (X11 desktops
// lack Ctrl+Y), and users come with either habit.
bool isRedo(const QKeyEvent *event)
{
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    return event->matches(QKeySequence::Redo) || (event->key() == Qt::Key_Y && mods == Qt::ControlModifier)
        || (event->key() == Qt::Key_Z && mods == (Qt::ControlModifier | Qt::ShiftModifier));
}

bool isPlainBackspace(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Backspace
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

struct Row
{
    // A standard key, or else a test of the event.
    QKeySequence::StandardKey key;
    bool (*matches)(const QKeyEvent *);
    KeyBinding binding;
};

constexpr auto NoKey = QKeySequence::UnknownKey;

// In order: the first row that matches a key decides. The moves that are no shortcut anywhere
// (arrows, Home, End, pages) are left to the window's shortcuts; everything else the box takes
// first, also in a read-only box, where the edits are refused.
const Row rows[] = {
    {QKeySequence::MoveToNextChar, nullptr, {Command::Move, Move::Right, false}},
    {QKeySequence::MoveToPreviousChar, nullptr, {Command::Move, Move::Left, false}},
    {QKeySequence::MoveToNextWord, nullptr, {Command::Move, Move::WordRight, true}},
    {QKeySequence::MoveToPreviousWord, nullptr, {Command::Move, Move::WordLeft, true}},
    {QKeySequence::MoveToNextLine, nullptr, {Command::Move, Move::Down, false}},
    {QKeySequence::MoveToPreviousLine, nullptr, {Command::Move, Move::Up, false}},
    {QKeySequence::MoveToStartOfLine, nullptr, {Command::Move, Move::Home, false}},
    {QKeySequence::MoveToEndOfLine, nullptr, {Command::Move, Move::End, false}},
    {QKeySequence::MoveToNextPage, nullptr, {Command::Move, Move::PageDown, false}},
    {QKeySequence::MoveToPreviousPage, nullptr, {Command::Move, Move::PageUp, false}},
    {QKeySequence::MoveToStartOfDocument, nullptr, {Command::Move, Move::DocStart, true}},
    {QKeySequence::MoveToEndOfDocument, nullptr, {Command::Move, Move::DocEnd, true}},
    {QKeySequence::SelectNextChar, nullptr, {Command::Select, Move::Right, false}},
    {QKeySequence::SelectPreviousChar, nullptr, {Command::Select, Move::Left, false}},
    {QKeySequence::SelectNextWord, nullptr, {Command::Select, Move::WordRight, true}},
    {QKeySequence::SelectPreviousWord, nullptr, {Command::Select, Move::WordLeft, true}},
    {QKeySequence::SelectNextLine, nullptr, {Command::Select, Move::Down, false}},
    {QKeySequence::SelectPreviousLine, nullptr, {Command::Select, Move::Up, false}},
    {QKeySequence::SelectStartOfLine, nullptr, {Command::Select, Move::Home, false}},
    {QKeySequence::SelectEndOfLine, nullptr, {Command::Select, Move::End, false}},
    {QKeySequence::SelectNextPage, nullptr, {Command::Select, Move::PageDown, false}},
    {QKeySequence::SelectPreviousPage, nullptr, {Command::Select, Move::PageUp, false}},
    {QKeySequence::SelectStartOfDocument, nullptr, {Command::Select, Move::DocStart, true}},
    {QKeySequence::SelectEndOfDocument, nullptr, {Command::Select, Move::DocEnd, true}},
    {QKeySequence::Copy, nullptr, {Command::Copy, Move::Left, true}},
    {NoKey, [](const QKeyEvent *e) { return e->key() == Qt::Key_Insert && e->modifiers() == Qt::ControlModifier; },
     {Command::Copy, Move::Left, true}},
    {QKeySequence::SelectAll, nullptr, {Command::SelectAll, Move::Left, true}},
    {NoKey, isReturn, {Command::Return, Move::Left, true}},
    {QKeySequence::Undo, nullptr, {Command::Undo, Move::Left, true}},
    {NoKey, isRedo, {Command::Redo, Move::Left, true}},
    {QKeySequence::Cut, nullptr, {Command::Cut, Move::Left, true}},
    {QKeySequence::Paste, nullptr, {Command::Paste, Move::Left, true}},
    {QKeySequence::DeleteStartOfWord, nullptr, {Command::DeleteWordBack, Move::Left, true}},
    {QKeySequence::DeleteEndOfWord, nullptr, {Command::DeleteWordForward, Move::Left, true}},
    {NoKey, isPlainBackspace, {Command::Backspace, Move::Left, true}},
    {QKeySequence::Delete, nullptr, {Command::Delete, Move::Left, true}},
    {NoKey, isPlainText, {Command::Type, Move::Left, true}},
    // Kept from the window's shortcuts though they do nothing here: Backspace with another
    // modifier, and Insert with Ctrl or Shift where the platform binds no clipboard key to it.
    {NoKey, [](const QKeyEvent *e) { return e->key() == Qt::Key_Backspace; }, {Command::None, Move::Left, true}},
    {NoKey,
     [](const QKeyEvent *e) {
         return e->key() == Qt::Key_Insert && (e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier));
     },
     {Command::None, Move::Left, true}},
};

} // namespace

std::optional<KeyBinding> keyBinding(const QKeyEvent *event)
{
    for (const Row &row : rows) {
        if (row.matches ? row.matches(event) : event->matches(row.key))
            return row.binding;
    }
    return std::nullopt;
}

} // namespace rq54
