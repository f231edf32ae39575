// Placeholder until the WiFi transport lands.
#include "CWifiInterface.h"

#include "ResultCodes.h"

CWifiInterface::CWifiInterface(CApp* app, uint16_t port)
    : CInterface(242, port), app(app) {}
uint32_t CWifiInterface::Init() { return tolvane::RESULT_FAIL; }
void CWifiInterface::Destroy() { delete this; }
uint32_t CWifiInterface::Connect(char*) { return tolvane::RESULT_FAIL; }
void CWifiInterface::Cancel() {}
void CWifiInterface::Close() {
  CloseSocketField(listenSocket);
  CloseSocketField(connSocket);
}
