// SPDX-License-Identifier: LGPL-2.1-or-later
#include "BenchOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns argv into the settings the benchmark runs with, and reports usage errors on stderr. Parse
// walks the arguments once, taking each option with its value and handing lists, subjects and
// numbers to the static helpers. Subjects and cards add up over repeated options, while other
// options overwrite the earlier value. Checks that span several options, and defaults that depend
// on them, come after the loop, so the order of options doesn't matter. Lists are cut at the
// separator and empty pieces skipped, so "a,,b," gives "a" and "b", and an empty text gives an
// empty list.
std::vector<std::string> SplitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Only the first '=' separates name from module, so "ours=/lib/m.so,token=A" gives the name
// "ours", the path "/lib/m.so" and the token label "A". Fields that aren't mentioned keep the
// defaults of SubjectSetting. On false the setting may be half filled, so the caller must drop it.
static bool ParseSubject(const std::string& text, SubjectSetting& setting) {
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    setting.text = text;
    setting.name = text.substr(0, equals);
    std::vector<std::string> parts = SplitList(text.substr(equals + 1));
    // "ours=" and "ours=," end here: without a non-empty piece there is no module path.
    if (parts.empty()) return false;
    setting.modulePath = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        // Cutting at the first '=' lets a value contain '=' itself, but never a comma, as
        // SplitList has already cut there. "pin=" is accepted and replaces the default with an
        // empty PIN.
        size_t eq = parts[i].find('=');
        if (eq == std::string::npos) return false;
        std::string key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
        if (key == "token") setting.tokenLabel = value;
        else if (key == "pin") setting.pin = value;
        else if (key == "key") setting.keyLabel = value;
        else return false;
    }
    return true;
}

static bool ParseCount(const char* text, size_t& value) {
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // end == text means no digits were read, and a character left at *end means trailing text, so
    // both "" and "10x" are refused. The target is written only on success.
    if (!end || *end != '\0' || end == text) return false;
    value = static_cast<size_t>(parsed);
    return true;
}

void BenchOptions::PrintUsage() {
    std::fprintf(stderr,
        "usage: tolvane-bench [--mode calls|rss|queue] --subject NAME=MODULE[,token=L][,pin=P][,key=L]...\n"
        "  --candidate NAME       ratios are NAME / each other subject (default: 'ours' if given)\n"
        "  --card NAME            a phase per card (repeatable); later phases time only the search\n"
        "  --switch-card CMD      run 'CMD CARD' before each phase (e.g. restart the service)\n"
        "  --ops LIST             slots,slotinfo,session,find,attr,login,sign (default: all)\n"
        "  --samples N            at most N samples per operation and subject (1000)\n"
        "  --min-samples N        at least N samples (15)\n"
        "  --budget-ms N          stop sampling after N ms once the minimum is in (2000)\n"
        "  --warmup N             untimed calls first (3)\n"
        "  --tsv FILE             also write the figures as tab-separated values\n"
        "  --calls N              rss mode: calls per subject (10000)\n"
        "  --queue LIST           queue mode: numbers of other clients (1,8,32,64)\n"
        "  --load-op find|sign    queue mode: what the other clients do (find)\n"
        "  --rounds N             queue mode: rounds over every depth and subject, samples pooled (3)\n");
}

bool BenchOptions::Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&](const char*& value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        const char* value = nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            PrintUsage();
            std::exit(0);
        } else if (!next(value)) {
            ok = false;
        } else if (arg == "--mode") {
            std::string m = value;
            if (m == "calls") mode = BenchMode::Calls;
            else if (m == "rss") mode = BenchMode::Rss;
            else if (m == "queue") mode = BenchMode::Queue;
            else if (m == "loop") mode = BenchMode::Loop;
            else ok = false;
        } else if (arg == "--subject") {
            SubjectSetting setting;
            ok = ParseSubject(value, setting);
            if (ok) subjects.push_back(setting);
        } else if (arg == "--candidate") {
            candidate = value;
        } else if (arg == "--card") {
            cards.push_back(value);
        } else if (arg == "--switch-card") {
            switchCardCommand = value;
        } else if (arg == "--ops") {
            operations = SplitList(value);
        } else if (arg == "--samples") {
            ok = ParseCount(value, maxSamples) && maxSamples > 0;
        } else if (arg == "--min-samples") {
            ok = ParseCount(value, minSamples);
        } else if (arg == "--budget-ms") {
            size_t ms = 0;
            ok = ParseCount(value, ms);
            budgetSeconds = static_cast<double>(ms) / 1000.0;
        } else if (arg == "--warmup") {
            ok = ParseCount(value, warmup);
        } else if (arg == "--tsv") {
            tsvPath = value;
        } else if (arg == "--calls") {
            ok = ParseCount(value, rssCalls) && rssCalls > 0;
        } else if (arg == "--queue") {
            queueDepths.clear();
            for (const std::string& part : SplitList(value)) queueDepths.push_back(std::atoi(part.c_str()));
        } else if (arg == "--load-op") {
            loopOperation = value;
            ok = loopOperation == "find" || loopOperation == "sign";
        } else if (arg == "--rounds") {
            ok = ParseCount(value, queueRounds) && queueRounds > 0;
        } else if (arg == "--ready-fd") {
            readyFd = std::atoi(value);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tolvane-bench: bad or incomplete option %s\n", arg.c_str());
            PrintUsage();
            return false;
        }
    }
    if (subjects.empty()) {
        std::fprintf(stderr, "tolvane-bench: no --subject given\n");
        PrintUsage();
        return false;
    }
    if (minSamples > maxSamples) minSamples = maxSamples;
    if (cards.empty()) cards.push_back("");
    if (candidate.empty())
        for (const SubjectSetting& s : subjects)
            if (s.name == "ours") candidate = "ours";
    return true;
}
