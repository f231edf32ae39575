// SPDX-License-Identifier: LGPL-2.1-or-later
#include "QueueLatency.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

using Clock = std::chrono::steady_clock;

namespace {

// Measures how long starting a search takes on each subject while other processes keep that
// subject busy. For each queue depth of a prepared subject, Run starts clients with StartClients,
// times the call in MeasureInit and ends them with StopClients; the table is printed after all
// cells are filled. A client is this binary running RunLoopClient: it reports its first result as
// one byte on a pipe, which ReadReady collects, and loops until SIGTERM sets gStop.
volatile std::sig_atomic_t gStop = 0;

void OnTerm(int) { gStop = 1; }

// Reads `count` bytes from fd, waiting at most `seconds` in all.
bool ReadReady(int fd, int count, int seconds, std::string& got) {
    // One deadline covers all reads, so clients that report one by one cannot stretch the wait.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    while (static_cast<int>(got.size()) < count) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again.
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means every write end is closed: the remaining clients are gone without reporting,
        // so waiting longer is pointless.
        if (n <= 0) return false;
        got.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int RunLoopClient(const BenchOptions& options) {
    // The handler only sets a flag, so the operation in progress finishes and EndPhase is still
    // reached.
    std::signal(SIGTERM, OnTerm);
    BenchSubject subject(options.subjects.front());
    bool ok = subject.Load() && subject.PreparePhase(options.cards.front());
    bool signs = options.loopOperation == "sign";
    if (ok && signs) ok = subject.LoginForSigning() == CKR_OK;
    bool reported = false;
    while (ok && !gStop) {
        ok = (signs ? subject.SignDigestInfo() : subject.FindAllObjects()) == CKR_OK;
        // Reported after the first operation, not after loading, so the parent starts measuring
        // only once the load is real.
        if (!reported && options.readyFd >= 0) {
            ssize_t n = write(options.readyFd, ok ? "R" : "E", 1);
            (void)n;
            close(options.readyFd);
            reported = true;
        }
    }
    // No operation ran, for example because loading or login failed; the parent learns it at once
    // instead of waiting for its deadline.
    if (!reported && options.readyFd >= 0) {
        ssize_t n = write(options.readyFd, "E", 1);
        (void)n;
    }
    subject.EndPhase();
    return ok || gStop ? 0 : 1;
}

bool QueueLatency::StartClients(const SubjectSetting& setting, int count, std::vector<pid_t>& clients, std::string& error) {
    int ready[2];
    if (pipe(ready) != 0) {
        error = "pipe failed";
        return false;
    }
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child keeps just the write end. That descriptor stays open across execv, and its
            // number is handed over as --ready-fd.
            close(ready[0]);
            std::string fd = std::to_string(ready[1]);
            std::string card = options_.cards.front();
            const char* argv[] = {"tolvane-bench", "--mode", "loop", "--subject", setting.text.c_str(), "--card",
                                  card.c_str(), "--load-op", options_.loopOperation.c_str(), "--ready-fd", fd.c_str(),
                                  nullptr};
            execv("/proc/self/exe", const_cast<char**>(argv));
            // Reached only if execv failed; _exit leaves the stdio buffers copied from the parent
            // unflushed, so no output appears twice.
            _exit(127);
        }
        if (pid > 0) clients.push_back(pid);
    }
    // The parent must drop its own write end, or ReadReady would never see end of file when
    // clients die.
    close(ready[1]);
    std::string got;
    // A count of 0 succeeds at once with nothing read, which is how the run without other clients
    // passes through here.
    bool ok = ReadReady(ready[0], count, 120, got) && got.find('E') == std::string::npos;
    close(ready[0]);
    if (!ok) error = "only " + std::to_string(got.size()) + " of " + std::to_string(count) + " clients started";
    return ok;
}

void QueueLatency::StopClients(std::vector<pid_t>& clients) {
    // All clients are signalled before any is waited for, so they wind down in parallel and share
    // one 30-second deadline.
    for (pid_t pid : clients) kill(pid, SIGTERM);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (pid_t pid : clients) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                // Even a killed client is waited for, so no zombie remains.
                waitpid(pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    }
    clients.clear();
}

std::string QueueLatency::MeasureInit(BenchSubject& subject, size_t quota, size_t minimum, double budgetSeconds,
                                      std::vector<double>& samples) {
    double spent = 0;
    for (size_t taken = 0; taken < quota && (taken < minimum || spent < budgetSeconds); ++taken) {
        Clock::time_point start = Clock::now();
        CK_RV rv = subject.FindInit();
        Clock::time_point end = Clock::now();
        if (rv == CKR_OK) rv = subject.FindRestAndFinal();
        if (rv != CKR_OK) return RvName(rv);
        double ns = std::chrono::duration<double, std::nano>(end - start).count();
        samples.push_back(ns);
        spent += ns / 1e9;
    }
    return "";
}

bool QueueLatency::Run(std::FILE* out) {
    std::vector<int> depths{0};
    depths.insert(depths.end(), options_.queueDepths.begin(), options_.queueDepths.end());
    const size_t subjects = subjects_.size();
    std::vector<std::vector<ResultCell>> table(depths.size(), std::vector<ResultCell>(subjects));
    const size_t rounds = options_.queueRounds;
    // Per round, depth and subject; pooled for the table.
    std::vector<std::vector<std::vector<std::vector<double>>>> samples(
        rounds, std::vector<std::vector<std::vector<double>>>(depths.size(), std::vector<std::vector<double>>(subjects)));
    for (size_t s = 0; s < subjects; ++s) {
        if (!subjects_[s]->PreparePhase(options_.cards.front())) {
            std::fprintf(stderr, "tolvane-bench: %s: %s\n", subjects_[s]->name().c_str(), subjects_[s]->error().c_str());
            return false;
        }
    }
    const size_t quota = std::max<size_t>(1, (options_.maxSamples + rounds - 1) / rounds);
    const size_t minimum = (options_.minSamples + rounds - 1) / rounds;
    const double budget = options_.budgetSeconds / static_cast<double>(rounds);
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t d = 0; d < depths.size(); ++d) {
            // A different subject goes first in each round and at each depth.
            for (size_t k = 0; k < subjects; ++k) {
                const size_t s = (round + d + k) % subjects;
                ResultCell& cell = table[d][s];
                if (!cell.error.empty()) continue;
                std::fprintf(stderr, "tolvane-bench: round %zu: %s with %d other clients\n", round + 1,
                             subjects_[s]->name().c_str(), depths[d]);
                std::vector<pid_t> clients;
                if (StartClients(options_.subjects[s], depths[d], clients, cell.error))
                    cell.error = MeasureInit(*subjects_[s], quota, minimum, budget, samples[round][d][s]);
                StopClients(clients);
            }
        }
    }
    for (size_t s = 0; s < subjects; ++s) subjects_[s]->EndPhase();
    for (size_t d = 0; d < depths.size(); ++d) {
        for (size_t s = 0; s < subjects; ++s) {
            if (!table[d][s].error.empty()) continue;
            std::vector<double> pooled;
            for (size_t round = 0; round < rounds; ++round)
                pooled.insert(pooled.end(), samples[round][d][s].begin(), samples[round][d][s].end());
            table[d][s].stats = SampleStats::Of(pooled);
        }
    }
    PrintTable(out, depths, table);
    if (rounds > 1) PrintRounds(out, depths, table, samples);
    return true;
}

// The growth in each round on its own (that round's median over that round's figure alone):
// how far the pooled figure can be trusted.
void QueueLatency::PrintRounds(std::FILE* out, const std::vector<int>& depths,
                               const std::vector<std::vector<ResultCell>>& table,
                               const std::vector<std::vector<std::vector<std::vector<double>>>>& samples) const {
    std::fprintf(out, "\nGrowth in each round (×alone of the same round):\n\n| other clients |");
    for (auto& subject : subjects_) std::fprintf(out, " %s |", subject->name().c_str());
    std::fprintf(out, "\n|---|");
    for (size_t s = 0; s < subjects_.size(); ++s) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (size_t d = 1; d < depths.size(); ++d) {
        std::fprintf(out, "| %d |", depths[d]);
        for (size_t s = 0; s < subjects_.size(); ++s) {
            if (!table[d][s].error.empty() || !table[0][s].error.empty()) {
                std::fprintf(out, " — |");
                continue;
            }
            std::string cell;
            for (size_t round = 0; round < samples.size(); ++round) {
                const std::vector<double>& alone = samples[round][0][s];
                const std::vector<double>& loaded = samples[round][d][s];
                char figure[32] = "—";
                if (!alone.empty() && !loaded.empty()) {
                    const double base = SampleStats::Of(alone).median;
                    if (base > 0) std::snprintf(figure, sizeof figure, "%.1f", SampleStats::Of(loaded).median / base);
                }
                cell += (round == 0 ? " " : " / ") + std::string(figure);
            }
            std::fprintf(out, "%s |", cell.c_str());
        }
        std::fprintf(out, "\n");
    }
}

void QueueLatency::PrintTable(std::FILE* out, const std::vector<int>& depths,
                              const std::vector<std::vector<ResultCell>>& table) const {
    std::fprintf(out, "| other clients (%s) |", options_.loopOperation.c_str());
    for (auto& subject : subjects_) std::fprintf(out, " %s C_FindObjectsInit median [p10 – p90] | ×alone |", subject->name().c_str());
    std::fprintf(out, "\n|---|");
    for (size_t s = 0; s < subjects_.size(); ++s) std::fprintf(out, "---|---|");
    std::fprintf(out, "\n");
    for (size_t d = 0; d < depths.size(); ++d) {
        std::fprintf(out, "| %d |", depths[d]);
        for (size_t s = 0; s < subjects_.size(); ++s) {
            const ResultCell& cell = table[d][s];
            const ResultCell& alone = table[0][s];
            if (!cell.error.empty()) {
                std::fprintf(out, " — (%s) | — |", cell.error.c_str());
                continue;
            }
            std::fprintf(out, " %s [%s – %s] |", FormatDuration(cell.stats.median).c_str(),
                         FormatDuration(cell.stats.p10).c_str(), FormatDuration(cell.stats.p90).c_str());
            if (alone.error.empty() && alone.stats.median > 0)
                std::fprintf(out, " %.1f |", cell.stats.median / alone.stats.median);
            else
                std::fprintf(out, " — |");
        }
        std::fprintf(out, "\n");
    }
}
