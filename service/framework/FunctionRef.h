#pragma once

#include <memory>
#include <type_traits>
#include <utility>

// A reference to a callable, for callbacks that run only during the call they are passed to: no copy and no
// allocation of the callable, unlike std::function. The callable must outlive the reference.
template <class Signature>
class TVaskFunctionRef;

template <class R, class... Args>
class TVaskFunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TVaskFunctionRef>>>
  TVaskFunctionRef(F&& aCallable)  // NOLINT(google-explicit-constructor): passed like a lambda
      : fObject(const_cast<void*>(static_cast<const void*>(std::addressof(aCallable)))),
        fCall([](void* aObject, Args... aArgs) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(aObject))(std::forward<Args>(aArgs)...);
        }) {}

  R operator()(Args... aArgs) const { return fCall(fObject, std::forward<Args>(aArgs)...); }

 private:
  void* fObject;
  R (*fCall)(void*, Args...);
};
