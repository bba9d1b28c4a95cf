// The small part of the HAL interface runtime that a passthrough module needs on this
// host: a reference-counted base, the owned text `hidl_string`, the empty success value
// `Return<void>` and the base interface `IBase`. Everything is inline so that a module
// and the program loading it each carry their own copy and share nothing but the layout.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace android {

// Intrusive reference count; the last decStrong() deletes the object through its
// virtual destructor, so the object is freed by the code that created it.
class RefBase {
public:
    void incStrong(const void * /*id*/) const { count_.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void * /*id*/) const
    {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t getStrongCount() const { return count_.load(std::memory_order_relaxed); }

protected:
    RefBase() : count_(0) {}
    virtual ~RefBase() {}

private:
    RefBase(const RefBase &) = delete;
    RefBase &operator=(const RefBase &) = delete;
    mutable std::atomic<int32_t> count_;
};

namespace hardware {

// Owned, NUL-terminated text of known length. An allocation failure leaves it empty.
class hidl_string {
public:
    hidl_string() : buf_(nullptr), size_(0) {}
    hidl_string(const char *s) : buf_(nullptr), size_(0) { assign(s, s ? strlen(s) : 0); }
    hidl_string(const char *s, size_t n) : buf_(nullptr), size_(0) { assign(s, n); }
    hidl_string(const hidl_string &o) : buf_(nullptr), size_(0) { assign(o.buf_, o.size_); }
    hidl_string &operator=(const hidl_string &o)
    {
        if (this != &o)
            assign(o.buf_, o.size_);
        return *this;
    }
    hidl_string &operator=(const char *s)
    {
        assign(s, s ? strlen(s) : 0);
        return *this;
    }
    ~hidl_string() { free(buf_); }

    const char *c_str() const { return buf_ ? buf_ : ""; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void assign(const char *s, size_t n)
    {
        char *copy = nullptr;
        if (n > 0) {
            copy = static_cast<char *>(malloc(n + 1));
            if (copy == nullptr)
                n = 0;
            else {
                memcpy(copy, s, n);
                copy[n] = '\0';
            }
        }
        free(buf_);
        buf_ = copy;
        size_ = n;
    }

    char *buf_;
    size_t size_;
};

// Result of a call on an interface. A passthrough call is always delivered, so the only
// value is the empty success; the answer itself travels through the result callback.
template <typename T> class Return;

template <> class Return<void> {
public:
    Return() {}
    bool isOk() const { return true; }
};

inline Return<void> Void() { return Return<void>(); }

} // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

// Root of every interface: reference-counted, with the liveness query of the base
// interface.
class IBase : virtual public ::android::RefBase {
public:
    virtual ~IBase() {}
    virtual ::android::hardware::Return<void> ping() { return ::android::hardware::Void(); }
};

} // namespace V1_0
} // namespace base
} // namespace hidl
} // namespace android
