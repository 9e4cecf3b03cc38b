/*
 * Keeps a process-wide registry, keyed by bus interface code, of a directory creator and a worker
 * routine for each code, with all access under one mutex. Register overwrites any earlier pair for
 * the same code. Create and Routine hand back null or an empty routine for a code that is not
 * registered.
 */
#include <map>
#include <mutex>

#include "objectdirectory/ObjectDirectory.h"

namespace {

struct Registration {
    ODFactory::Creator creator;
    ODWorkerRoutine routine;
};

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

// Built on the first call, so a registration made while another file's statics are being
// initialized finds the map ready.
std::map<uint8_t, Registration>& registry() {
    static std::map<uint8_t, Registration> map;
    return map;
}

} // namespace

void ODFactory::Register(uint8_t busInterface, Creator creator, ODWorkerRoutine routine) {
    std::lock_guard<std::mutex> lock(registryLock());
    registry()[busInterface] = Registration{std::move(creator), std::move(routine)};
}

void ODFactory::Unregister(uint8_t busInterface) {
    std::lock_guard<std::mutex> lock(registryLock());
    registry().erase(busInterface);
}

bool ODFactory::IsRegistered(uint8_t busInterface) {
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(busInterface);
    // A code registered with an empty creator counts as not registered.
    return it != registry().end() && it->second.creator;
}

CObjectDirectory* ODFactory::Create(uint8_t busInterface) {
    Creator creator;
    {
        std::lock_guard<std::mutex> lock(registryLock());
        auto it = registry().find(busInterface);
        if (it == registry().end())
            return nullptr;
        creator = it->second.creator;
    }
    // Called outside the lock: a constructor may register further classes.
    return creator ? creator() : nullptr;
}

ODWorkerRoutine ODFactory::Routine(uint8_t busInterface) {
    std::lock_guard<std::mutex> lock(registryLock());
    auto it = registry().find(busInterface);
    return it == registry().end() ? ODWorkerRoutine() : it->second.routine;
}
