// SPDX-License-Identifier: MIT
#pragma once

#include "editcursor.h"

#include <optional>

class QKeyEvent;

namespace rq54 {

// What a key does in a text box. The one table behind it answers both whether the box takes a
// key before the window's shortcuts see it, and what the key then does.
struct KeyBinding
{
    enum class Command {
        None, // taken from the window's shortcuts, but does nothing in the box
        Move,
        Select,
        Copy,
        SelectAll,
        Return,
        Undo,
        Redo,
        Cut,
        Paste,
        DeleteWordBack,
        DeleteWordForward,
        Backspace,
        Delete,
        Type,
    };
    Command command = Command::None;
    Move move = Move::Left;   // for Move and Select
    bool overridesShortcut = false;
};

// The binding of a key press, or none (the key is left to the window).
std::optional<KeyBinding> keyBinding(const QKeyEvent *event);

} // namespace rq54
