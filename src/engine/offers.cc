// Offers: files proposed from a drop, the file dialog, the command line or
// a SharePoint hand-off, kept in memory for a short while until the user
// picks a box for them, and described so the page can show what they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "base/random.h"
#include "engine/engine.h"
#include "engine/serverconn.h"
#include "graph/frame.h"

namespace zelvo::engine {

namespace {

using namespace std::chrono_literals;

// With a sixth offer the oldest one is pushed out, see addOffer.
constexpr size_t kMaxOffers = 5;
constexpr auto kOfferLife = 30min;
// Age is looked at only during a sweep, so an offer can stay usable for about a minute beyond
// kOfferLife.
constexpr auto kSweepEvery = 60s;
// The message in OfferPaths spells this number out; change them together.
constexpr size_t kMaxPaths = 2000;

Err offerGone() {
  return core::MakeError(core::code::kOfferGone, "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw.", false);
}

// The path without "." and ".." segments and without doubled or trailing
// slashes; `p` is absolute, and ".." above the root stays at the root.
std::string cleanPath(std::string_view p) {
  // Works on the text alone and looks up no links. "/a/./b/../c//" keeps a, skips ".", adds b and
  // drops it again at "..", adds c and skips the empty segments, which gives "/a/c". The segments
  // are views into p.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// Counts on cleanPath having removed trailing slashes; otherwise the part after the last slash
// could be empty.
std::string baseName(const std::string& clean) {
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

}  // namespace

// Gives 0 without a server, which the callers read as no limit. It takes mu_ itself, so ask for
// the limit before locking.
int64_t Engine::maxFileBytes() {
  MutexLock lk(mu_);
  return srv_ ? srv_->cfg.MaxFileBytes : 0;
}

// offerSeq_ holds the ids in order of arrival, the oldest in front, and has to change together
// with offers_. The events go out after mu_ is released, those for pushed-out offers before the
// one for the new offer.
core::Offer Engine::addOffer(offer o) {
  std::vector<std::string> pushed;
  core::Offer view;
  {
    MutexLock lk(mu_);
    // The id and the view are copied out first, since the move below empties o.
    const std::string id = o.view.ID;
    view = o.view;
    offers_.insert_or_assign(id, std::move(o));
    offerSeq_.push_back(id);
    while (offerSeq_.size() > kMaxOffers) {
      pushed.push_back(offerSeq_.front());
      offers_.erase(offerSeq_.front());
      offerSeq_.erase(offerSeq_.begin());
    }
  }
  for (auto& id : pushed) emit(core::event_type::kOfferGone, core::OfferGone{id});
  emit(core::event_type::kOffer, view);
  return view;
}

// With take::leave the caller gets a copy and the offer stays. Otherwise it leaves the map and the
// sequence under one lock, so of two callers that both want to remove it only one receives it.
std::optional<offer> Engine::takeOffer(const std::string& offerID, take how) {
  MutexLock lk(mu_);
  auto it = offers_.find(offerID);
  if (it == offers_.end()) return std::nullopt;
  if (how == take::leave) return it->second;
  offer o = std::move(it->second);
  offers_.erase(it);
  std::erase(offerSeq_, offerID);
  return o;
}

void Engine::expireOffers() {
  std::vector<std::string> gone;
  {
    MutexLock lk(mu_);
    const Time now = now_();
    // The predicate erases from offers_ while erase_if walks offerSeq_, so the walk is not
    // disturbed. An id without an offer is cleared out and reported as well.
    std::erase_if(offerSeq_, [&](const std::string& id) REQUIRES(mu_) {
      auto it = offers_.find(id);
      // An offer of exactly 30 minutes still stays.
      if (it != offers_.end() && now.Sub(it->second.view.ReceivedAt) <= kOfferLife) return false;
      if (it != offers_.end()) offers_.erase(it);
      gone.push_back(id);
      return true;
    });
  }
  for (auto& id : gone) emit(core::event_type::kOfferGone, core::OfferGone{id});
}

// The first sweep comes after one full interval, and the loop ends as soon as Sleep returns true.
void Engine::offerJanitor() {
  while (!bg_.Sleep(kSweepEvery)) expireOffers();
}

namespace {

std::string rejectFor(int err) {
  // ENOTDIR means that a segment before the last is no folder, ELOOP that links go round in a
  // circle or run too deep. In either case no file can be reached by this path.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::string(core::reject_reason::kNotFound);
  if (err == EACCES || err == EPERM) return std::string(core::reject_reason::kNoAccess);
  return std::string(core::reject_reason::kUnreadable);
}

// Whether a path is shown as what it is: no NUL (the system would read only
// the part before it), no control characters, and valid UTF-8, so the name
// the user sees is the file that is read.
bool displayable(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes from 0x80 to 0xc1 give 0 and are refused: they are continuation bytes or could
    // only start an overlong form. The length test keeps the loop below from reading past the end.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > p.size()) return false;
    // The shift leaves the payload bits of the lead byte. For c3 a9, n is 2 and the mask 0x1f, so
    // cp starts at 3 and becomes 3 * 64 + 0x29 = 0xe9.
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(p[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above 0x10ffff. The bytes e0 80 af, for
    // example, pass the tests above but decode to 0x2f, a slash written in three bytes.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// A link to a regular file offers that file under the link's name. A file
// is opened once here, so one the user may not read is refused now, before
// any box is made for it, and not skipped later.
core::OfferItem Engine::describeLocal(int64_t index, const std::string& path, int64_t limit) {
  core::OfferItem it;
  it.Index = index;
  it.Name = baseName(path);
  it.Path = path;
  struct stat st;
  // stat follows links, so the type tested is that of the target. Folders, pipes and devices are
  // turned away here without being opened.
  if (::stat(path.c_str(), &st) != 0) {
    it.Reject = rejectFor(errno);
  } else if (S_ISDIR(st.st_mode)) {
    it.Reject = std::string(core::reject_reason::kFolder);
  } else if (!S_ISREG(st.st_mode)) {
    it.Reject = std::string(core::reject_reason::kUnreadable);
  } else if (int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); fd < 0) {
    it.Reject = rejectFor(errno);
  } else {
    ::close(fd);
    // The size is filled in before the limit is tested, so a file that is too large still shows
    // how large it is.
    it.Size = static_cast<int64_t>(st.st_size);
    if (limit > 0 && it.Size > limit) it.Reject = std::string(core::reject_reason::kTooLarge);
  }
  return it;
}

// A malformed path refuses the whole offer, and nothing is stored by then. A well-formed path that
// is missing, a folder or unreadable stays in as an item with its Reject set.
Result<core::Offer> Engine::OfferPaths(const Context&, const core::OfferOrigin& origin,
                                       const std::vector<std::string>& paths) {
  if (Err e = usable()) return Fail(e);
  if (origin != core::offer_origin::kDrop && origin != core::offer_origin::kDialog &&
      origin != core::offer_origin::kShell) {
    return Fail(core::MakeError(core::code::kInvalidInput, "Onbekende herkomst van de bestanden.", false));
  }
  if (paths.empty() || paths.size() > kMaxPaths) {
    return Fail(
        core::MakeError(core::code::kInvalidInput, "Kies minstens één en hooguit 2000 bestanden tegelijk.", false));
  }
  auto id = newID();
  if (!id) return Fail(fail(id.error()));
  offer o;
  o.view.ID = *id;
  o.view.Kind = std::string(core::offer_kind::kLocal);
  o.view.Origin = origin;
  o.view.Described = true;
  o.view.ReceivedAt = now_();
  // Read once, so that all items of the offer are held to the same limit.
  const int64_t limit = maxFileBytes();
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    if (p.empty() || p.front() != '/') {
      return Fail(
          core::MakeError(core::code::kInvalidInput, "Een bestand is niet met een volledig pad aangeboden.", false));
    }
    if (!displayable(p)) {
      return Fail(core::MakeError(core::code::kInvalidInput,
                                  "Een bestand is aangeboden met een pad dat tekens bevat die niet in een pad horen.",
                                  false));
    }
    // No file has a longer path; an offer would only hold it in memory.
    if (p.size() >= PATH_MAX) {
      return Fail(core::MakeError(core::code::kInvalidInput,
                                  "Een bestand is aangeboden met een pad dat langer is dan het systeem toestaat.", false));
    }
    // cleanPath never makes an absolute path longer, so the length tested above holds for the
    // cleaned one too. The index is the position in the caller's list.
    o.view.Items.push_back(describeLocal(static_cast<int64_t>(i), cleanPath(p), limit));
  }
  return addOffer(std::move(o));
}

// Sends no request and asks for no sign-in: the items get only their index, and Described stays
// false until describeRemote has filled them in.
Result<core::Offer> Engine::OfferURL(const Context&, const std::string& link) {
  if (Err e = usable()) return Fail(e);
  auto h = durizud::Parse(link);
  if (!h) return Fail(core::MakeError(core::code::kInvalidDurizud, "Deze koppeling is ongeldig.", false));
  auto id = newID();
  if (!id) return Fail(fail(id.error()));
  offer o;
  o.view.ID = *id;
  o.view.Kind = std::string(core::offer_kind::kSharePoint);
  o.view.Origin = std::string(core::offer_origin::kDurizud);
  o.view.Described = false;
  o.view.ReceivedAt = now_();
  for (size_t i = 0; i < h->ItemIDs.size(); ++i) {
    core::OfferItem it;
    it.Index = static_cast<int64_t>(i);
    o.view.Items.push_back(std::move(it));
  }
  // Moved only now, because the loop above still reads the item ids.
  o.handoff = std::move(*h);
  return addOffer(std::move(o));
}

// Lists the offers oldest first, including one past its time that no sweep has removed yet.
Result<std::vector<core::Offer>> Engine::Offers(const Context&) {
  if (Err e = usable()) return Fail(e);
  MutexLock lk(mu_);
  std::vector<core::Offer> out;
  out.reserve(offerSeq_.size());
  for (const auto& id : offerSeq_) {
    if (auto it = offers_.find(id); it != offers_.end()) out.push_back(it->second.view);
  }
  return out;
}

// An id that is unknown or already gone counts as success, without an event.
Err Engine::DiscardOffer(const Context&, const std::string& offerID) {
  if (Err e = usable()) return e;
  if (takeOffer(offerID, take::remove)) emit(core::event_type::kOfferGone, core::OfferGone{offerID});
  return {};
}

// Local files are looked at anew on each call, since they may have changed on disk. A SharePoint
// offer is described from the copy taken here, so mu_ is not held during its requests.
Result<core::Offer> Engine::DescribeOffer(const Context& ctx, const std::string& offerID) {
  if (Err e = usable()) return Fail(e);
  auto o = takeOffer(offerID, take::leave);
  if (!o) return Fail(offerGone());
  if (o->view.Kind == core::offer_kind::kSharePoint) return describeRemote(ctx, offerID, *o);

  const int64_t limit = maxFileBytes();
  core::Offer view;
  {
    MutexLock lk(mu_);
    auto it = offers_.find(offerID);
    // The offer was found above, but may have been taken, pushed out or expired since.
    if (it == offers_.end()) return Fail(offerGone());
    // describeLocal returns a whole new item, so an earlier Reject does not linger once the file
    // can be read again.
    for (auto& item : it->second.view.Items) item = describeLocal(item.Index, item.Path, limit);
    view = it->second.view;
  }
  emit(core::event_type::kOffer, view);
  return view;
}

Result<core::Offer> Engine::describeRemote(const Context& ctx, const std::string& offerID, const offer& o) {
  auto conn = signedIn(ctx);
  if (!conn) return Fail(conn.error());
  const std::shared_ptr<server>& srv = *conn;
  if (!srv->drive) {
    return Fail(core::MakeError(core::code::kFilesConsent,
                                "Bestanden uit SharePoint zijn niet beschikbaar in de ontwikkelmodus.", false));
  }
  // Asked for before the lookups, so that a refusal comes back as one error and not once per file.
  // Only the fact that a token can be had matters here, hence the wipe.
  auto tok = srv->sess->Token(ctx, "files");
  if (!tok) return Fail(fail(tok.error()));
  Wipe(*tok);
  setFiles(std::string(core::files_state::kGranted));

  const int64_t limit = maxFileBytes();
  const size_t n = o.handoff.ItemIDs.size();
  std::vector<core::OfferItem> items(n);
  std::vector<graph::Item> remote(n);
  std::mutex resMu;
  int64_t described = 0;  // guarded by resMu
  Err fatal;              // guarded by resMu
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all lookups. They
    // write to items, remote, described and fatal by reference, and those may be read without
    // resMu only after that.
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    auto lookUp = [&](size_t i) {
      auto got = srv->drive->Item(ctx, o.handoff.DriveID, o.handoff.ItemIDs[i]);
      // Locked after the request and not before it, or the lookups would wait for each other.
      std::lock_guard lk(resMu);
      core::OfferItem& it = items[i];
      it.Index = static_cast<int64_t>(i);
      if (got) {
        it.Name = got->Name;
        it.Size = got->Size;
        if (got->IsFolder) {
          it.Reject = std::string(core::reject_reason::kFolder);
        } else if (limit > 0 && got->Size > limit) {
          it.Reject = std::string(core::reject_reason::kTooLarge);
        }
        remote[i] = std::move(*got);
        // described counts the items with a definite answer, a refusal such as not found included.
        ++described;
        return;
      }
      const Err& err = got.error();
      // An engine record or an ended context concerns the whole call and not this one file. The
      // first such error is kept.
      if (core::AsError(err) || IsContextErr(err)) {
        if (!fatal) fatal = err;
        return;
      }
      switch (graph::KindOf(err)) {
        // A refused token would fail the other items too, so it ends the whole description.
        case graph::Kind::TokenRefused:
          if (!fatal) {
            fatal = core::MakeError(core::code::kFilesConsent,
                                    "Microsoft weigert de toegang tot de SharePoint-bestanden. Geef opnieuw "
                                    "toestemming.",
                                    false, err);
          }
          return;
        case graph::Kind::NotFound:
          it.Reject = std::string(core::reject_reason::kNotFound);
          ++described;
          return;
        case graph::Kind::Denied:
          it.Reject = std::string(core::reject_reason::kNoAccess);
          ++described;
          return;
        case graph::Kind::Unavailable:
          // Not counted in described: if one of three files is unavailable the offer still
          // succeeds with that item rejected, but if all three are, the count stays 0 and the call
          // fails as offline.
          it.Reject = std::string(core::reject_reason::kUnavailable);
          return;
        default:
          it.Reject = std::string(core::reject_reason::kUnreadable);
          ++described;
          return;
      }
    };
    for (size_t i = 0; i < n; ++i) {
      try {
        tasks.emplace_back(lookUp, i);
      } catch (const std::system_error&) {
        // No lock is held here, so running the lookup on this thread cannot block on itself.
        lookUp(i);  // no thread to spare: this one asks itself
      }
    }
  }  // the tasks end here

  if (fatal) return Fail(fail(fatal));
  if (described == 0) {
    return Fail(core::MakeError(
        core::code::kOffline,
        "Microsoft 365 is nu niet bereikbaar of te druk. Probeer het over een paar minuten opnieuw.", true));
  }
  core::Offer view;
  {
    MutexLock lk(mu_);
    auto it = offers_.find(offerID);
    if (it == offers_.end()) return Fail(offerGone());
    // items and remote are replaced under one lock, so that index i means the same file in both.
    // For a lookup that failed, remote keeps a default entry.
    it->second.view.Items = std::move(items);
    it->second.view.Described = true;
    it->second.remote = std::move(remote);
    view = it->second.view;
  }
  emit(core::event_type::kOffer, view);
  return view;
}

}  // namespace zelvo::engine
