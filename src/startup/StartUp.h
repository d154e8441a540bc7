// StartUp: what the start-up (StartUp.cpp) offers beside NLMDB::NLMDBInit
// and NLMDBClose: the lock store of a configuration started for one call of
// the tool, chosen from the same table of back ends as the process's start.
//
// Concurrency: plain functions; the store made belongs to the caller.
#ifndef XANT_STARTUP_STARTUP_H_
#define XANT_STARTUP_STARTUP_H_

#include <cstddef>

#include "XantNLM.h"
#include "config/Config.h"
#include "etcd/EtcdInspector.h"
#include "session/LockBackend.h"

// The lock store of config, started, and its inspector; null, with
// *outStatus and the reason in reason, when it cannot be had
// (XantParamErr for a configuration of a back end that is no lock store, or
// a build without it). The caller deletes the store (a lease is revoked),
// and with it the inspector.
LockBackend* StartStoreForTool(const DBConfig& config, EtcdInspector** inspector,
                               XantStatus* outStatus, char* reason, size_t reasonSize) noexcept;

#endif  // XANT_STARTUP_STARTUP_H_
