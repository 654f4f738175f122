#pragma once
// Counts what a run moves and, when asked to, draws a progress bar on one
// terminal line: percentage, clusters moved, throughput and time left.

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "tidyfat/engine.h"

namespace tidyfat::cli {

class ProgressMeter {
  public:
    // `draw`: show the bar on `out` (a terminal); otherwise only count.
    ProgressMeter(std::FILE* out, std::uint64_t clusterBytes, bool draw);

    // The engine's position `cluster` on the way to `totalclusters` (both
    // counted from 2); equal means done.
    void Position(CLUSTER cluster, CLUSTER totalclusters);
    // A finished move of `n` clusters.
    void Moved(CLUSTER n);
    // Erases the bar, so that other output can take the line; the next update
    // draws it again.
    void Clear();

    // The bar is drawn (on a terminal).
    [[nodiscard]] bool Drawing() const { return draw_; }
    [[nodiscard]] std::uint64_t ClustersMoved() const { return moved_; }
    [[nodiscard]] double Seconds() const;

  private:
    void Draw(bool force);

    std::FILE* out_;
    std::uint64_t clusterBytes_;
    bool draw_;
    bool shown_ = false;
    double fraction_ = 0;
    std::uint64_t moved_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace tidyfat::cli
