#pragma once
// One line naming the machine a table was measured on: CPUs online, CPU model, kernel, date.
#include <string>

std::string MachineInfo();
