/*
 * Holds the one console, the stop flag and the text of what a stopped command kept, all shared by
 * every command. The handler records only the first stop signal, so the status names the signal
 * that came first, and commands poll stopSignal between their steps. Progress keeps its start time
 * and redraws or prints a line on each show. Its destructor wipes a drawn line so the next note
 * starts at the left edge.
 */
#include "Console.h"

#include <algorithm>

#include "PlayTime.h"
#include "SearchReport.h"

namespace avi2zeb::cli {

Console console;

volatile sig_atomic_t stopSignal = 0;
std::string keptWhenStopped = "nothing was changed";

namespace {

extern "C" void onStopSignal(int signal) {
  // A later signal does not overwrite the first one recorded.
  if (stopSignal == 0) stopSignal = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void catchStopSignals(bool catching) {
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    // A signal whose disposition cannot be read, or that is ignored, is left alone, so a run under
    // nohup keeps ignoring SIGHUP.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = catching ? onStopSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the handler restart instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

std::string shown(const std::string& text) { return EscapeForTerminal(text); }
std::string inQuotes(const std::string& text) { return "\"" + shown(text) + "\""; }

std::string CannotOpen(const std::string& reason) {
  return reason.empty() ? "it cannot be opened as a video"
                        : "it cannot be opened as a video: " + shown(reason);
}

Progress::Progress(std::string what, size_t number, size_t total)
    : what_(std::move(what)),
      counter_(total > 1 ? "[" + std::to_string(number) + "/" + std::to_string(total) + "] " : "") {
}

void Progress::show(int32_t position, int32_t length) {
  if (console.quiet) return;
  const auto now = Clock::now();
  const int32_t at = std::min(position, length);
  const double done = length > 0 ? static_cast<double>(at) / length : 0.0;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string eta = "--:--";
  // The estimate waits until more than 2% is done. For example, 30 s elapsed at 25% gives 30 ×
  // 0.75 / 0.25 = 90 s left.
  if (done > 0.02)
    eta = FormatPlayTime(static_cast<uint32_t>(elapsed * (1.0 - done) / done * 1000.0));
  char line[512];
  std::snprintf(line, sizeof line, "%s%s %s %3.0f%%  %s / %s  ETA %s", counter_.c_str(),
                what_.c_str(), "", done * 100.0, FormatPlayTime(at).c_str(),
                FormatPlayTime(length).c_str(), eta.c_str());
  if (console.tty) {
    std::fprintf(stderr, "\r\033[K%s", line);
    console.progressShown = true;
  } else if (now - lastLine_ >= std::chrono::seconds(10)) {
    lastLine_ = now;
    std::fprintf(stderr, "%s\n", line);
  }
}

Progress::~Progress() { console.clearProgress(); }

}  // namespace avi2zeb::cli
