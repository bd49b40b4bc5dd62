/*
 * Maps an event payload to its type name by the alternative the variant holds, without looking at
 * the payload's contents.
 */
#include "core/records.h"

namespace zelvo::core {

namespace {
// Merges several lambdas into one callable; the using declaration makes all their call operators
// compete in a single overload resolution.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers (clang 16) that do not yet deduce aggregates'
// template arguments from their initialisers.
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

std::string_view EventTypeOf(const EventData& data) {
  // Each alternative of EventData needs a lambda here: a payload type added to the variant without
  // one does not compile.
  return std::visit(overloaded{
                        [](const Status&) { return event_type::kStatus; },
                        [](const BoxChange&) { return event_type::kBoxes; },
                        [](const Notice&) { return event_type::kNotice; },
                        [](const SignInProgress&) { return event_type::kSignIn; },
                        [](const Job&) { return event_type::kJob; },
                        [](const JobGone&) { return event_type::kJobGone; },
                        [](const Totals&) { return event_type::kTotals; },
                        [](const Offer&) { return event_type::kOffer; },
                        [](const OfferGone&) { return event_type::kOfferGone; },
                    },
                    data);
}

}  // namespace zelvo::core
