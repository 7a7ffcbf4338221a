// Ref: the one owner of an object reference.
//
// Every reference the module makes lives in a Ref, so "released on every path" holds by
// construction. The call site says how the reference arrives: Ref::steal takes over a
// new reference (the result of a C-API call that returns one), Ref::borrow takes a
// reference of its own to an object somebody else owns. release() hands the reference
// on to a caller and leaves the Ref empty.
#pragma once

#include "base/python.hpp"

namespace netfit {
namespace {

class [[nodiscard]] Ref {
 public:
  constexpr Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      xdecref(old);
    }
    return *this;
  }
  ~Ref() { xdecref(p_); }

  // A new reference, or null from a failed call (the exception is then pending).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
  template <class T>
  [[nodiscard]] static Ref steal(T* p) noexcept {
    return Ref(reinterpret_cast<PyObject*>(p));
  }
  // A reference of our own to an object owned elsewhere (null stays null).
  [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
    xincref(p);
    return Ref(p);
  }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // The reference leaves this owner: the caller is responsible for it now.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept {
    PyObject* old = p_;
    p_ = nullptr;
    xdecref(old);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new reference to an object owned elsewhere, handed on at once (a getter's result).
[[nodiscard]] inline PyObject* new_ref(PyObject* p) noexcept { return Ref::borrow(p).release(); }

// Puts a new reference into an object slot and releases what the slot held before
// (after the store, so that a finaliser never sees the slot half-changed).
inline void store(PyObject*& slot, Ref value) noexcept {
  PyObject* old = slot;
  slot = value.release();
  xdecref(old);
}

// Fills a slot of the state kept for the process with a new reference from `make`,
// unless it holds one already (made by an earlier attempt to load the module, or by an
// earlier call). 0, or -1 with the exception set.
template <class Make>
[[nodiscard]] int make_once(PyObject*& slot, Make&& make) noexcept {
  if (!slot) slot = make();
  return slot ? 0 : -1;
}

// Releases the references in the order given. A statement whose release order is
// fixed names it here: destructors would run in the reverse order of the declarations.
template <class... Refs>
inline void release_in_order(Refs&... refs) noexcept {
  (refs.reset(), ...);
}

// The status of a call's result: 0 when it holds a value, -1 when it is null (the
// exception set).
[[nodiscard]] inline int status_of(const Ref& result) noexcept { return result ? 0 : -1; }

// The status of `result`, taken before `refs` (which may include `result`) are released
// in the order given: the end of a statement whose last act is a call.
template <class... Refs>
[[nodiscard]] inline int status_then_release(const Ref& result, Refs&... refs) noexcept {
  const int status = status_of(result);
  release_in_order(refs...);
  return status;
}

}  // namespace
}  // namespace netfit
