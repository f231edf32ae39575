// SPDX-License-Identifier: LGPL-2.1-or-later
// tolvane-bench: times PKCS#11 calls of several modules side by side (calls mode), the resident
// growth of a client over many calls (rss mode), and the latency of a search while other clients
// queue (queue mode). It reports figures; it never decides pass or fail.
#include "BenchOptions.h"
#include "BenchSubject.h"
#include "CallSuite.h"
#include "ComparisonTable.h"
#include "MachineInfo.h"
#include "MemoryGrowth.h"
#include "QueueLatency.h"

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    BenchOptions options;
    if (!options.Parse(argc, argv)) return 2;
    if (options.mode == BenchMode::Loop) return RunLoopClient(options);

    std::vector<std::unique_ptr<BenchSubject>> subjects;
    std::vector<std::string> names;
    bool allLoaded = true;
    for (const SubjectSetting& setting : options.subjects) {
        subjects.push_back(std::make_unique<BenchSubject>(setting));
        names.push_back(setting.name);
        if (!subjects.back()->Load()) {
            std::fprintf(stderr, "tolvane-bench: %s: %s\n", setting.name.c_str(), subjects.back()->error().c_str());
            allLoaded = false;
        }
    }
    // A subject missing from the table would make it read as complete: no run without it.
    if (!allLoaded) {
        std::fprintf(stderr, "tolvane-bench: FAILED: a subject did not load\n");
        return 1;
    }
    std::printf("Machine: %s\n\n", MachineInfo().c_str());
    bool started = true;
    if (options.mode == BenchMode::Rss) {
        started = MemoryGrowth(options, subjects).Run(stdout);
    } else if (options.mode == BenchMode::Queue) {
        started = QueueLatency(options, subjects).Run(stdout);
    } else {
        CallSuite suite(options, subjects);
        std::vector<ResultRow> rows;
        started = suite.Run(rows);
        if (!started) {
            std::fprintf(stderr, "tolvane-bench: FAILED: a subject did not start\n");
            return 1;
        }
        ComparisonTable table(names, options.candidate);
        table.PrintMarkdown(rows, stdout);
        for (const std::string& note : suite.notes()) std::printf("%s\n", note.c_str());
        if (!options.tsvPath.empty() && !table.WriteTsv(rows, options.tsvPath))
            std::fprintf(stderr, "tolvane-bench: cannot write %s\n", options.tsvPath.c_str());
    }
    if (!started) {
        std::fprintf(stderr, "tolvane-bench: FAILED: a subject did not start\n");
        return 1;
    }
    return 0;
}
