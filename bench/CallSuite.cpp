// SPDX-License-Identifier: LGPL-2.1-or-later
#include "CallSuite.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using Clock = std::chrono::steady_clock;

// One row of the table as pointers to BenchSubject methods, so that Measure can run every
// operation with the same loop. Only the timed method runs between the two clock readings; the
// other three bring the subject into the state that it needs and back.
struct CallOperation {
    const char* key;
    const char* title;
    bool perCard;                               // measured again for every card
    CK_RV (BenchSubject::*before)();            // once, untimed (may be null)
    CK_RV (BenchSubject::*timed)();
    CK_RV (BenchSubject::*afterEach)();         // after each sample, untimed (may be null)
    CK_RV (BenchSubject::*after)();             // once, untimed (may be null)
};

// The keys are the words accepted by --ops, and the rows run in this order. Login is undone after
// each call so that every sample starts logged out, while sign logs in once and keeps the key for
// all its samples.
static const CallOperation kOperations[] = {
    {"slots", "C_GetSlotList(true)", false, nullptr, &BenchSubject::GetSlotList, nullptr, nullptr},
    {"slotinfo", "C_GetSlotInfo", false, nullptr, &BenchSubject::GetSlotInfo, nullptr, nullptr},
    {"session", "C_OpenSession + C_CloseSession", false, nullptr, &BenchSubject::OpenAndCloseSession, nullptr, nullptr},
    {"find", "C_FindObjectsInit/Find/Final, all", true, nullptr, &BenchSubject::FindAllObjects, nullptr, nullptr},
    {"attr", "C_GetAttributeValue(CKA_VALUE)", false, nullptr, &BenchSubject::GetCertificateValue, nullptr, nullptr},
    {"login", "C_Login", false, &BenchSubject::Logout, &BenchSubject::Login, &BenchSubject::Logout, nullptr},
    {"sign", "C_SignInit + C_Sign (RSA 2048)", false, &BenchSubject::LoginForSigning, &BenchSubject::SignDigestInfo,
     nullptr, &BenchSubject::Logout},
};

// A word in --ops that matches no key selects nothing and isn't reported.
bool CallSuite::Wanted(const char* key) const {
    if (options_.operations.empty()) return true;
    for (const std::string& k : options_.operations)
        if (k == key) return true;
    return false;
}

bool CallSuite::Run(std::vector<ResultRow>& rows) {
    for (size_t phase = 0; phase < options_.cards.size(); ++phase) {
        if (!RunPhase(phase, rows)) return false;
    }
    return true;
}

bool CallSuite::RunPhase(size_t phase, std::vector<ResultRow>& rows) {
    const std::string& card = options_.cards[phase];
    if (!options_.switchCardCommand.empty()) {
        std::string command = options_.switchCardCommand + " '" + card + "'";
        std::fprintf(stderr, "tolvane-bench: %s\n", command.c_str());
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "tolvane-bench: switching to card %s failed\n", card.c_str());
            return false;
        }
    }
    std::vector<bool> active;
    for (auto& subject : subjects_) {
        bool ok = subject->PreparePhase(card);
        if (!ok) {
            std::fprintf(stderr, "tolvane-bench: %s: %s\n", subject->name().c_str(), subject->error().c_str());
            return false;
        }
        active.push_back(ok);
    }
    for (const CallOperation& op : kOperations) {
        if (!Wanted(op.key) || (phase > 0 && !op.perCard)) continue;
        std::string title = op.title;
        if (op.perCard) {
            // The object counts can differ per subject; they are listed below the table.
            if (!card.empty()) title += " (" + card + ")";
        }
        std::fprintf(stderr, "tolvane-bench: timing %s\n", title.c_str());
        rows.push_back(Measure(op, title, active));
    }
    std::string note = "Objects found without login" + (card.empty() ? std::string() : " (" + card + ")") + ":";
    for (size_t i = 0; i < subjects_.size(); ++i)
        note += " " + subjects_[i]->name() + " " +
                (active[i] ? std::to_string(subjects_[i]->objectCount()) : std::string("—")) + ";";
    notes_.push_back(note);
    for (auto& subject : subjects_) subject->EndPhase();
    return true;
}

// Prepares and warms up each subject, then takes one sample per running subject and round until
// all have stopped. An error stops only the subject concerned.
ResultRow CallSuite::Measure(const CallOperation& op, const std::string& title, const std::vector<bool>& active) {
    const size_t n = subjects_.size();
    ResultRow row{title, std::vector<ResultCell>(n)};
    std::vector<std::vector<double>> samples(n);
    std::vector<double> spent(n, 0.0);
    // Starts as a copy of active but is cleared as subjects finish or fail; active is still needed
    // at the end for the closing step.
    std::vector<bool> running(active);
    for (size_t i = 0; i < n; ++i) {
        if (!active[i]) {
            row.cells[i].error = "unavailable";
            continue;
        }
        BenchSubject& s = *subjects_[i];
        CK_RV rv = op.before ? (s.*op.before)() : CKR_OK;
        for (size_t w = 0; rv == CKR_OK && w < options_.warmup; ++w) {
            rv = (s.*op.timed)();
            // The warmup needs this step too: without it, a second C_Login would find the user
            // already logged in.
            if (rv == CKR_OK && op.afterEach) rv = (s.*op.afterEach)();
        }
        if (rv != CKR_OK) {
            row.cells[i].error = RvName(rv);
            running[i] = false;
        }
    }
    // Another round follows only if some subject still wants samples after its turn.
    for (bool any = true; any;) {
        any = false;
        for (size_t i = 0; i < n; ++i) {
            if (!running[i]) continue;
            BenchSubject& s = *subjects_[i];
            Clock::time_point start = Clock::now();
            CK_RV rv = (s.*op.timed)();
            Clock::time_point end = Clock::now();
            // Runs after the end time was taken, so its cost enters neither the sample nor the
            // budget.
            if (rv == CKR_OK && op.afterEach) rv = (s.*op.afterEach)();
            if (rv != CKR_OK) {
                row.cells[i].error = RvName(rv);
                running[i] = false;
                continue;
            }
            double ns = std::chrono::duration<double, std::nano>(end - start).count();
            samples[i].push_back(ns);
            spent[i] += ns / 1e9;
            size_t have = samples[i].size();
            // With the defaults (1000, 15, 2 s), a 1 ms call stops at 1000 samples after 1 s, a 5
            // ms call at about 400 when the budget is used up, and a 200 ms call goes on to 15
            // samples, or 3 s.
            if (have >= options_.maxSamples || (have >= options_.minSamples && spent[i] >= options_.budgetSeconds))
                running[i] = false;
            any = any || running[i];
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Also runs for subjects that failed on the way, so a login made for signing doesn't carry
        // over. Its result is ignored.
        if (active[i] && op.after) ((*subjects_[i]).*op.after)();
        // A subject with an error gets no statistics, even if some of its samples succeeded.
        if (row.cells[i].error.empty()) row.cells[i].stats = SampleStats::Of(samples[i]);
    }
    return row;
}
