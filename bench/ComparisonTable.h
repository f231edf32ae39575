// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Prints result rows as a Markdown table (median with p10-p90 per subject, then the ratios
// candidate/other of the medians) and as tab-separated values.
#include "CallSuite.h"

#include <cstdio>
#include <string>
#include <vector>

class ComparisonTable {
public:
    ComparisonTable(std::vector<std::string> subjects, std::string candidate)
        : subjects_(std::move(subjects)), candidate_(std::move(candidate)) {}

    void PrintMarkdown(const std::vector<ResultRow>& rows, std::FILE* out) const;
    bool WriteTsv(const std::vector<ResultRow>& rows, const std::string& path) const;

private:
    int CandidateIndex() const;

    std::vector<std::string> subjects_;
    std::string candidate_;
};
