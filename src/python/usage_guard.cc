/*
 * Keeps one process-wide table from object address to a use count, so that overlapping calls on
 * one object fail on entry instead of racing. SharedUse adds a reader unless the entry is
 * exclusive, and ExclusiveUse inserts the exclusive marker only when the object has no entry at
 * all. Both destructors go through release, which removes the entry when it was exclusive or when
 * its last reader leaves.
 */
#include "python/usage_guard.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quarvo::python {

namespace {

// Negative, so it can never equal a reader count, which is at least 1 while an entry exists.
constexpr int kExclusive = -1;

// Objects in use: the number of readers, or kExclusive. The mutex is held only to update the table.
struct UsageTable {
    std::mutex mutex;
    std::unordered_map<const void *, int> users;
};

UsageTable &table() {
    static UsageTable *t = new UsageTable();  // never destroyed: calls may still run at interpreter exit
    return *t;
}

void release(const void *object) {
    UsageTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.users.find(object);
    // Assumes the entry exists: every release pairs with a guard constructor that created or
    // counted it.
    if (it->second == kExclusive || --it->second == 0) {
        t.users.erase(it);
    }
}

}  // namespace

SharedUse::SharedUse(const void *object, const char *kind) : object_(object) {
    UsageTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // operator[] inserts 0 for an unseen object, so the first reader leaves a count of 1.
    int &users = t.users[object];
    if (users == kExclusive) {
        throw std::runtime_error(std::string(kind) +
                                 " is being changed by a call in another thread; it cannot be read until that "
                                 "call returns");
    }
    ++users;
}

SharedUse::~SharedUse() { release(object_); }

ExclusiveUse::ExclusiveUse(const void *object, const char *kind) : object_(object) {
    UsageTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto [it, inserted] = t.users.try_emplace(object, kExclusive);
    if (!inserted) {
        throw std::runtime_error(std::string(kind) +
                                 " is in use by a call in another thread; it cannot be used by this call until "
                                 "that call returns");
    }
}

ExclusiveUse::~ExclusiveUse() { release(object_); }

}  // namespace quarvo::python
