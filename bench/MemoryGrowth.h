// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Resident size of this process while a subject serves a long run of ordinary calls
// (slot list, slot info, sessions, searches, certificate values): a module that leaks shows
// a rising line, one that does not stays flat after the first calls.
#include "BenchOptions.h"
#include "BenchSubject.h"

#include <cstdio>
#include <memory>
#include <vector>

class MemoryGrowth {
public:
    MemoryGrowth(const BenchOptions& options, std::vector<std::unique_ptr<BenchSubject>>& subjects)
        : options_(options), subjects_(subjects) {}

    // False when a subject could not start (no usable token); the rows before it are printed.
    bool Run(std::FILE* out);

private:
    // Runs the call mix until at least `calls` PKCS#11 calls were made; false on an error.
    bool RunCalls(BenchSubject& subject, size_t calls, std::string& error);

    const BenchOptions& options_;
    std::vector<std::unique_ptr<BenchSubject>>& subjects_;
};

// VmRSS of this process in KiB (0 if /proc is unreadable).
long ResidentKiB();
