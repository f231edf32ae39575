// SPDX-License-Identifier: LGPL-2.1-or-later
#include "MachineInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

// Describes the machine and the time of the run in one line, from /proc/cpuinfo and system calls,
// so that figures can be related to their hardware.
static std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            // Skips the blanks after the colon: "model name : X" gives "X".
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    return "unknown CPU";
}

std::string MachineInfo() {
    utsname names{};
    uname(&names);
    char date[32] = "";
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    return "nproc " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ", " + CpuModel() + ", Linux " +
           names.release + ", " + date;
}
