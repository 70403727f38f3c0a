#include "net/KWClientConnection.h"

#include <cstring>

namespace kw {

std::unique_ptr<TKWPacket> CreatePacket(Word Type, const void* Data, size_t Size) {
  auto P = std::make_unique<TKWPacket>();
  P->Type = Type;
  if (Size > 0) P->Data.assign(static_cast<const Byte*>(Data), static_cast<const Byte*>(Data) + Size);
  return P;
}

TCustomKWClient::TCustomKWClient(TKWClientConnection* Connection) { SetConnection(Connection); }

TCustomKWClient::~TCustomKWClient() { SetConnection(nullptr); }

// The connection calls in under its client-call lock and none of its own, so that lock is taken outside ours.
void TCustomKWClient::SetConnection(TKWClientConnection* Connection) {
  TKWClientConnection* Old = nullptr;
  {
    std::lock_guard<std::recursive_mutex> L(FConnectionLock);
    Old = FConnection;
    FConnection = Connection;
  }
  if (Old && Old != Connection) Old->SetClient(nullptr);
  if (Connection) Connection->SetClient(this);
}

bool TCustomKWClient::DoClientConnect(Integer ClientType, const void* Data, Integer DataSize) {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  return FConnection && FConnection->SendClientConnect(ClientType, Data, DataSize);
}

void TCustomKWClient::DoClientDisconnect() {
  {
    std::lock_guard<std::recursive_mutex> L(FConnectionLock);
    if (FConnection && FConnection->GetClientConnected()) FConnection->SendClientDisconnect();
  }
  Connection_ClientDisconnected();
}

bool TCustomKWClient::IsAuthenticated() {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  return FConnection && FConnection->GetAuthenticated();
}

bool TCustomKWClient::IsClientConnected() {
  std::lock_guard<std::recursive_mutex> L(FConnectionLock);
  return FConnection && FConnection->GetClientConnected();
}

}  // namespace kw
