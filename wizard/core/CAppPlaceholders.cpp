// Placeholders for the card operations and the service until they land; each piece of
// work removes its functions from here.
#include "CApp.h"
#include "ResultCodes.h"

using namespace tolvane;

std::atomic<uint8_t> exitThread{0};
uint8_t keyPin[MAX_PIN_LENGTH + 1] = {};

uint32_t CApp::GetCertificate() { return RESULT_FAIL; }
uint32_t CApp::GetAvailableCertificate(uint8_t**, uint32_t*) { return RESULT_FAIL; }
uint32_t CApp::Login(int, const _RUVO_COMMAND_DATA&) { return RESULT_FAIL; }
uint32_t CApp::ProcessPINrequest(bool, int, uint8_t**, uint32_t*) { return RESULT_FAIL; }
uint32_t CApp::GetSignature(int, const _RUVO_COMMAND_DATA&, const uint8_t*, uint8_t**,
                            uint32_t*) {
  return RESULT_FAIL;
}
uint32_t CApp::StartThread() { return RESULT_FAIL; }
void CApp::StopThread() {}
