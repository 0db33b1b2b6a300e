// Services that another part of the program provides: the job services, the local server and the
// client upkeep are built apart from the daemon core, which reaches each through an abstract
// interface. The program (or a test build of it) provides an implementation before the first use;
// until then svc<T>() of such an interface stays empty (operator! is true, shared() is null).
// provide and the factory run on any thread; the factory runs under the registry's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/CoreModule.h"

namespace qv {

template <typename T> class ServiceProvision {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    static void provide(Factory factory)
    {
        std::lock_guard lock(mutex());
        slot() = std::move(factory);
    }

    static bool isProvided()
    {
        std::lock_guard lock(mutex());
        return bool(slot());
    }

    // The provided service, or null when none is provided (yet).
    static std::shared_ptr<T> create()
    {
        Factory factory;
        {
            std::lock_guard lock(mutex());
            factory = slot();
        }
        return factory ? factory() : nullptr;
    }

    // The holder svc<T>() keeps: it asks the registry until a service is provided.
    static InjectPtr<T> holder() { return InjectPtr<T>(typename InjectPtr<T>::Factory(&create)); }

private:
    static std::mutex& mutex()
    {
        static std::mutex value;
        return value;
    }

    static Factory& slot()
    {
        static Factory value;
        return value;
    }
};

template <typename T> void provideService(typename ServiceProvision<T>::Factory factory)
{
    ServiceProvision<T>::provide(std::move(factory));
}

// Runs `use` with the service when one is provided; tells whether it ran.
template <typename T, typename Use> bool withService(Use&& use)
{
    const auto service = svc<T>().shared();
    if (!service)
        return false;
    use(*service);
    return true;
}

} // namespace qv

// Makes svc<T>() of an interface ask the registry; used inside namespace qv.
#define QV_PROVIDED_SERVICE(T)                                                                               \
    template <> struct ServiceFactory<T> {                                                                   \
        static InjectPtr<T> make() { return ServiceProvision<T>::holder(); }                                 \
    }
