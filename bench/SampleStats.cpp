// SPDX-License-Identifier: LGPL-2.1-or-later
#include "SampleStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Reduces raw timings to a few robust figures and formats them for tables. Of sorts its own copy
// of the samples, as Quantile needs ascending input, and an empty set yields zeros.
double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // For 10, 20, 30, 40 and q 0.5 the position is 1.5, halfway between 20 and 30, so the result
    // is 25.
    double position = q * static_cast<double>(sorted.size() - 1);
    size_t below = static_cast<size_t>(std::floor(position));
    size_t above = std::min(below + 1, sorted.size() - 1);
    double fraction = position - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

SampleStats SampleStats::Of(std::vector<double> samples) {
    SampleStats stats;
    stats.count = samples.size();
    if (samples.empty()) return stats;
    std::sort(samples.begin(), samples.end());
    stats.median = Quantile(samples, 0.5);
    stats.p10 = Quantile(samples, 0.1);
    stats.p90 = Quantile(samples, 0.9);
    // Reuses the buffer for the deviations, so the quantiles must be taken first: 10, 20, 90
    // become 10, 0, 70, with median 10.
    for (double& s : samples) s = std::fabs(s - stats.median);
    std::sort(samples.begin(), samples.end());
    stats.mad = Quantile(samples, 0.5);
    return stats;
}

std::string FormatDuration(double ns) {
    char text[32];
    if (ns < 1e3)
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    else if (ns < 1e6)
        std::snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
    else if (ns < 1e9)
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else
        std::snprintf(text, sizeof text, "%.2f s", ns / 1e9);
    return text;
}
