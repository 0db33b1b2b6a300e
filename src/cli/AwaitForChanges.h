// A one-shot hand-over from the transfer engine's completion signal to the command's main thread:
// `wait` blocks until a listener made by `createListener` has been called once. Listeners may be
// called from any thread and stay safe to call after the waiter is gone.
#pragma once

#include <chrono>
#include <memory>

namespace qv {

class AwaitForChanges {
public:
    struct State;

    // Callable with any arguments (the completion signal's own); each call counts as the change.
    class Listener {
    public:
        explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        template <typename... Args> void operator()(Args&&...) const { notify(); }

    private:
        void notify() const;
        std::shared_ptr<State> m_state;
    };

    AwaitForChanges();
    AwaitForChanges(const AwaitForChanges&) = delete;
    AwaitForChanges& operator=(const AwaitForChanges&) = delete;
    ~AwaitForChanges();

    Listener createListener() const;
    void onChange();
    // Returns at once when the change has happened already.
    void wait();
    // The same with a limit; false when the change did not come within it.
    bool waitFor(std::chrono::milliseconds limit);

private:
    std::shared_ptr<State> m_state;
};

} // namespace qv
