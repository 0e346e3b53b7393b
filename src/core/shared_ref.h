#pragma once
// A shared owner that is never empty: made with make_shared_ref, or from a shared_ptr that
// must hold an object, and then used like a reference. Copies share the object; a move
// copies, so no moved-from owner is left empty. It hands its shared_ptr to objects that keep
// a share of their own.
#include <concepts>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vorn {

template <typename T>
class SharedRef {
 public:
  // `object` must hold an object: an empty one is a fault of the caller and aborts.
  explicit SharedRef(std::shared_ptr<T> object) : object_(std::move(object)) {
    if (!object_) std::abort();
  }
  template <typename U>
  requires std::convertible_to<U*, T*> SharedRef(const SharedRef<U>& other) : object_(other.shared()) {}
  SharedRef(const SharedRef&) = default;
  SharedRef& operator=(const SharedRef&) = default;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  operator T&() const { return *object_; }
  const std::shared_ptr<T>& shared() const { return object_; }
  template <typename U>
  requires std::convertible_to<T*, U*>
  operator std::shared_ptr<U>() const { return object_; }

 private:
  std::shared_ptr<T> object_;
};

template <typename T, typename... Args>
SharedRef<T> make_shared_ref(Args&&... args) {
  return SharedRef<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace vorn
