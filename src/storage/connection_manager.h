// The connection manager of a storage client: lends TLS connections to the
// storage gateway, one per request in flight, and keeps the connections its
// borrowers let go in an idle pool of their request kind, where they wait a
// limited time for the next request. New connections are made within the
// connect time-out and greeted by the handshake, which may redirect the
// client to another gateway; a certificate the gateway rejects for a known
// reason is renewed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/task_manager.h"
#include "network/tls/ssl_settings.h"
#include "storage/capability_checker.h"
#include "storage/cert_storage.h"
#include "storage/client_settings.h"
#include "storage/network_stream.h"
#include "storage/server_endpoint.h"
#include "storage/statistics.h"

namespace QStorage {

// Takes the endpoint's connection method. Every new connection gets a copy
// of `tls` with the current client certificate; `capabilities` are asked for
// in every handshake and `check` judges every accepted handshake reply.
std::shared_ptr<ConnectionManager> CreateSSLConnectionManager(
    ServerEndpoint& endpoint, std::shared_ptr<CertStorageAccessor> certificates,
    std::shared_ptr<Network::Storage::TaskManager> task_manager, const Network::SSLSettings& tls,
    SettingsGetter settings, std::shared_ptr<StatisticStorage> statistics,
    std::vector<uint32_t> capabilities, CapabilityCheck check);

}  // namespace QStorage
