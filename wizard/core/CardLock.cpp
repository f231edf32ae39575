#include "CardLock.h"

std::timed_mutex hMutex;
