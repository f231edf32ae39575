// Placeholder until the local service lands.
#include "CApp.h"
#include "ResultCodes.h"

std::atomic<uint8_t> exitThread{0};

uint32_t CApp::StartThread() { return tolvane::RESULT_FAIL; }
void CApp::StopThread() {}
