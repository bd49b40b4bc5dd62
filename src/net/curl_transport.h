// The production transport: libcurl's multi interface driven by a few
// worker threads, so that concurrent uploads use several cores, each worker
// keeping its own kept-alive connections (HTTP/2 where the server offers it
// over TLS). TLS is always verified.
#pragma once

#include <memory>

#include "base/context.h"
#include "net/http.h"
#include "net/limiter.h"

namespace zelvo::net {

// Connection settings; a zero field means the default given.
struct Options {
  Duration connectTimeout{};         // 15 s: TCP connect
  Duration tlsHandshakeTimeout{};    // 15 s: added to the connect time for the TLS handshake
  Duration keepAlive{};              // 30 s: idle time before TCP keep-alive probes (then 3, 5 s apart)
  Duration responseHeaderTimeout{};  // 300 s: from the request being sent to the response headers
  Duration stallTimeout{};           // 30 s: no byte moved, once connected, before the answer is complete
  Duration expectContinueTimeout{};  // 1 s: wait for "100 Continue" when a request asks for it
  Duration idleConnTimeout{};        // 90 s: an idle connection is not reused after this
  int maxIdleConns = 0;              // 16: connections kept open after use, all hosts and
                                     // workers together (libcurl's cache has no cap per host)
  int workers = 0;                   // threads driving transfers: the number of cores, at most 4
  std::shared_ptr<Limiter> uploadLimit;  // ProgramLimiter(): what request bodies of 64 KiB and more draw from
};

// A new transport. It reads the proxy from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy) once; when that names none, it asks the
// desktop's settings (DesktopProxy). It never proxies loopback addresses. There is no overall time limit: the caller's context is it.
//
// A connection that silently dies (a laptop leaving its network, a NAT
// that forgot the flow) is noticed without waiting for the kernel's
// retransmission limit of about 15 minutes: an exchange that moves no
// byte either way for `stallTimeout` fails, the kernel gives up on data
// left unacknowledged as long, and idle kept-alive connections are probed
// (after `keepAlive`, 3 probes 5 s apart), so that a vanished peer is not
// reused. All end as a transport failure (TransportError with `stalled`
// set for the first), which callers retry as any network error.
std::shared_ptr<Transport> NewCurlTransport(Options opts = {});

// One shared transport with the default options, for clients given none.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace zelvo::net
