// The records the engine hands out, the page receives as JSON and the
// queue publishes: boxes, jobs, offers, the status and the events. They are
// plain values without behaviour; integers are 64-bit, sizes in bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "core/enums.h"
#include "core/error.h"

namespace zelvo::core {

struct Account {
  std::string Email;  // lower case
  std::string Name;   // display name
  std::string TenantID;

  friend bool operator==(const Account&, const Account&) = default;
};

// The service's limits; all zero while its configuration is unknown. A
// MaxFileBytes or MaxExpiryDays of 0 or less means no such limit.
struct Limits {
  int64_t ChunkSize = 0;
  int64_t MaxFileBytes = 0;
  int64_t MaxBoxBytes = 0;
  int64_t MaxExpiryDays = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// Snapshot of the connection and account state.
struct Status {
  std::string Version;
  std::string ServerURL;  // origin only; empty when none or invalid
  bool ServerLocked = false;
  std::string AuthMode;  // auth_mode values; empty while unknown
  bool Online = false;
  std::optional<core::Error> ConnectError;  // without cause
  std::optional<core::Account> Account;     // nullopt when signed out
  GraphState Graph;
  FilesState Files;
  core::Limits Limits;

  friend bool operator==(const Status&, const Status&) = default;
};

// One box as listed.
struct Box {
  std::string ID;
  BoxStatus Status;
  std::string RecipientEmail;
  Time ExpiresAt;
  Time CreatedAt;
  std::optional<Time> SharedAt;  // nullopt until shared
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int64_t ManifestVersion = 0;  // 0 when no manifest is stored
  KeyState Key;

  friend bool operator==(const Box&, const Box&) = default;
};

// One file of an opened box.
struct BoxFile {
  std::string FileID;  // also the id of its upload job
  std::string Name;    // empty for an unlisted file
  int64_t Size = 0;
  std::string Source;  // FileSourceName values
  std::optional<Time> Modified;
  FileState State;
  std::string JobID;  // empty when no job for it runs here

  friend bool operator==(const BoxFile&, const BoxFile&) = default;
};

// One opened box: the listed box plus what its manifest says. In JSON the
// Box members and these form one flat object.
struct BoxDetail : Box {
  std::string Description;
  std::vector<BoxFile> Files;
  bool ReadyToShare = false;

  friend bool operator==(const BoxDetail&, const BoxDetail&) = default;
};

// Input of CreateBox.
struct NewBox {
  std::string RecipientEmail;
  Time ExpiresAt;
  std::string Description;

  friend bool operator==(const NewBox&, const NewBox&) = default;
};

// One upload job of the queue.
struct Job {
  std::string ID;  // equal to the file id it uploads
  std::string BoxID;
  std::string Name;
  int64_t Size = 0;
  int64_t SentBytes = 0;
  std::string Source;  // FileSourceName values
  std::string Path;    // empty for SharePoint
  JobState State = JobState::Queued;
  WaitReason Wait;                   // empty unless waiting
  std::optional<core::Error> Error;  // failed or waiting jobs; without cause
  Time AddedAt;                      // UTC

  friend bool operator==(const Job&, const Job&) = default;
};

struct JobGone {
  std::string ID;
  std::string BoxID;
  bool Done = false;  // true when the upload completed, false when removed or unloaded

  friend bool operator==(const JobGone&, const JobGone&) = default;
};

// Summary of the queue.
struct Totals {
  int64_t Active = 0;  // queued, verifying, uploading or finishing
  int64_t Waiting = 0;
  int64_t Paused = 0;
  int64_t Failed = 0;
  int64_t SentBytes = 0;   // over the jobs that are not failed
  int64_t TotalBytes = 0;  // over the jobs that are not failed
  int64_t BytesPerSecond = 0;

  friend bool operator==(const Totals&, const Totals&) = default;
};

struct OfferItem {
  int64_t Index = 0;  // position in the offer from 0
  std::string Name;
  int64_t Size = 0;
  std::string Path;     // empty for SharePoint items
  RejectReason Reject;  // empty when the item can be added

  friend bool operator==(const OfferItem&, const OfferItem&) = default;
};

// Files proposed for adding, awaiting the user's choice of a box.
struct Offer {
  std::string ID;
  OfferKind Kind;
  OfferOrigin Origin;
  bool Described = false;  // every item's name and size known
  std::vector<OfferItem> Items;
  Time ReceivedAt;

  friend bool operator==(const Offer&, const Offer&) = default;
};

struct OfferGone {
  std::string ID;

  friend bool operator==(const OfferGone&, const OfferGone&) = default;
};

struct Skipped {
  std::string Name;
  std::string Reason;  // a reject_reason value or skip_reason::kDuplicate

  friend bool operator==(const Skipped&, const Skipped&) = default;
};

// Result of AcceptOffer.
struct AddResult {
  int64_t Added = 0;
  int64_t Restarted = 0;
  std::vector<core::Skipped> Skipped;
  std::vector<Job> Jobs;  // the jobs created

  friend bool operator==(const AddResult&, const AddResult&) = default;
};

// Result of CleanupKeys.
struct KeyCleanup {
  int64_t Removed = 0;
  int64_t Failed = 0;
  std::vector<std::string> SharedWithKey;  // sorted ascending

  friend bool operator==(const KeyCleanup&, const KeyCleanup&) = default;
};

struct SignInProgress {
  SignInPhase Phase;
  std::optional<core::Error> Error;  // with the phases failed and cancelled

  friend bool operator==(const SignInProgress&, const SignInProgress&) = default;
};

// A message for the user that belongs to no single call.
struct Notice {
  NoticeLevel Level;
  core::Code Code;  // may be empty
  std::string Message;

  friend bool operator==(const Notice&, const Notice&) = default;
};

// A box changed; an empty BoxID means the list as a whole may have changed.
struct BoxChange {
  std::string BoxID;

  friend bool operator==(const BoxChange&, const BoxChange&) = default;
};

using EventData =
    std::variant<Status, BoxChange, Notice, SignInProgress, Job, JobGone, Totals, Offer, OfferGone>;

// What the engine publishes; Type selects the payload held in Data.
struct Event {
  EventType Type;
  zelvo::Time Time;  // the engine clock when published
  EventData Data;

  friend bool operator==(const Event&, const Event&) = default;
};

// The event type that belongs to the payload held in `data`.
std::string_view EventTypeOf(const EventData& data);

}  // namespace zelvo::core
