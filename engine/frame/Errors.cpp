/*
 * Keeps one process-wide error status and one replaceable handler with its user data. report
 * stores the code first, then calls the handler it copied under the lock, so the handler runs with
 * the lock released. zebRedirectError swaps the handler under that same lock, and zebGetErrStatus
 * and zebSetErrStatus read and write the stored status directly.
 */
#include "frame/Errors.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zeb {
namespace {

// Used whenever no callback is installed. Null func, msg or file print as empty text. report
// ignores the returned value.
int defaultHandler(int status, const char* func, const char* msg, const char* file, int line,
                   void*) {
  std::fprintf(stderr, "zeb062 error %d in %s: %s (%s:%d)\n", status, func ? func : "",
               msg ? msg : "", file ? file : "", line);
  return 0;
}

// Last reported code. Relaxed order, so it orders no other memory, and of two concurrent reports
// whichever store lands last stays.
std::atomic<int> g_status{0};
std::mutex g_handlerLock;
// Never null: zebRedirectError puts this default back when given a null callback. Both this and
// g_userdata are read and written only under g_handlerLock.
ZebErrorCallback g_handler = defaultHandler;
void* g_userdata = nullptr;

}  // namespace

void report(int code, const char* function, const char* message, int line) {
  // Stored before the handler runs, so a handler that calls zebGetErrStatus already sees this
  // code.
  g_status.store(code, std::memory_order_relaxed);
  ZebErrorCallback handler;
  void* userdata;
  {
    // Only the copy is taken under the lock. The handler then runs unlocked, so a handler that
    // calls zebRedirectError does not deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_handlerLock);
    handler = g_handler;
    userdata = g_userdata;
  }
  // The file argument is always kSourceName, whichever caller reported.
  handler(code, function, message, kSourceName, line, userdata);
}

void report(const ErrorSite& site) { report(site.code, site.function, site.message, site.line); }

}  // namespace zeb

extern "C" {

ZEB_API ZebErrorCallback zebRedirectError(ZebErrorCallback callback, void* userdata,
                                          void** prevUserdata) {
  std::lock_guard<std::mutex> lock(zeb::g_handlerLock);
  ZebErrorCallback previous = zeb::g_handler;
  if (prevUserdata) *prevUserdata = zeb::g_userdata;
  // A null callback restores the default and clears the user data. The returned previous handler
  // may be defaultHandler and can be passed back to reinstall it.
  zeb::g_handler = callback ? callback : zeb::defaultHandler;
  zeb::g_userdata = callback ? userdata : nullptr;
  return previous;
}

ZEB_API int zebGetErrStatus(void) { return zeb::g_status.load(std::memory_order_relaxed); }

ZEB_API void zebSetErrStatus(int status) { zeb::g_status.store(status, std::memory_order_relaxed); }

}  // extern "C"
