// Placeholder until the USB transport lands.
#include "CUsbInterface.h"

#include "ResultCodes.h"

CUsbInterface::CUsbInterface(CApp* app, uint16_t port) : CInterface(241, port), app(app) {}
uint32_t CUsbInterface::Init() { return tolvane::RESULT_FAIL; }
void CUsbInterface::Destroy() { delete this; }
uint32_t CUsbInterface::Connect(char*) { return tolvane::RESULT_FAIL; }
void CUsbInterface::Cancel() {}
void CUsbInterface::Close() { CloseSocketField(connSocket); }
