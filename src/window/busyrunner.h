// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rq54 {

// Runs work on a thread of its own while this thread goes on answering the window system: windows
// repaint and answer the window manager, the pointer is the busy one, and every input to every
// window (keys, mouse, wheel, touch, shortcuts, context menus, input methods, drag and drop, close
// requests) is dropped, not kept for later. So nothing else happens meanwhile, as if work ran right
// here. The steps afterwards then run on this thread, still busy, each in a turn of the loop of its
// own, so that the window answers in between (catching up with a gigabyte takes a box tens of
// milliseconds).
class BusyRunner : public QObject
{
    Q_OBJECT

public:
    // inputPassed says when input goes through all the same (the error report's own).
    explicit BusyRunner(std::function<bool()> inputPassed, QObject *parent = nullptr);
    ~BusyRunner() override;

    // Returns once work and the steps have ended, with the first failure among them. A thread
    // that cannot start is such a failure (std::system_error), work then not begun.
    std::exception_ptr run(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards);
    bool isBusy() const noexcept { return m_busy; }
    // Waits for work still running on its thread.
    void waitForWork() noexcept;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void serve() noexcept;

    std::function<bool()> m_inputPassed;
    // One thread, started at the first run and kept for the program's life: work always runs on
    // the same one, so its memory comes from the same allocator arena run after run.
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<void()> *m_work = nullptr; // set while work waits or runs
    std::exception_ptr m_failure;
    bool m_stopping = false;
    // Tells this thread that work is over without allocating, so that the telling cannot fail.
    int m_doneFd = -1;
    int m_doneFdError = 0;
    bool m_busy = false;
};

} // namespace rq54
