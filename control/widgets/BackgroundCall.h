#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>
#include <thread>

// Runs work that waits on the network or the database on a thread of its own while the GUI thread keeps
// painting in a local event loop; returns its result or rethrows its exception on the GUI thread. The window
// is disabled meanwhile, so no command starts inside the wait; the wait cursor shows.
template <class Work>
auto RunInBackground(QWidget* window, Work work) -> decltype(work()) {
  using Result = decltype(work());
  struct TShared {
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
  };
  auto shared = std::make_shared<TShared>();
  QEventLoop loop;
  const bool wasEnabled = window != nullptr && window->isEnabled();
  if (window != nullptr) window->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::thread thread([shared, work, &loop] {
    try {
      if constexpr (std::is_void_v<Result>)
        work();
      else
        shared->value.emplace(work());
    } catch (...) {
      shared->error = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  thread.join();
  QApplication::restoreOverrideCursor();
  if (window != nullptr && wasEnabled) window->setEnabled(true);
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<Result>) return std::move(*shared->value);
}
