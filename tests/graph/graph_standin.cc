/*
 * Answers the tests' HTTP requests from in-memory maps of users, tokens, app files and drive
 * items, guarded by one mutex. routes() binds paths to a wrapper that runs begin, then the handler
 * unless a fault or hook has already answered, then end. begin and end signal the condition
 * variable on which gates, delays and the Await calls sleep. Graph handlers resolve the bearer
 * token through userOf before they lock, while a download needs a tempauth that an earlier item or
 * app file answer stored. Setters may run while requests are being served and affect those that
 * read the state afterwards.
 */
#include "graph/graph_standin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "net/curl_transport.h"

namespace zelvo::graph::standin {

namespace {

using OJ = nlohmann::ordered_json;

size_t idx(Route r) { return static_cast<size_t>(r); }

// Returns void so that a handler can fill in the error and leave in one statement, `return
// graphError(...)`.
void graphError(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  OJ e = {{"error", {{"code", code}, {"message", "stand-in"}}}};
  res.set_content(e.dump(), "application/json");
}

// Supplies the error code for an injected status. One without a case of its own, such as 400 or
// 500, gets generalException.
const char* codeFor(int status) {
  switch (status) {
    case 401:
      return "InvalidAuthenticationToken";
    case 403:
      return "accessDenied";
    case 404:
    case 410:
      return "itemNotFound";
    case 429:
      return "activityLimitReached";
    case 503:
      return "serviceNotAvailable";
    default:
      return "generalException";
  }
}

// Accepts a decimal integer only if it fills the whole string: "12" gives 12 and "-1" gives -1,
// while "", "12x", "+5" and a value beyond 64 bits give nullopt.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Keeps unset apart from empty: nullopt becomes JSON null, an empty string stays "".
OJ nullable(const std::optional<std::string>& s) { return s ? OJ(*s) : OJ(nullptr); }

}  // namespace

// The handlers are registered before the server starts, so the first request already finds its
// route.
GraphStandin::GraphStandin() {
  routes();
  started_ = srv_.Start();
}

// Requests held at a closed gate or in a fault's delay are let go first; otherwise they would
// still be blocked in their handlers while the server is being stopped.
GraphStandin::~GraphStandin() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.Stop();
}

// A host given to SetDownloadOrigin must also be named in `more`, since only the two default
// origins are mapped without being asked for.
std::shared_ptr<net::Transport> GraphStandin::Transport(const std::vector<std::string>& more) const {
  std::map<std::string, std::string> to{{kGraphOrigin, Origin()}, {kDownloadOrigin, Origin()}};
  for (const auto& m : more) to[m] = Origin();
  return net::Redirect(net::NewCurlTransport(), to);
}

std::string GraphStandin::AddUser(const std::string& user, Profile p) {
  {
    std::lock_guard lk(mu_);
    profiles_[user] = std::move(p);
  }
  // NewToken locks mu_ itself and the mutex is not recursive, so the block above has to end first.
  // Adding a known user again replaces the profile but leaves earlier tokens working.
  return NewToken(user);
}

std::string GraphStandin::NewToken(const std::string& user) {
  std::lock_guard lk(mu_);
  // The serial makes tokens unique, even for one user. It is shared with file ids and download
  // addresses, so the numbers of a user's tokens need not follow each other.
  std::string token = "eyJ.token-" + user + "-" + std::to_string(++serial_) + ".sig";
  tokens_[token] = user;
  return token;
}

// The token stays in tokens_; userOf checks both containers, so revoking one token leaves the
// user's others valid.
void GraphStandin::Revoke(const std::string& token) {
  std::lock_guard lk(mu_);
  revoked_.insert(token);
}

void GraphStandin::PutAppFile(const std::string& user, const std::string& name, const std::string& content,
                              const std::string& modified) {
  std::lock_guard lk(mu_);
  auto& f = folders_[user];
  f.exists = true;
  // Replaces the whole entry, so an existing file gets a new id here, whereas a PUT request over
  // it keeps the old one.
  f.files[name] = {"01APP" + std::to_string(++serial_), content, modified};
}

// Looks up with find rather than operator[], so that asking for a file never creates a folder.
std::optional<std::string> GraphStandin::AppFile(const std::string& user, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto f = folders_.find(user);
  if (f == folders_.end()) return std::nullopt;
  auto it = f->second.files.find(name);
  if (it == f->second.files.end()) return std::nullopt;
  return it->second.content;
}

void GraphStandin::SetPageSize(int n) {
  std::lock_guard lk(mu_);
  pageSize_ = n;
}

void GraphStandin::PutItem(const std::string& drive, const std::string& item, DriveItem d) {
  std::lock_guard lk(mu_);
  // Replaces the item as a whole. Download addresses store only the two ids, so those handed out
  // earlier now read the new content.
  items_[{drive, item}] = std::move(d);
}

void GraphStandin::SetContent(const std::string& drive, const std::string& item, const std::string& content,
                              const std::string& cTag) {
  std::lock_guard lk(mu_);
  // An unknown item is created here with the defaults of DriveItem, a File without a name.
  auto& d = items_[{drive, item}];
  d.content = content;
  // Drops a size set through PutItem, so that the reported size follows the length of the new
  // content again.
  d.size.reset();
  if (!cTag.empty()) d.cTag = cTag;
}

void GraphStandin::ExpireDownloads() {
  std::lock_guard lk(mu_);
  downloads_.clear();
}

void GraphStandin::SetIgnoreRange(bool on) {
  std::lock_guard lk(mu_);
  ignoreRange_ = on;
}

void GraphStandin::SetChunked(bool on) {
  std::lock_guard lk(mu_);
  chunked_ = on;
}

// Addresses already handed out keep the old origin in their text, but their tempauth entries stay
// valid.
void GraphStandin::SetDownloadOrigin(const std::string& origin) {
  std::lock_guard lk(mu_);
  downloadOrigin_ = origin;
}

void GraphStandin::Inject(Route r, Fault f) {
  std::lock_guard lk(mu_);
  // begin removes a fault when its count drops to 0 and counts down only positive values, so a
  // count of 0 would never end. Faults are used in order: one with times 2 and then one with times
  // 1 cover three requests. One with -1 stays in front and keeps those behind it from being
  // reached.
  if (f.times == 0) f.times = 1;
  routes_[idx(r)].faults.push_back(std::move(f));
}

// Replaces the route's earlier hook; an empty Hook switches it off, as begin tests it before the
// call.
void GraphStandin::SetHook(Route r, Hook h) {
  std::lock_guard lk(mu_);
  routes_[idx(r)].hook = std::move(h);
}

void GraphStandin::SetGate(Route r, bool closed) {
  {
    std::lock_guard lk(mu_);
    routes_[idx(r)].gateClosed = closed;
  }
  // Wakes the requests waiting in begin, which then check their own route's gate again.
  cv_.notify_all();
}

// False means the minute ran out. The number falls again as handlers end, so a burst that is over
// before the call is missed; a closed gate holds the requests where they can be counted.
bool GraphStandin::AwaitInFlight(Route r, int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return routes_[idx(r)].inFlight >= n; });
}

bool GraphStandin::AwaitAnswered(Route r, int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return routes_[idx(r)].answered >= n; });
}

int GraphStandin::Count(Route r) const {
  std::lock_guard lk(mu_);
  return routes_[idx(r)].count;
}

int GraphStandin::MaxInFlight(Route r) const {
  std::lock_guard lk(mu_);
  return routes_[idx(r)].maxInFlight;
}

std::vector<Received> GraphStandin::Requests(Route r) const {
  std::lock_guard lk(mu_);
  return routes_[idx(r)].received;
}

bool GraphStandin::begin(Route r, const httplib::Request& req, httplib::Response& res) {
  std::optional<Fault> fault;
  Hook hook;
  {
    std::unique_lock lk(mu_);
    auto& st = routes_[idx(r)];
    // Counting and recording come before the gate, so that AwaitInFlight and Requests also see the
    // requests it is holding.
    ++st.count;
    st.maxInFlight = std::max(st.maxInFlight, ++st.inFlight);
    st.received.push_back({req.method, req.path, req.get_header_value("Authorization"),
                           req.get_header_value("Accept"), req.get_header_value("Content-Type"),
                           req.get_header_value("Range"), req.body,
                           std::multimap<std::string, std::string>(req.params.begin(), req.params.end())});
    cv_.notify_all();
    // The wait releases mu_, which lets SetGate and other requests in. stopping_ opens the gate
    // for the destructor.
    cv_.wait(lk, [&] { return !st.gateClosed || stopping_; });
    if (!st.faults.empty()) {
      // Copied because the entry may be erased on the next line and the fault is applied after the
      // lock is gone. With times 2 the first request leaves 1 and the second removes the entry; -1
      // is never counted down.
      fault = st.faults.front();
      if (st.faults.front().times > 0 && --st.faults.front().times == 0) st.faults.erase(st.faults.begin());
    }
    hook = st.hook;
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lk(mu_);
    // Waiting on cv_ instead of sleeping frees the mutex and lets the destructor cut the delay
    // short. Other wake-ups only test the predicate again and do not shorten it.
    cv_.wait_for(lk, fault->delay, [&] { return stopping_; });
  }
  // A fault with a status bypasses the hook, while one with only a delay still goes on to the hook
  // and then the handler.
  if (fault && fault->status != 0) {
    graphError(res, fault->status, codeFor(fault->status));
    if (!fault->retryAfter.empty()) res.set_header("Retry-After", fault->retryAfter);
    return true;
  }
  return hook && hook(req, res);
}

// Must run once for each begin, after the answer has been filled in, or the in-flight number would
// stay too high and AwaitAnswered would miss the request.
void GraphStandin::end(Route r) {
  {
    std::lock_guard lk(mu_);
    --routes_[idx(r)].inFlight;
    ++routes_[idx(r)].answered;
  }
  cv_.notify_all();
}

// Takes mu_, so a handler must call it before locking. On nullopt the 401 is already in `res` and
// the handler only has to return.
std::optional<std::string> GraphStandin::userOf(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  std::lock_guard lk(mu_);
  if (auth.starts_with("Bearer ")) {
    std::string token = auth.substr(7);
    auto it = tokens_.find(token);
    if (it != tokens_.end() && !revoked_.contains(token)) return it->second;
  }
  graphError(res, 401, "InvalidAuthenticationToken");
  return std::nullopt;
}

// The caller holds mu_. Each call makes a new address and leaves earlier ones valid; only its
// tempauth is looked up later, not UniqueId.
std::string GraphStandin::downloadAddressLocked(target t) {
  std::string tempauth = "v1." + std::to_string(++serial_) + ".x9Qf3";
  // Copied first, because t is moved from on the next line.
  std::string unique = t.b;
  downloads_[tempauth] = std::move(t);
  return downloadOrigin_ + "/_layouts/15/download.aspx?UniqueId=" + unique + "&tempauth=" + tempauth;
}

std::string GraphStandin::itemJSONLocked(const std::string& drive, const std::string& item, const DriveItem& d,
                                         bool withAddress) {
  OJ j = {{"id", item}, {"name", d.name}};
  // Folders carry no size. Bare items do, but get neither a file member nor a download address.
  if (d.shape != DriveItem::Folder) j["size"] = d.size ? *d.size : static_cast<int64_t>(d.content.size());
  if (!d.eTag.empty()) j["eTag"] = d.eTag;
  if (!d.cTag.empty()) j["cTag"] = d.cTag;
  j["lastModifiedDateTime"] = d.modified;
  if (d.shape == DriveItem::File) j["file"] = {{"mimeType", d.mimeType}};
  if (d.shape == DriveItem::Folder) j["folder"] = {{"childCount", 0}};
  j["parentReference"] = {{"driveId", drive}};
  if (withAddress && d.shape == DriveItem::File) {
    j["@microsoft.graph.downloadUrl"] = downloadAddressLocked({false, drive, item});
  }
  return j.dump();
}

void GraphStandin::routes() {
  auto& http = srv_.Http();
  auto serve = [this](Route r, std::function<void(const httplib::Request&, httplib::Response&)> f) {
    return [this, r, f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
      // The server library would cut every body to the request's Range
      // itself; the stand-in (and a hook) answers ranges on its own terms.
      const_cast<httplib::Request&>(req).ranges.clear();
      // end runs whether begin or the handler answered, which keeps the counters in step.
      if (!begin(r, req, res)) f(req, res);
      end(r);
    };
  };
  // The name may hold no slash or colon, so ":/content" cannot become part of it. The three
  // methods share Route::AppFile, so its counts, faults and gate cover them together.
  const std::string appFile = R"(/v1\.0/me/drive/special/approot:/boxes/([^/:]+))";
  auto appFileHandler = [this](const httplib::Request& req, httplib::Response& res) { appFileRequest(req, res); };
  http.Put(appFile + ":/content", serve(Route::AppFile, appFileHandler));
  http.Get(appFile, serve(Route::AppFile, appFileHandler));
  http.Delete(appFile, serve(Route::AppFile, appFileHandler));

  http.Get(R"(/v1\.0/me/drive/special/approot:/boxes:/children)",
           serve(Route::AppList, [this](const httplib::Request& req, httplib::Response& res) {
             auto user = userOf(req, res);
             if (!user) return;
             std::lock_guard lk(mu_);
             auto f = folders_.find(*user);
             // An entry can exist without a folder, since a GET or DELETE of a file creates one
             // with `exists` false. After the last file is deleted `exists` stays true, and the
             // listing is empty instead of 404.
             if (f == folders_.end() || !f->second.exists) return graphError(res, 404, "itemNotFound");
             int64_t top = number(req.get_param_value("$top")).value_or(200);
             int64_t skip = number(req.get_param_value("$skiptoken")).value_or(0);
             // With 5 files and a page size of 2, skips 0, 2 and 4 give 2, 2 and 1 entries. The
             // first two pages carry a next link; at 4 the test 4 + 2 < 5 fails and the listing
             // ends. The map's name order gives the skip positions their meaning.
             int64_t n = std::min<int64_t>(top, pageSize_);
             OJ value = OJ::array();
             int64_t i = 0;
             for (const auto& [name, file] : f->second.files) {
               if (i >= skip && i < skip + n) {
                 value.push_back({{"id", file.id},
                                  {"name", name},
                                  {"size", file.content.size()},
                                  {"lastModifiedDateTime", file.modified},
                                  {"file", {{"mimeType", "text/plain"}}}});
               }
               ++i;
             }
             OJ page = {{"value", value}};
             if (skip + n < static_cast<int64_t>(f->second.files.size())) {
               // The link names the Graph origin, not the loopback one, so a client follows it
               // through the same redirecting transport.
               page["@odata.nextLink"] = std::string(kGraphOrigin) +
                                         "/v1.0/me/drive/special/approot:/boxes:/children"
                                         "?$select=name,lastModifiedDateTime&$top=" +
                                         std::to_string(top) + "&$skiptoken=" + std::to_string(skip + n);
             }
             res.set_content(page.dump(), "application/json");
           }));

  http.Get(R"(/v1\.0/drives/([^/]+)/items/([^/]+))",
           serve(Route::Item, [this](const httplib::Request& req, httplib::Response& res) {
             if (!userOf(req, res)) return;
             std::lock_guard lk(mu_);
             auto it = items_.find({req.matches[1], req.matches[2]});
             if (it == items_.end()) return graphError(res, 404, "itemNotFound");
             // Like Graph: the download address comes with the plain item, not with a $select.
             bool withAddress = !req.has_param("$select");
             res.set_content(itemJSONLocked(req.matches[1], req.matches[2], it->second, withAddress),
                             "application/json");
           }));

  http.Get("/v1.0/me", serve(Route::Me, [this](const httplib::Request& req, httplib::Response& res) {
             auto user = userOf(req, res);
             if (!user) return;
             std::lock_guard lk(mu_);
             // A user who has only a token gets an empty profile here, which is answered as three
             // nulls.
             const Profile& p = profiles_[*user];
             OJ j = {{"displayName", nullable(p.displayName)},
                     {"mail", nullable(p.mail)},
                     {"userPrincipalName", nullable(p.userPrincipalName)}};
             res.set_content(j.dump(), "application/json");
           }));

  http.Post("/v1.0/me/sendMail", serve(Route::SendMail, [this](const httplib::Request& req, httplib::Response& res) {
              if (!userOf(req, res)) return;
              res.status = 202;
            }));

  http.Get("/_layouts/15/download.aspx",
           serve(Route::Download, [this](const httplib::Request& req, httplib::Response& res) { download(req, res); }));
}

void GraphStandin::appFileRequest(const httplib::Request& req, httplib::Response& res) {
  auto user = userOf(req, res);
  if (!user) return;
  std::string name = req.matches[1];
  std::lock_guard lk(mu_);
  auto& folder = folders_[*user];
  auto it = folder.files.find(name);
  if (req.method == "PUT") {
    // Must be read before operator[] below inserts the name, after which a new file would look
    // like an existing one.
    bool created = it == folder.files.end();
    folder.exists = true;
    auto& f = folder.files[name];
    if (created) f.id = "01APP" + std::to_string(++serial_);
    f.content = req.body;
    f.modified = "2025-03-05T14:30:00Z";
    res.status = created ? 201 : 200;
    res.set_content(OJ{{"id", f.id}, {"name", name}, {"size", f.content.size()}}.dump(), "application/json");
    return;
  }
  if (it == folder.files.end()) return graphError(res, 404, "itemNotFound");
  if (req.method == "DELETE") {
    folder.files.erase(it);
    res.status = 204;
    return;
  }
  // A read answers with an address instead of the content, so the client needs a second request to
  // the download route.
  OJ j = {{"id", it->second.id}, {"@microsoft.graph.downloadUrl", downloadAddressLocked({true, *user, name})}};
  res.set_content(j.dump(), "application/json");
}

void GraphStandin::download(const httplib::Request& req, httplib::Response& res) {
  std::string content;
  bool ignoreRange, chunked;
  {
    std::lock_guard lk(mu_);
    auto t = downloads_.find(req.get_param_value("tempauth"));
    if (t == downloads_.end()) {
      res.status = 401;
      res.set_content("expired", "text/plain");
      return;
    }
    // The content is looked up now, not when the address was made: a later change is served, and a
    // file deleted since gives 404.
    if (t->second.appFile) {
      auto f = folders_[t->second.a].files.find(t->second.b);
      if (f == folders_[t->second.a].files.end()) return graphError(res, 404, "itemNotFound");
      content = f->second.content;
    } else {
      auto it = items_.find({t->second.a, t->second.b});
      if (it == items_.end()) return graphError(res, 404, "itemNotFound");
      content = it->second.content;
    }
    ignoreRange = ignoreRange_;
    chunked = chunked_;
  }
  res.status = 200;
  std::string range = req.get_header_value("Range");
  if (!ignoreRange && range.starts_with("bytes=")) {
    std::string_view bounds = std::string_view(range).substr(6);
    size_t dash = bounds.find('-');
    auto first = number(bounds.substr(0, dash));
    auto last = dash == std::string_view::npos ? std::nullopt : number(bounds.substr(dash + 1));
    // Only "bytes=first-last" is honoured. "bytes=5-", "bytes=-5", a list of ranges or reversed
    // bounds leave the status at 200 with the whole content.
    if (first && last && *first <= *last) {
      auto size = static_cast<int64_t>(content.size());
      if (*first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      // For 10 bytes, "bytes=4-99" is cut to end 9: status 206, "bytes 4-9/10" and 9 - 4 + 1 = 6
      // bytes.
      int64_t end = std::min(*last, size - 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(*first) + "-" + std::to_string(end) + "/" + std::to_string(size));
      content = content.substr(static_cast<size_t>(*first), static_cast<size_t>(end - *first + 1));
    }
  }
  if (chunked) {
    // The provider runs after this handler has returned, so it captures the content by value. One
    // call writes everything and ends the body.
    res.set_chunked_content_provider("application/octet-stream",
                                     [content](size_t, httplib::DataSink& sink) {
                                       if (!content.empty()) sink.write(content.data(), content.size());
                                       sink.done();
                                       return true;
                                     });
  } else {
    res.set_content(content, "application/octet-stream");
  }
}

}  // namespace zelvo::graph::standin
