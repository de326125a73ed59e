// The progress line of a long kqcache run (--progress): containers done of
// the run's total, candidate files and bytes examined, and the rate,
// redrawn in place with "\r" on standard error when that is a terminal,
// at most kProgressRedrawsPerSecond times a second.  When standard error
// is not a terminal nothing is ever written.  The line is cleared before
// each message of tool_message and when the run ends, so that messages
// stand on lines of their own.
#ifndef KQ_CACHE_PROGRESS_H_
#define KQ_CACHE_PROGRESS_H_

#include <cstdint>
#include <string>

inline constexpr int kProgressRedrawsPerSecond = 4;

struct ProgressFigures {
    int64_t containers_done = 0;
    int64_t containers_total = 0;
    int64_t files = 0;
    int64_t bytes = 0;
    double seconds = 0;  // since the processing began
};

// The text of the line, e.g. "2/5 containers, 1234 files, 56.7 MiB,
// 12.3 MiB/s": sizes in bytes below 1024, otherwise in KiB, MiB, GiB or TiB
// with one decimal; the rate is "-" until a hundredth of a second passed.
std::string format_progress(const ProgressFigures &figures);

// A size as format_progress writes it ("512 B", "1.5 KiB", ...).
std::string format_bytes(double bytes);

// Monotonic time in seconds; tests replace it.
using ProgressClock = double (*)();

// Starts the line on descriptor `fd` when it is a terminal (otherwise the
// line stays off).  The figures come from the run's summary and container
// table; `clock` (default: CLOCK_MONOTONIC) measures the time.
void progress_start(int fd, ProgressClock clock = nullptr);

// Redraws the line when it is on and the last drawing is old enough.
void progress_update();

// Clears the line from the terminal (it is drawn again on the next
// update), and progress_finish() also turns it off.
void progress_clear();
void progress_finish();

#endif  // KQ_CACHE_PROGRESS_H_
