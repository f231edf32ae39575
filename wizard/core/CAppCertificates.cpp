// Placeholder until certificate retrieval lands.
#include "CApp.h"
#include "ResultCodes.h"

uint32_t CApp::GetCertificate() { return tolvane::RESULT_FAIL; }
uint32_t CApp::GetAvailableCertificate(uint8_t**, uint32_t*) { return tolvane::RESULT_FAIL; }
