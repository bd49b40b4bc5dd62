// A stand-in for Microsoft Graph and SharePoint's download hosts, for the
// tests of every module that talks to them: one loopback server with an
// app folder per user, drive items, pre-authorised download addresses and
// sendMail, plus switches for the failures the clients must survive.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/testing/server.h"

namespace zelvo::graph::standin {

inline constexpr const char* kGraphOrigin = "https://graph.microsoft.com";
// The download host the stand-in hands out addresses on, unless told otherwise.
inline constexpr const char* kDownloadOrigin = "https://zelvo-my.sharepoint.com";

// The kinds of request, for faults, hooks, gates and counts.
enum class Route { AppFile, AppList, Item, Download, SendMail, Me };
inline constexpr size_t kRoutes = 6;

// A failure injected into the next requests of one route.
struct Fault {
  int status = 0;                      // answer this status; 0 answers normally after the delay
  int times = 1;                       // requests it applies to; -1 for all that follow
  std::string retryAfter;              // a Retry-After header, when not empty
  std::chrono::milliseconds delay{0};  // a slow answer: wait this long first
};

// A user's profile as GET /me shows it; an unset member is JSON null.
struct Profile {
  std::optional<std::string> displayName, mail, userPrincipalName;
};

struct DriveItem {
  enum Shape { File, Folder, Bare };  // Bare: neither "file" nor "folder"
  Shape shape = File;
  std::string name;
  std::string content;
  std::optional<int64_t> size;  // the size reported; the content's length when unset
  std::string mimeType = "application/octet-stream";
  std::string cTag, eTag;  // left out of the answer when empty
  std::string modified = "2025-01-01T10:00:00Z";
};

// One request as received.
struct Received {
  std::string method, path, authorization, accept, contentType, range, body;
  std::multimap<std::string, std::string> params;

  // A query parameter, or "<none>".
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "<none>" : it->second;
  }
};

// Answers a request instead of the stand-in when it returns true.
using Hook = std::function<bool(const httplib::Request&, httplib::Response&)>;

class GraphStandin {
 public:
  GraphStandin();  // serving when it returns (Started() says whether it could bind)
  ~GraphStandin();
  GraphStandin(const GraphStandin&) = delete;
  GraphStandin& operator=(const GraphStandin&) = delete;

  bool Started() const { return started_; }
  std::string Origin() const { return srv_.Origin(); }
  // A real HTTP client whose requests for Graph, the download host and the
  // `more` origins come here.
  std::shared_ptr<net::Transport> Transport(const std::vector<std::string>& more = {}) const;

  // Users. A request with an unknown or revoked bearer token gets 401.
  std::string AddUser(const std::string& user, Profile p = {});  // gives the user's first token
  std::string NewToken(const std::string& user);
  void Revoke(const std::string& token);

  // The "boxes" folder of a user's app folder. It exists once a file was
  // put into it.
  void PutAppFile(const std::string& user, const std::string& name, const std::string& content,
                  const std::string& modified = "2025-03-05T14:30:00Z");
  std::optional<std::string> AppFile(const std::string& user, const std::string& name) const;
  void SetPageSize(int n);  // entries per listing page, at most what $top asks

  // Drive items, by drive id and item id.
  void PutItem(const std::string& drive, const std::string& item, DriveItem d);
  // New content, and with it a new size and (when not empty) a new cTag.
  void SetContent(const std::string& drive, const std::string& item, const std::string& content,
                  const std::string& cTag = "");
  // Every download address handed out so far answers 401 from now on.
  void ExpireDownloads();

  // Switches.
  void SetIgnoreRange(bool on);  // download answers are the whole file with 200
  void SetChunked(bool on);      // download answers carry no Content-Length
  void SetDownloadOrigin(const std::string& origin);  // where new download addresses point
  void Inject(Route r, Fault f);
  void SetHook(Route r, Hook h);
  // A closed gate holds the requests of its route until it opens.
  void SetGate(Route r, bool closed);
  // Waits (up to a minute, a bound for a hung client) until `n` requests of
  // the route are in the server at once.
  bool AwaitInFlight(Route r, int n);
  // Waits likewise until the handlers of `n` requests of the route have
  // ended, that is until their answers are on their way back.
  bool AwaitAnswered(Route r, int n);

  // What was received.
  int Count(Route r) const;
  int MaxInFlight(Route r) const;
  std::vector<Received> Requests(Route r) const;

 private:
  struct appFile {
    std::string id, content, modified;
  };
  struct appFolder {
    bool exists = false;
    std::map<std::string, appFile> files;
  };
  struct target {  // what a download address reads
    bool appFile = false;
    std::string a, b;  // user and name, or drive and item
  };
  struct routeState {
    int count = 0, inFlight = 0, maxInFlight = 0, answered = 0;
    bool gateClosed = false;
    std::vector<Fault> faults;
    Hook hook;
    std::vector<Received> received;
  };

  void routes();
  // Records the request and applies gate, fault and hook; true when the
  // request was answered here. `done` must run when the handler ends.
  bool begin(Route r, const httplib::Request& req, httplib::Response& res);
  void end(Route r);
  // The user of the request's bearer token; answers 401 when there is none.
  std::optional<std::string> userOf(const httplib::Request& req, httplib::Response& res);
  std::string downloadAddressLocked(target t);
  void appFileRequest(const httplib::Request& req, httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  std::string itemJSONLocked(const std::string& drive, const std::string& item, const DriveItem& d,
                             bool withAddress);

  net::TestServer srv_;
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                          // guarded by mu_
  std::map<std::string, std::string> tokens_;      // token -> user; guarded by mu_
  std::set<std::string> revoked_;                  // guarded by mu_
  std::map<std::string, Profile> profiles_;        // guarded by mu_
  std::map<std::string, appFolder> folders_;       // guarded by mu_
  std::map<std::pair<std::string, std::string>, DriveItem> items_;  // guarded by mu_
  std::map<std::string, target> downloads_;       // tempauth -> target; guarded by mu_
  std::array<routeState, kRoutes> routes_;         // guarded by mu_
  int pageSize_ = 200;                             // guarded by mu_
  bool ignoreRange_ = false, chunked_ = false;     // guarded by mu_
  std::string downloadOrigin_ = kDownloadOrigin;   // guarded by mu_
  int serial_ = 0;                                 // guarded by mu_
};

}  // namespace zelvo::graph::standin
