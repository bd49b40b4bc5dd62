#include "net/desktop_proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "net/url.h"

#ifdef ZELVO_HAVE_LIBPROXY
#include <proxy.h>
#endif

namespace zelvo::net {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool loopback(const std::string& origin) {
  std::string host = origin.substr(origin.find("://") == std::string::npos ? 0 : origin.find("://") + 3);
  return host.rfind("127.", 0) == 0 || host.rfind("localhost", 0) == 0 || host.rfind("[::1]", 0) == 0;
}

#ifdef ZELVO_HAVE_LIBPROXY
// The first of libproxy's answers that libcurl can use; empty for a direct
// connection (or nothing usable).
std::string usable(char** proxies) {
  for (size_t i = 0; proxies && proxies[i]; ++i) {
    std::string p = proxies[i];
    std::string lower = p;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("direct://", 0) == 0) return "";
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("socks4://", 0) == 0 ||
        lower.rfind("socks5://", 0) == 0) {
      return p;
    }
    if (lower.rfind("socks://", 0) == 0) return "socks5://" + p.substr(8);
  }
  return "";
}
#endif

}  // namespace

struct DesktopProxy::Impl {
  struct Answer {
    std::string proxy;
    SteadyClock::time_point at;
  };
  std::mutex mu;
  std::map<std::string, Answer> cache;  // guarded by mu; by origin
#ifdef ZELVO_HAVE_LIBPROXY
  // libproxy's factory is not meant for concurrent use: its own lock.
  std::mutex factoryMu;
  pxProxyFactory* factory = nullptr;  // guarded by factoryMu; made at the first question
#endif
};

DesktopProxy::DesktopProxy() : impl_(std::make_unique<Impl>()) {}

DesktopProxy::~DesktopProxy() {
#ifdef ZELVO_HAVE_LIBPROXY
  if (impl_->factory) px_proxy_factory_free(impl_->factory);
#endif
}

std::string DesktopProxy::For(const std::string& url) {
  std::string origin = OriginOf(url);
  if (origin.empty() || loopback(origin)) return "";
  auto now = SteadyClock::now();
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->cache.find(origin);
    if (it != impl_->cache.end() && now - it->second.at < 1min) return it->second.proxy;
  }
  std::string proxy;
#ifdef ZELVO_HAVE_LIBPROXY
  {
    std::lock_guard lk(impl_->factoryMu);
    if (!impl_->factory) impl_->factory = px_proxy_factory_new();
    if (impl_->factory) {
      char** answers = px_proxy_factory_get_proxies(impl_->factory, (origin + "/").c_str());
      proxy = usable(answers);
      px_proxy_factory_free_proxies(answers);
    }
  }
#endif
  std::lock_guard lk(impl_->mu);
  if (impl_->cache.size() > 64) impl_->cache.clear();  // a bound for a program that meets many origins
  impl_->cache[origin] = {proxy, now};
  return proxy;
}

}  // namespace zelvo::net
