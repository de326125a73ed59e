// The progress line of a kqcache run.
#include "cache/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cache/kqcache.h"
#include "cache/summary.h"
#include "support/message.h"
#include "support/tempfile.h"

namespace {

struct ProgressState {
    int fd = -1;  // -1: the line is off
    ProgressClock clock = nullptr;
    // Both times are in the seconds returned by `clock`.
    double start = 0;
    double last_draw = 0;
    bool drawn = false;
    size_t shown = 0;  // characters of the line on the terminal
};

ProgressState progress;

double monotonic_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

std::string format_bytes(double bytes) {
    // Units stop at TiB, so larger values are shown as TiB with bigger numbers.
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[64];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    // unit starts at -1 so that the first division lands on KiB. For example, 1536 becomes "1.5
    // KiB", and 1024^5 stops at unit 3 as "1024.0 TiB".
    int unit = -1;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        unit++;
    }
    snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string format_progress(const ProgressFigures &f) {
    char head[128];
    snprintf(head, sizeof head, "%lld/%lld containers, %lld files, ",
             static_cast<long long>(f.containers_done), static_cast<long long>(f.containers_total),
             static_cast<long long>(f.files));
    // The rate is shown only after 0.01 seconds, which avoids dividing by zero or a tiny interval.
    // Before that it is "-".
    std::string rate =
        f.seconds >= 0.01 ? format_bytes(static_cast<double>(f.bytes) / f.seconds) + "/s" : "-";
    return head + format_bytes(static_cast<double>(f.bytes)) + ", " + rate;
}

void progress_start(int fd, ProgressClock clock) {
    progress = ProgressState();
    // When fd is not a terminal it stays -1, so update, clear and finish do nothing.
    if (!isatty(fd)) return;
    progress.fd = fd;
    progress.clock = clock != nullptr ? clock : monotonic_seconds;
    progress.start = progress.clock();
    // From here on, each tool message first erases the progress line.
    tool_message_prelude = progress_clear;
}

void progress_update() {
    if (progress.fd < 0) return;
    double now = progress.clock();
    // Redraws are limited to kProgressRedrawsPerSecond, but the first draw always happens.
    if (progress.drawn && now - progress.last_draw < 1.0 / kProgressRedrawsPerSecond) return;
    ProgressFigures f;
    // Every container counted as processed, skipped, spooled or failed is done. The total is the
    // size of the table.
    f.containers_done = run_summary.containers_processed + run_summary.containers_skipped +
                        run_summary.containers_spooled + run_summary.containers_failed;
    f.containers_total = static_cast<int64_t>(container_table.size());
    f.files = run_summary.candidates;
    f.bytes = run_summary.candidate_bytes;
    f.seconds = now - progress.start;
    std::string text = format_progress(f);
    size_t length = text.size();
    // A shorter line is padded with spaces over the old one. `shown` records the unpadded length.
    if (length < progress.shown) text.append(progress.shown - length, ' ');
    write_all(progress.fd, "\r" + text);
    progress.shown = length;
    progress.last_draw = now;
    progress.drawn = true;
}

void progress_clear() {
    if (progress.fd < 0 || progress.shown == 0) return;
    // Blanks the line and returns the cursor to column 0, so the next message starts on a clean
    // line.
    write_all(progress.fd, "\r" + std::string(progress.shown, ' ') + "\r");
    progress.shown = 0;
}

void progress_finish() {
    progress_clear();
    // The prelude is removed only if it is still progress_clear, so a prelude set elsewhere is
    // left in place.
    if (progress.fd >= 0 && tool_message_prelude == progress_clear) tool_message_prelude = nullptr;
    progress.fd = -1;
}
