// The JSON form of the core records, as the page reads them: members in a
// fixed order, null for absent optional records and timestamps, [] for
// empty lists. Encode the result with json::Encode. Decoders exist for the
// records that come in from the page or from the program's own files.
#pragma once

#include <vector>

#include "base/json.h"
#include "core/error.h"
#include "core/records.h"

namespace zelvo::core {

// {"code","message","retryable"}; the cause is never written.
json::Ordered ToJSON(const Error& e);
json::Ordered ToJSON(const Account& a);
json::Ordered ToJSON(const Limits& l);
json::Ordered ToJSON(const Status& s);
json::Ordered ToJSON(const Box& b);
json::Ordered ToJSON(const BoxFile& f);
// One flat object: the Box members, then "description", "files", "readyToShare".
json::Ordered ToJSON(const BoxDetail& d);
json::Ordered ToJSON(const NewBox& n);
json::Ordered ToJSON(const Job& j);
json::Ordered ToJSON(const JobGone& g);
json::Ordered ToJSON(const Totals& t);
json::Ordered ToJSON(const OfferItem& i);
json::Ordered ToJSON(const Offer& o);
json::Ordered ToJSON(const OfferGone& g);
json::Ordered ToJSON(const Skipped& s);
json::Ordered ToJSON(const AddResult& r);
json::Ordered ToJSON(const KeyCleanup& k);
json::Ordered ToJSON(const SignInProgress& p);
json::Ordered ToJSON(const Notice& n);
json::Ordered ToJSON(const BoxChange& c);
// The payload alone.
json::Ordered ToJSON(const EventData& d);
// {"type","time","data"}.
json::Ordered ToJSON(const Event& e);

// A list of records; always an array.
template <class T>
json::Ordered ToJSON(const std::vector<T>& items) {
  return json::List(items, [](const T& x) { return ToJSON(x); });
}

// Decoding with json::Reader's rules: member names without regard to letter
// case, null or a missing member leaves the field as it was, unknown
// members are ignored. On failure the record may be partly filled.
Err FromJSON(const json::Value& v, Error& out);
Err FromJSON(const json::Value& v, Account& out);
Err FromJSON(const json::Value& v, NewBox& out);
Err FromJSON(const json::Value& v, Job& out);

}  // namespace zelvo::core
