// What avi2zeb says on its terminal: notes, errors and progress on standard
// error (results go to standard output), the stop signals and what a stopped
// command kept.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace avi2zeb::cli {

// Notes and progress on standard error; results on standard output.
struct Console {
  bool quiet = false;
  bool verbose = false;
  bool tty = false;
  bool progressShown = false;

  void note(const std::string& text) {
    if (quiet) return;
    clearProgress();
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  // One line naming what failed; always shown.
  void error(const std::string& text) {
    clearProgress();
    std::fprintf(stderr, "avi2zeb: %s\n", text.c_str());
  }
  void clearProgress() {
    if (!progressShown) return;
    std::fprintf(stderr, "\r\033[K");
    progressShown = false;
  }
};

extern Console console;

// SIGINT, SIGTERM and SIGHUP stop the command after the current frame: the
// films finished are kept, the film in progress and unfinished outputs are
// dropped, and the program says what was kept and exits with 128 + signal.
extern volatile sig_atomic_t stopSignal;
// What a stopped command kept, for the last line.
extern std::string keptWhenStopped;

// Catches the stop signals (a signal the caller ignores, as nohup does, stays
// ignored), or with `catching` false lets them end the program again.
void catchStopSignals(bool catching);
const char* signalName(int signal);

// A text of the outside world (a file name, a title) as it is shown: see
// EscapeForTerminal.
std::string shown(const std::string& text);
std::string inQuotes(const std::string& text);

// Why a video was refused, with the decoder's reason where it gave one.
std::string CannotOpen(const std::string& reason);

// The progress of one video: on a terminal one line redrawn with
// percentage, times and an estimate of the time left; otherwise a plain line
// every ten seconds.
class Progress {
 public:
  Progress(std::string what, size_t number, size_t total);
  void show(int32_t position, int32_t length);
  ~Progress();

 private:
  using Clock = std::chrono::steady_clock;
  std::string what_, counter_;
  Clock::time_point start_ = Clock::now(), lastLine_ = start_;
};

}  // namespace avi2zeb::cli
