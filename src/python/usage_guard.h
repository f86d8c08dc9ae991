#pragma once

// Calls that release the interpreter lock can overlap with other calls on the same object. A State must be
// used by one call at a time, and a HirModule, Program or pass manager must not be rewritten while another
// call reads it. Each call marks the objects it uses for its duration; a call that would overlap with a
// conflicting one raises RuntimeError on entry instead of racing it.

#include <string>

namespace quarvo::python {

// Marks `object` as read for the guard's lifetime; any number of readers may overlap.
class SharedUse {
   public:
    SharedUse(const void *object, const char *kind);
    ~SharedUse();
    SharedUse(const SharedUse &) = delete;
    SharedUse &operator=(const SharedUse &) = delete;

   private:
    const void *object_;
};

// Marks `object` as used by this call alone (changed, or not safe to share) for the guard's lifetime.
class ExclusiveUse {
   public:
    ExclusiveUse(const void *object, const char *kind);
    ~ExclusiveUse();
    ExclusiveUse(const ExclusiveUse &) = delete;
    ExclusiveUse &operator=(const ExclusiveUse &) = delete;

   private:
    const void *object_;
};

}  // namespace quarvo::python
