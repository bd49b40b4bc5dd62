/*
 * Builds and searches immutable error nodes linked to their causes. New, Wrap and Join pass
 * through make, which fills a node before handing it out as const. Is walks the causes depth first
 * and compares node addresses, so an error stays findable however often it is wrapped.
 */
#include "base/errors.h"

namespace zelvo {

namespace {
// Text and Causes return references, so an empty Err needs lasting objects to refer to.
const std::string kEmpty;
const std::vector<Err> kNoCauses;
}  // namespace

Err Err::make(std::string text, std::vector<Err> causes, std::shared_ptr<const void> payload,
              std::type_index t) {
  auto n = std::make_shared<detail::ErrNode>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  n->payload = std::move(payload);
  n->payloadType = t;
  return Err(std::move(n));
}

Err Err::New(std::string text) { return make(std::move(text), {}, nullptr, typeid(void)); }

const std::string& Err::Text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Err>& Err::Causes() const { return node_ ? node_->causes : kNoCauses; }

Err Err::Unwrap() const {
  if (!node_ || node_->causes.empty()) return {};
  return node_->causes.front();
}

Err Wrap(std::string_view step, const Err& err) {
  if (!err) return {};
  std::string text;
  text.reserve(step.size() + 2 + err.Text().size());
  text.append(step).append(": ").append(err.Text());
  return Err::make(std::move(text), {err}, nullptr, typeid(void));
}

Err Join(std::vector<Err> errs) {
  std::vector<Err> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // Returned without a new node around it, so its identity and payload stay at the top.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text.push_back('\n');
    text += kept[i].Text();
  }
  return Err::make(std::move(text), std::move(kept), nullptr, typeid(void));
}

bool Is(const Err& err, const Err& target) {
  // With either side empty, the answer is true only when both are.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace zelvo
