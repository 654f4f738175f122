/*
 * Turns reports of position and moves into a bar on one terminal line. Position stores the
 * fraction done and Moved adds to the cluster count; both then call Draw, which rebuilds the whole
 * line from that state unless drawing is off or the last draw is too recent. Clear resets shown_,
 * so the next update draws without waiting.
 */
#include "tidyfat/progress_meter.h"

#include <string>

namespace tidyfat::cli {
namespace {

constexpr unsigned kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string Throughput(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.0f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second: 89.6 becomes 90, shown as 1:30.
    const auto total = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
    return text;
}

}  // namespace

ProgressMeter::ProgressMeter(std::FILE* out, std::uint64_t clusterBytes, bool draw)
    : out_(out),
      clusterBytes_(clusterBytes),
      draw_(draw),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

void ProgressMeter::Position(CLUSTER cluster, CLUSTER totalclusters) {
    double fraction = 1.0;
    // Position 52 of 102 gives 50 / 100 = 0.5. A total of 2 or less counts as done, which keeps
    // the divisor above zero.
    if (cluster < totalclusters && totalclusters > 2)
        fraction = cluster <= 2 ? 0.0 : static_cast<double>(cluster - 2) / (totalclusters - 2);
    fraction_ = fraction;
    // Completion bypasses the redraw interval, so the final state is shown.
    Draw(fraction >= 1.0);
}

void ProgressMeter::Moved(CLUSTER n) {
    moved_ += n;
    Draw(false);
}

void ProgressMeter::Clear() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    shown_ = false;
}

double ProgressMeter::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressMeter::Draw(bool force) {
    if (!draw_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && !force && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;

    const double elapsed = Seconds();
    // Truncates, so the bar is full only at 1.0; 0.5 fills 12 of 24.
    const auto filled = static_cast<unsigned>(fraction_ * kBarWidth);
    std::string bar(filled, '#');
    bar.resize(kBarWidth, '-');
    std::string line = "\r\x1b[K[" + bar + "] ";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3.0f%%", fraction_ * 100.0);
    line += percent;
    line += "  " + std::to_string(moved_) + (moved_ == 1 ? " cluster" : " clusters") + " moved";
    if (elapsed > 0.2)
        line += "  " + Throughput(static_cast<double>(moved_ * clusterBytes_) / elapsed);
    // Time left assumes the average pace so far: 30 s at 0.25 gives 30 * 0.75 / 0.25 = 90 s. The
    // lower bounds hold back early estimates and avoid division by zero.
    if (fraction_ >= 1.0)
        line += "  done";
    else if (fraction_ > 0.01 && elapsed > 0.5)
        line += "  " + Duration(elapsed * (1.0 - fraction_) / fraction_) + " left";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    shown_ = true;
}

}  // namespace tidyfat::cli
