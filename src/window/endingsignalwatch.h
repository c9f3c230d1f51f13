// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

namespace rq54 {

// Holds back the ending signals (endingSignalSet) in the calling thread and in every thread it
// starts from now on. Called first thing in main, before Qt starts its threads (the file dialogs'
// helpers, the thread pool): a signal that one of those took would end the process in the middle
// of a save. An EndingSignalWatch then takes them through the event loop.
void holdBackEndingSignals() noexcept;

// Reads the ending signals through the event loop, where they are held back in this thread
// (holdBackEndingSignals); elsewhere (a test's process) it watches nothing and their default
// action stands.
class EndingSignalWatch : public QObject
{
    Q_OBJECT

public:
    explicit EndingSignalWatch(QObject *parent = nullptr);
    ~EndingSignalWatch() override;

    bool isWatching() const noexcept { return m_fd >= 0; }

Q_SIGNALS:
    // Once for any number of signals read together.
    void arrived();

private:
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr; // a child of this object
};

} // namespace rq54
