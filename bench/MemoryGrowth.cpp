// SPDX-License-Identifier: LGPL-2.1-or-later
#include "MemoryGrowth.h"

#include <fstream>
#include <string>

// Runs a repeated mix of PKCS#11 calls against each subject and prints one Markdown row of
// resident sizes for it. Run prepares a subject, warms it up through RunCalls, then alternates
// RunCalls and ResidentKiB for ten steps. The size is that of the whole process, so memory an
// earlier subject still holds is part of a later subject's figures.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

namespace {

struct MixedCall {
    const char* key;
    CK_RV (BenchSubject::*call)();
    size_t pkcs11Calls;   // entry points one run of it makes
};

// A search of up to 64 objects is Init, Find (the objects), Find (none left), Final.
const MixedCall kMix[] = {
    {"slots", &BenchSubject::GetSlotList, 1},
    {"slotinfo", &BenchSubject::GetSlotInfo, 1},
    {"session", &BenchSubject::OpenAndCloseSession, 2},
    {"find", &BenchSubject::FindAllObjects, 4},
    {"attr", &BenchSubject::GetCertificateValue, 1},
    {"sign", &BenchSubject::SignDigestInfo, 2},
};

}  // namespace

// The limit is checked between whole passes over the mix, so the count can overshoot. The default
// mix makes 9 calls a pass: 1000 calls become 112 passes, or 1008.
bool MemoryGrowth::RunCalls(BenchSubject& subject, size_t calls, std::string& error) {
    size_t made = 0;
    while (made < calls) {
        for (const MixedCall& m : kMix) {
            // With no operations named, everything but "sign" runs, because signing needs the
            // login that Run does only on request.
            bool wanted = options_.operations.empty() ? std::string(m.key) != "sign" : false;
            for (const std::string& k : options_.operations) wanted = wanted || k == m.key;
            if (!wanted) continue;
            CK_RV rv = (subject.*m.call)();
            if (rv != CKR_OK) {
                error = std::string(m.key) + ": " + RvName(rv);
                return false;
            }
            made += m.pkcs11Calls;
        }
    }
    return true;
}

bool MemoryGrowth::Run(std::FILE* out) {
    const size_t steps = 10;
    const size_t perStep = (options_.rssCalls + steps - 1) / steps;
    std::fprintf(out, "| subject | RSS after 1000 warm-up calls | after %zu calls | growth | RSS every %zu calls (KiB) |\n",
                 perStep * steps, perStep);
    std::fprintf(out, "|---|---|---|---|---|\n");
    for (auto& subject : subjects_) {
        std::string error;
        bool ok = subject->PreparePhase(options_.cards.front());
        if (ok) {
            bool signs = false;
            for (const std::string& k : options_.operations) signs = signs || k == "sign";
            CK_RV rv = signs ? subject->LoginForSigning() : CKR_OK;
            if (rv != CKR_OK) error = "login: " + RvName(rv);
            ok = rv == CKR_OK && RunCalls(*subject, 1000, error);
        } else {
            std::fprintf(stderr, "tolvane-bench: %s: %s\n", subject->name().c_str(), subject->error().c_str());
            return false;
        }
        long start = ResidentKiB();
        std::string trace;
        for (size_t step = 0; ok && step < steps; ++step) {
            ok = RunCalls(*subject, perStep, error);
            trace += (trace.empty() ? "" : " ") + std::to_string(ResidentKiB());
        }
        if (!ok) {
            std::fprintf(out, "| %s | — (%s) | | | %s |\n", subject->name().c_str(), error.c_str(), trace.c_str());
        } else {
            long end = ResidentKiB();
            std::fprintf(out, "| %s | %ld KiB | %ld KiB | %+ld KiB | %s |\n", subject->name().c_str(), start, end,
                         end - start, trace.c_str());
        }
        std::fflush(out);
        subject->EndPhase();
    }
    return true;
}
