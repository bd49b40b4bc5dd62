/*
 * Writes the records as JSON objects and reads four of them back: Error, Account, NewBox and Job.
 * Each ToJSON overload assigns its keys one by one and calls other overloads for nested records,
 * so an Event reaches the overload of its payload through the variant. The FromJSON overloads hand
 * their members to a json::Reader chain, and Done yields the resulting Err. For the four records
 * that go both ways, the key names must stay the same in both directions.
 */
#include "core/records_json.h"

#include <type_traits>

namespace zelvo::core {

namespace {

template <class T>
json::Ordered optRecord(const std::optional<T>& v) {
  // The key is still written when there is no record, with null as its value, so the object keeps
  // the same set of keys.
  if (!v) return nullptr;
  return ToJSON(*v);
}

// The Box members, shared by Box and the flat BoxDetail.
void putBox(json::Ordered& o, const Box& b) {
  // Writes into the caller's object, which lets BoxDetail add its own keys after these at the same
  // level.
  o["id"] = b.ID;
  o["status"] = b.Status;
  o["recipientEmail"] = b.RecipientEmail;
  o["expiresAt"] = json::TimeValue(b.ExpiresAt);
  o["createdAt"] = json::TimeValue(b.CreatedAt);
  o["sharedAt"] = json::OptTimeValue(b.SharedAt);
  o["fileCount"] = b.FileCount;
  o["totalBytes"] = b.TotalBytes;
  o["manifestVersion"] = b.ManifestVersion;
  o["key"] = b.Key;
}

// An optional Error member: null leaves it as it was, an object sets it.
Err decodeOptError(const json::Value& v, std::optional<Error>& out) {
  // Decodes into a local first, so a failed decode leaves out as it was.
  Error e;
  if (Err err = FromJSON(v, e)) return err;
  out = std::move(e);
  return {};
}

// A job's state by its name; a name outside the set is refused.
Err decodeJobState(const json::Value& v, JobState& out) {
  // The type is tested before get_ref, which throws when the value is not a string. A wrong type
  // thus comes back as an Err like other decoding failures.
  if (!v.is_string()) return json::ErrType;
  const std::optional<JobState> s = JobStateNamed(v.get_ref<const std::string&>());
  // The unknown name is included in the message, and out is assigned only once the lookup has
  // succeeded.
  if (!s) return Err::New("onbekende toestand van een upload: " + v.get<std::string>());
  out = *s;
  return {};
}

}  // namespace

json::Ordered ToJSON(const Error& e) {
  json::Ordered o = json::Ordered::object();
  o["code"] = e.Code;
  o["message"] = e.Message;
  o["retryable"] = e.Retryable;
  return o;
}

json::Ordered ToJSON(const Account& a) {
  json::Ordered o = json::Ordered::object();
  o["email"] = a.Email;
  o["name"] = a.Name;
  o["tenantId"] = a.TenantID;
  return o;
}

// Limits that are still unknown go out as zeros, not as null or missing keys.
json::Ordered ToJSON(const Limits& l) {
  json::Ordered o = json::Ordered::object();
  o["chunkSize"] = l.ChunkSize;
  o["maxFileBytes"] = l.MaxFileBytes;
  o["maxBoxBytes"] = l.MaxBoxBytes;
  o["maxExpiryDays"] = l.MaxExpiryDays;
  return o;
}

json::Ordered ToJSON(const Status& s) {
  json::Ordered o = json::Ordered::object();
  o["version"] = s.Version;
  o["serverUrl"] = s.ServerURL;
  o["serverLocked"] = s.ServerLocked;
  o["authMode"] = s.AuthMode;
  o["online"] = s.Online;
  // Signed out and no connection error both show as null here, while an unknown AuthMode above is
  // an empty string.
  o["connectError"] = optRecord(s.ConnectError);
  o["account"] = optRecord(s.Account);
  o["graph"] = s.Graph;
  o["files"] = s.Files;
  o["limits"] = ToJSON(s.Limits);
  return o;
}

json::Ordered ToJSON(const Box& b) {
  json::Ordered o = json::Ordered::object();
  putBox(o, b);
  return o;
}

json::Ordered ToJSON(const BoxFile& f) {
  json::Ordered o = json::Ordered::object();
  o["fileId"] = f.FileID;
  o["name"] = f.Name;
  o["size"] = f.Size;
  o["source"] = f.Source;
  o["modified"] = json::OptTimeValue(f.Modified);
  o["state"] = f.State;
  o["jobId"] = f.JobID;
  return o;
}

json::Ordered ToJSON(const BoxDetail& d) {
  json::Ordered o = json::Ordered::object();
  // Binds to the Box base of d by reference. Calling ToJSON for the Box instead would yield a
  // separate object that still had to be merged.
  putBox(o, d);
  o["description"] = d.Description;
  o["files"] = ToJSON(d.Files);
  o["readyToShare"] = d.ReadyToShare;
  return o;
}

json::Ordered ToJSON(const NewBox& n) {
  json::Ordered o = json::Ordered::object();
  o["recipientEmail"] = n.RecipientEmail;
  o["expiresAt"] = json::TimeValue(n.ExpiresAt);
  o["description"] = n.Description;
  return o;
}

json::Ordered ToJSON(const Job& j) {
  json::Ordered o = json::Ordered::object();
  o["id"] = j.ID;
  o["boxId"] = j.BoxID;
  o["name"] = j.Name;
  o["size"] = j.Size;
  o["sentBytes"] = j.SentBytes;
  o["source"] = j.Source;
  o["path"] = j.Path;
  // The state travels by name, not by number: JobState::Paused becomes "paused", which
  // decodeJobState turns back into JobState::Paused. Reordering the enum together with its name
  // table therefore does not change the JSON.
  o["state"] = std::string(JobStateName(j.State));
  // A job that is not waiting has an empty string here, whereas a missing error on the next line
  // becomes null.
  o["wait"] = j.Wait;
  o["error"] = optRecord(j.Error);
  o["addedAt"] = json::TimeValue(j.AddedAt);
  return o;
}

json::Ordered ToJSON(const JobGone& g) {
  json::Ordered o = json::Ordered::object();
  o["id"] = g.ID;
  o["boxId"] = g.BoxID;
  o["done"] = g.Done;
  return o;
}

json::Ordered ToJSON(const Totals& t) {
  json::Ordered o = json::Ordered::object();
  o["active"] = t.Active;
  o["waiting"] = t.Waiting;
  o["paused"] = t.Paused;
  o["failed"] = t.Failed;
  o["sentBytes"] = t.SentBytes;
  o["totalBytes"] = t.TotalBytes;
  o["bytesPerSecond"] = t.BytesPerSecond;
  return o;
}

json::Ordered ToJSON(const OfferItem& i) {
  json::Ordered o = json::Ordered::object();
  o["index"] = i.Index;
  o["name"] = i.Name;
  o["size"] = i.Size;
  o["path"] = i.Path;
  // An item that can be added carries an empty string, not null.
  o["reject"] = i.Reject;
  return o;
}

json::Ordered ToJSON(const Offer& of) {
  json::Ordered o = json::Ordered::object();
  o["id"] = of.ID;
  o["kind"] = of.Kind;
  o["origin"] = of.Origin;
  o["described"] = of.Described;
  o["items"] = ToJSON(of.Items);
  o["receivedAt"] = json::TimeValue(of.ReceivedAt);
  return o;
}

json::Ordered ToJSON(const OfferGone& g) {
  json::Ordered o = json::Ordered::object();
  o["id"] = g.ID;
  return o;
}

json::Ordered ToJSON(const Skipped& s) {
  json::Ordered o = json::Ordered::object();
  o["name"] = s.Name;
  o["reason"] = s.Reason;
  return o;
}

json::Ordered ToJSON(const AddResult& r) {
  json::Ordered o = json::Ordered::object();
  o["added"] = r.Added;
  o["restarted"] = r.Restarted;
  // Skipped files and created jobs are written out in full, in separate lists beside the two
  // counts.
  o["skipped"] = ToJSON(r.Skipped);
  o["jobs"] = ToJSON(r.Jobs);
  return o;
}

json::Ordered ToJSON(const KeyCleanup& k) {
  json::Ordered o = json::Ordered::object();
  o["removed"] = k.Removed;
  o["failed"] = k.Failed;
  o["sharedWithKey"] = json::StringList(k.SharedWithKey);
  return o;
}

json::Ordered ToJSON(const SignInProgress& p) {
  json::Ordered o = json::Ordered::object();
  o["phase"] = p.Phase;
  // Null in the phases that carry no error.
  o["error"] = optRecord(p.Error);
  return o;
}

json::Ordered ToJSON(const Notice& n) {
  json::Ordered o = json::Ordered::object();
  o["level"] = n.Level;
  o["code"] = n.Code;
  o["message"] = n.Message;
  return o;
}

json::Ordered ToJSON(const BoxChange& c) {
  json::Ordered o = json::Ordered::object();
  o["boxId"] = c.BoxID;
  return o;
}

json::Ordered ToJSON(const EventData& d) {
  // The generic lambda picks the overload by the payload's static type. Each alternative needs its
  // own ToJSON: without one, the payload could convert back to EventData implicitly and this
  // function would call itself without end.
  return std::visit([](const auto& payload) { return ToJSON(payload); }, d);
}

json::Ordered ToJSON(const Event& e) {
  json::Ordered o = json::Ordered::object();
  // Type is copied as stored and not derived from Data, so it must already match the payload, as
  // EventTypeOf gives it.
  o["type"] = e.Type;
  o["time"] = json::TimeValue(e.Time);
  o["data"] = ToJSON(e.Data);
  return o;
}

// The reader gets references to the members of out itself, not to a temporary. A caller that must
// keep the old value on failure decodes into a local, as decodeOptError does.
Err FromJSON(const json::Value& v, Error& out) {
  return json::Reader(v)
      .Str("code", out.Code)
      .Str("message", out.Message)
      .Bool("retryable", out.Retryable)
      .Done();
}

Err FromJSON(const json::Value& v, Account& out) {
  return json::Reader(v).Str("email", out.Email).Str("name", out.Name).Str("tenantId", out.TenantID).Done();
}

Err FromJSON(const json::Value& v, NewBox& out) {
  return json::Reader(v)
      .Str("recipientEmail", out.RecipientEmail)
      .Time("expiresAt", out.ExpiresAt)
      .Str("description", out.Description)
      .Done();
}

// Counterpart of ToJSON for a Job, with the same eleven keys. State and error go through Any
// because they need decoders of their own: one maps a name to the enum, the other fills an
// optional record. Source and wait are taken as plain strings and are not compared here with their
// value sets.
Err FromJSON(const json::Value& v, Job& out) {
  return json::Reader(v)
      .Str("id", out.ID)
      .Str("boxId", out.BoxID)
      .Str("name", out.Name)
      .Int("size", out.Size)
      .Int("sentBytes", out.SentBytes)
      .Str("source", out.Source)
      .Str("path", out.Path)
      .Any("state", [&](const json::Value& s) { return decodeJobState(s, out.State); })
      .Str("wait", out.Wait)
      .Any("error", [&](const json::Value& e) { return decodeOptError(e, out.Error); })
      .Time("addedAt", out.AddedAt)
      .Done();
}

}  // namespace zelvo::core
