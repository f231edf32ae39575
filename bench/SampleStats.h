// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Order statistics of a set of timings (nanoseconds): median, p10/p90 and the median absolute
// deviation. Medians, not means: a single scheduler hiccup must not move the figure.
#include <cstddef>
#include <string>
#include <vector>

struct SampleStats {
    size_t count = 0;
    double median = 0;
    double p10 = 0;
    double p90 = 0;
    double mad = 0;

    static SampleStats Of(std::vector<double> samples);
};

// Linear interpolation between the closest ranks; q in [0, 1]; samples sorted ascending.
double Quantile(const std::vector<double>& sorted, double q);

// "412 ns", "63.2 µs", "1.85 ms", "2.10 s".
std::string FormatDuration(double nanoseconds);
