// Placeholder until signature requests land.
#include "CApp.h"
#include "ResultCodes.h"

uint32_t CApp::GetSignature(int, const tolvane::_RUVO_COMMAND_DATA&, const uint8_t*, uint8_t**,
                            uint32_t*) {
  return tolvane::RESULT_FAIL;
}
