// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

namespace rq54 {

// The signals that end a program unless it takes them: SIGINT, SIGTERM, SIGHUP and SIGQUIT. The one
// set that the file handling holds back and the window reads through its event loop.
sigset_t endingSignalSet() noexcept;

// Holds back the ending signals in the calling thread for as long as it lives, so that the program
// does not die between two steps that must both happen; those that arrived meanwhile are delivered
// once it is gone. Signals that were already blocked stay blocked: the mask is put back as it was
// found. Made and destroyed on the same thread.
class EndingSignalsHeldBack
{
public:
    EndingSignalsHeldBack() noexcept;
    ~EndingSignalsHeldBack();
    EndingSignalsHeldBack(const EndingSignalsHeldBack &) = delete;
    EndingSignalsHeldBack &operator=(const EndingSignalsHeldBack &) = delete;

private:
    sigset_t m_previous;
    bool m_active = false;
};

// While one lives, on any thread, an ending signal may end the program at once without harm: the
// text goes straight into a FIFO, a socket or a device, which no file of ours stands beside and
// which an end leaves as a reader's going away does. A program that holds the ending signals back
// until its work is done asks this first, since such a write may wait on its reader for ever.
class EndingHarmless
{
public:
    EndingHarmless() noexcept;
    ~EndingHarmless();
    EndingHarmless(const EndingHarmless &) = delete;
    EndingHarmless &operator=(const EndingHarmless &) = delete;

    static bool now() noexcept;
};

} // namespace rq54
