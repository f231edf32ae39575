// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Latency of one C_FindObjectsInit while N other client processes keep the same subject busy
// (for our module: their requests queue behind the service's card lock). The other clients are
// this program again in loop mode, started with fork + exec so that each loads the module
// afresh, as separate applications do. The subjects take turns at every depth, and every depth
// is visited in each of a few rounds (samples pooled), so that a change of the machine's load
// during the run hits every subject alike.
#include "BenchOptions.h"
#include "BenchSubject.h"
#include "CallSuite.h"

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class QueueLatency {
public:
    QueueLatency(const BenchOptions& options, std::vector<std::unique_ptr<BenchSubject>>& subjects)
        : options_(options), subjects_(subjects) {}

    // False when a subject could not start (no usable token): no table then.
    bool Run(std::FILE* out);

private:
    // Starts `count` loop clients on the subject; their pids go to `clients`. False when they
    // did not all report a first successful call within the wait.
    bool StartClients(const SubjectSetting& setting, int count, std::vector<pid_t>& clients, std::string& error);
    void StopClients(std::vector<pid_t>& clients);
    // Adds up to `quota` samples to `samples`, or until `budgetSeconds` were spent once
    // `minimum` are in. Empty, or the name of the error that stopped it.
    std::string MeasureInit(BenchSubject& subject, size_t quota, size_t minimum, double budgetSeconds,
                            std::vector<double>& samples);
    void PrintTable(std::FILE* out, const std::vector<int>& depths, const std::vector<std::vector<ResultCell>>& table) const;
    void PrintRounds(std::FILE* out, const std::vector<int>& depths, const std::vector<std::vector<ResultCell>>& table,
                     const std::vector<std::vector<std::vector<std::vector<double>>>>& samples) const;

    const BenchOptions& options_;
    std::vector<std::unique_ptr<BenchSubject>>& subjects_;
};

// Loop mode (one queued client): repeats the load operation until SIGTERM, then finalizes.
int RunLoopClient(const BenchOptions& options);
