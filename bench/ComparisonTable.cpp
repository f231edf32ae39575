// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ComparisonTable.h"

// Formats the measured rows for reading and for further processing. Cells are matched to subjects
// by position, so the names given to the constructor must be in the order of the cells. The
// Markdown output shows durations and, if the candidate is among the subjects, its ratio to each
// of the others; the TSV output has one line per cell with plain nanoseconds. A candidate that
// isn't found gives index -1, which turns off the ratio columns.
int ComparisonTable::CandidateIndex() const {
    for (size_t i = 0; i < subjects_.size(); ++i)
        if (subjects_[i] == candidate_) return static_cast<int>(i);
    return -1;
}

static std::string Cell(const ResultCell& cell) {
    if (!cell.error.empty()) return "— (" + cell.error + ")";
    return FormatDuration(cell.stats.median) + " [" + FormatDuration(cell.stats.p10) + " – " +
           FormatDuration(cell.stats.p90) + "]";
}

// Below 1 means that the candidate, on top, is faster. A dash stands in when either side has an
// error or the divisor isn't positive.
static std::string Ratio(const ResultCell& top, const ResultCell& bottom) {
    if (!top.error.empty() || !bottom.error.empty() || bottom.stats.median <= 0) return "—";
    // Two decimals around 1; two significant digits for the small ratios.
    double ratio = top.stats.median / bottom.stats.median;
    // 1.234 prints as "1.23" and 0.0456 as "0.046", where two decimals would leave only "0.05".
    char text[32];
    std::snprintf(text, sizeof text, ratio >= 0.1 ? "%.2f" : "%.2g", ratio);
    return text;
}

void ComparisonTable::PrintMarkdown(const std::vector<ResultRow>& rows, std::FILE* out) const {
    const int candidate = CandidateIndex();
    std::fprintf(out, "| call |");
    for (const std::string& s : subjects_) std::fprintf(out, " %s median [p10 – p90] |", s.c_str());
    for (size_t i = 0; candidate >= 0 && i < subjects_.size(); ++i)
        if (static_cast<int>(i) != candidate) std::fprintf(out, " %s/%s |", candidate_.c_str(), subjects_[i].c_str());
    std::fprintf(out, "\n|---|");
    for (size_t i = 0; i < subjects_.size(); ++i) std::fprintf(out, "---|");
    // One separator fewer than there are subjects, as the candidate has no ratio to itself: three
    // subjects give two ratio columns.
    for (size_t i = 0; candidate >= 0 && i + 1 < subjects_.size(); ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (const ResultRow& row : rows) {
        std::fprintf(out, "| %s |", row.title.c_str());
        for (const ResultCell& cell : row.cells) std::fprintf(out, " %s |", Cell(cell).c_str());
        for (size_t i = 0; candidate >= 0 && i < row.cells.size(); ++i)
            if (static_cast<int>(i) != candidate)
                std::fprintf(out, " %s |", Ratio(row.cells[candidate], row.cells[i]).c_str());
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\nSamples per cell:");
    for (const ResultRow& row : rows) {
        std::fprintf(out, " %s:", row.title.c_str());
        for (const ResultCell& cell : row.cells) std::fprintf(out, " %zu", cell.stats.count);
        std::fprintf(out, ";");
    }
    std::fprintf(out, "\n");
}

// The columns must stay in the order of the header line. The error comes last and is empty for a
// cell with figures.
bool ComparisonTable::WriteTsv(const std::vector<ResultRow>& rows, const std::string& path) const {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "call\tsubject\tsamples\tmedian_ns\tp10_ns\tp90_ns\tmad_ns\terror\n");
    for (const ResultRow& row : rows)
        for (size_t i = 0; i < row.cells.size() && i < subjects_.size(); ++i) {
            const ResultCell& c = row.cells[i];
            std::fprintf(out, "%s\t%s\t%zu\t%.0f\t%.0f\t%.0f\t%.0f\t%s\n", row.title.c_str(), subjects_[i].c_str(),
                         c.stats.count, c.stats.median, c.stats.p10, c.stats.p90, c.stats.mad, c.error.c_str());
        }
    // Output is buffered, so a full disk may show only when the file is closed.
    return std::fclose(out) == 0;
}
