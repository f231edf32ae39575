// Placeholder until PIN entry and login land.
#include "CApp.h"
#include "ResultCodes.h"

uint8_t keyPin[tolvane::MAX_PIN_LENGTH + 1] = {};

uint32_t CApp::Login(int, const tolvane::_RUVO_COMMAND_DATA&) { return tolvane::RESULT_FAIL; }
uint32_t CApp::ProcessPINrequest(bool, int, uint8_t**, uint32_t*) { return tolvane::RESULT_FAIL; }
