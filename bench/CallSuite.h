// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// The per-call comparison: every operation is sampled on every subject in turn (subject A, B,
// C, A, B, C, ...), so that a change of machine load hits all subjects alike.
#include "BenchOptions.h"
#include "BenchSubject.h"
#include "SampleStats.h"

#include <memory>
#include <string>
#include <vector>

struct ResultCell {
    SampleStats stats;
    std::string error;   // non-empty: no figure (why)
};

struct ResultRow {
    std::string title;
    std::vector<ResultCell> cells;   // one per subject, in subject order
};

struct CallOperation;

class CallSuite {
public:
    CallSuite(const BenchOptions& options, std::vector<std::unique_ptr<BenchSubject>>& subjects)
        : options_(options), subjects_(subjects) {}

    // Runs every phase (card) into the rows of the table; notes go to stderr. False as soon as
    // a subject could not start a phase (its card switch failed, or it shows no usable token).
    bool Run(std::vector<ResultRow>& rows);
    // Lines worth printing under the table (objects each subject found per card).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    bool RunPhase(size_t phase, std::vector<ResultRow>& rows);
    ResultRow Measure(const CallOperation& op, const std::string& title, const std::vector<bool>& active);
    bool Wanted(const char* key) const;

    const BenchOptions& options_;
    std::vector<std::unique_ptr<BenchSubject>>& subjects_;
    std::vector<std::string> notes_;
};
