// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Latency of one C_FindObjectsInit while N other client processes keep the same subject busy
// (for our module: their requests queue behind the service's card lock). The other clients are
// this program again in loop mode, started with fork + exec so that each loads the module
// afresh, as separate applications do.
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
    std::string MeasureInit(BenchSubject& subject, SampleStats& stats);

    const BenchOptions& options_;
    std::vector<std::unique_ptr<BenchSubject>>& subjects_;
};

// Loop mode (one queued client): repeats the load operation until SIGTERM, then finalizes.
int RunLoopClient(const BenchOptions& options);
