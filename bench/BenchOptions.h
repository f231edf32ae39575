// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// Command line of tolvane-bench. Subjects are given as
//   --subject NAME=MODULE[,token=LABEL][,pin=PIN][,key=LABEL]
// where LABEL may contain "%card%", replaced by the card of the current phase.
#include <string>
#include <vector>

struct SubjectSetting {
    std::string text;                   // as given on the command line
    std::string name;
    std::string modulePath;
    std::string tokenLabel;             // empty: the first slot with a token
    std::string pin = "1234";
    std::string keyLabel = "CertAutenticacion";
};

enum class BenchMode { Calls, Rss, Queue, Loop };

struct BenchOptions {
    BenchMode mode = BenchMode::Calls;
    std::vector<SubjectSetting> subjects;
    std::string candidate;              // the subject the ratios are taken of
    std::vector<std::string> cards;     // phases; the first runs every operation
    std::string switchCardCommand;      // run as "COMMAND CARD" before each phase
    std::vector<std::string> operations;  // empty: all
    size_t maxSamples = 1000;
    size_t minSamples = 15;
    size_t warmup = 3;
    double budgetSeconds = 2.0;         // per operation and subject, once minSamples are in
    std::string tsvPath;
    size_t rssCalls = 10000;
    std::vector<int> queueDepths{1, 8, 32, 64};
    std::string loopOperation = "find"; // what queued clients do: find | sign
    size_t queueRounds = 3;             // queue mode: rounds over every depth and subject
    int readyFd = -1;                   // loop mode: written to once the first call is done

    // Parses argv; on a usage error prints why and returns false.
    bool Parse(int argc, char** argv);
    static void PrintUsage();
};

// Splits "a,b,c" (empty parts dropped).
std::vector<std::string> SplitList(const std::string& text, char separator = ',');
