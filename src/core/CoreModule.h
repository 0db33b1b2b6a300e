// The service registry: every long-lived component is reached through svc<T>(), which creates it
// on first use. Safe from any thread; a service's own thread safety is its business.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qv {

// Owning pointer through which a class hides its implementation. Never empty.
template <typename T>
class PImpl {
public:
    template <typename... Args>
    explicit PImpl(Args&&... args) : m_impl(new T(std::forward<Args>(args)...)) {}
    PImpl(const PImpl&) = delete;
    PImpl& operator=(const PImpl&) = delete;
    virtual ~PImpl() { delete m_impl; }

    T* operator->() const { return m_impl; }
    T& operator*() const { return *m_impl; }

private:
    T* m_impl;
};

// Lazily filled holder of one service. The factory runs at most once per holder, even when
// several threads reach an empty holder together; a factory that throws or returns an empty
// pointer leaves the holder empty so that the next use tries again.
template <typename T>
class InjectPtr {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    InjectPtr() : m_factory([] { return std::make_shared<T>(); }) {}

    template <typename Arg, typename... Args>
        requires(!std::is_convertible_v<Arg, Factory>)
    explicit InjectPtr(Arg arg, Args... args)
        : m_factory([arg, args...] { return std::make_shared<T>(arg, args...); })
    {
    }

    explicit InjectPtr(Factory factory) : m_factory(std::move(factory)) {}

    InjectPtr(const InjectPtr& other) : m_ptr(other.m_ptr.load()), m_factory(other.m_factory) {}
    InjectPtr& operator=(const InjectPtr&) = delete;
    virtual ~InjectPtr() = default;

    T* operator->() const
    {
        instantiate();
        return m_ptr.load().get();
    }

    T& operator*() const
    {
        instantiate();
        return *m_ptr.load();
    }

    bool operator!() const { return !m_ptr.load(); }

    std::shared_ptr<T> shared() const
    {
        instantiate();
        return m_ptr.load();
    }

    void instantiate() const
    {
        if (m_ptr.load() || !m_factory)
            return;
        std::lock_guard lock(instantiateMutex());
        if (m_ptr.load())
            return;
        m_ptr.store(m_factory());
    }

private:
    static std::recursive_mutex& instantiateMutex()
    {
        static std::recursive_mutex mutex;
        return mutex;
    }

    mutable std::atomic<std::shared_ptr<T>> m_ptr;
    Factory m_factory;
};

template <typename T>
T* get_pointer(const InjectPtr<T>& holder)
{
    return holder.operator->();
}

// The factory a service type uses; specialise for services with a custom factory.
template <typename T>
struct ServiceFactory {
    static InjectPtr<T> make() { return InjectPtr<T>(); }
};

// Holders are never destroyed: detached threads (the scheduler's, the worker queues') may still
// use services while static objects are torn down at a normal process end.
template <typename T>
const InjectPtr<T>& svc()
{
    static const InjectPtr<T>& holder = *new InjectPtr<T>(ServiceFactory<T>::make());
    return holder;
}

} // namespace qv
