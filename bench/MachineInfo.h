// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once
// One line naming the machine a table was measured on: CPUs online, CPU model, kernel, date.
#include <string>

std::string MachineInfo();
